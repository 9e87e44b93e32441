#pragma once
// Which seq numbers a connection has accepted: the highest one and a
// 128-bit mask below it (bit k: highest - k was accepted).

#include <bitset>
#include <cstdint>

namespace kel::net {

class ReplayWindow {
 public:
  enum class Verdict { accepted, zero, too_old, repeat };

  // Records seq when it is new; run only for frames that authenticated.
  Verdict check(std::uint64_t seq);
  std::uint64_t highest() const { return highest_; }

 private:
  std::uint64_t highest_ = 0;
  std::bitset<128> mask_;
};

}  // namespace kel::net
