/*
 * Accepts each nonzero sequence number once, tracking the highest and a mask of the 128 numbers
 * ending there.
 */
#include "kel/net/replay_window.hpp"

namespace kel::net {

ReplayWindow::Verdict ReplayWindow::check(std::uint64_t seq) {
  if (seq == 0) return Verdict::zero;
  if (seq > highest_) {
    std::uint64_t d = seq - highest_;
    if (d >= 128) mask_.reset();
    else mask_ <<= static_cast<std::size_t>(d);
    mask_.set(0);
    highest_ = seq;
    return Verdict::accepted;
  }
  // With highest_ at 10, seq 7 tests bit 3.
  std::uint64_t k = highest_ - seq;
  if (k >= 128) return Verdict::too_old;
  if (mask_.test(static_cast<std::size_t>(k))) return Verdict::repeat;
  mask_.set(static_cast<std::size_t>(k));
  return Verdict::accepted;
}

}  // namespace kel::net
