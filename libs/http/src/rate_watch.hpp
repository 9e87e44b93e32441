#pragma once
// Whether a body keeps up its lowest rate: the bytes that arrived over the
// last window, judged once a whole window has passed since the head came.
// The arrivals are kept as running totals, at most one per slice of the
// window, so a body of many small pieces costs no more than one of few.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "kel/http/settings.hpp"

namespace kel::http::detail {

class RateWatch {
 public:
  using Clock = std::chrono::steady_clock;

  RateWatch(LowestRate rule, Clock::time_point head_at);

  void add(Clock::time_point at, std::size_t bytes);
  // The last whole window brought fewer bytes than the rule asks. Bytes of
  // up to a slice before the window may count in it; none of its own is
  // left out.
  bool too_slow(Clock::time_point now);
  // How often the rule needs a look while nothing arrives.
  std::chrono::milliseconds slice() const { return slice_; }
  // What the failure says: the rule it broke.
  std::string failure_text() const;

 private:
  struct Mark {
    Clock::time_point at;
    std::uint64_t total;  // bytes arrived by then
  };

  LowestRate rule_;
  std::uint64_t needed_;  // bytes a window must bring
  std::chrono::milliseconds slice_;
  Clock::time_point head_at_;
  std::uint64_t total_ = 0;
  std::deque<Mark> marks_;  // oldest first
};

}  // namespace kel::http::detail
