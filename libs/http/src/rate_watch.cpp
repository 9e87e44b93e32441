#include "rate_watch.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kel::http::detail {
namespace {

// Marks per window: the most a judged window can be longer than the rule's
// is one slice.
constexpr int kSlicesPerWindow = 16;

std::string window_text(std::chrono::milliseconds window) {
  if (window.count() % 1000 == 0) return fmt::format("{} s", window.count() / 1000);
  return fmt::format("{} ms", window.count());
}

}  // namespace

RateWatch::RateWatch(LowestRate rule, Clock::time_point head_at)
    : rule_(rule),
      needed_((rule.bytes_per_second * static_cast<std::uint64_t>(std::max<std::int64_t>(rule.window.count(), 0)) +
               999) /
              1000),
      slice_(std::max<std::chrono::milliseconds>(rule.window / kSlicesPerWindow, std::chrono::milliseconds{1})),
      head_at_(head_at) {
  marks_.push_back(Mark{head_at, 0});
}

void RateWatch::add(Clock::time_point at, std::size_t bytes) {
  total_ += bytes;
  // A mark holds the bytes that had come by its time. Bytes within a slice
  // of the newest mark wait for the next one, so they count as later than
  // they came: a judged window may hold up to a slice's bytes from before
  // it, never fewer than its own.
  if (at - marks_.back().at >= slice_) marks_.push_back(Mark{at, total_});
}

bool RateWatch::too_slow(Clock::time_point now) {
  if (needed_ == 0 || now - head_at_ < rule_.window) return false;
  const Clock::time_point window_start = now - rule_.window;
  // The latest mark at or before the window's start: what came after it
  // counts in the window.
  while (marks_.size() > 1 && marks_[1].at <= window_start) marks_.pop_front();
  return total_ - marks_.front().total < needed_;
}

std::string RateWatch::failure_text() const {
  return fmt::format("the response body arrived slower than {} bytes a second over {}", rule_.bytes_per_second,
                     window_text(rule_.window));
}

}  // namespace kel::http::detail
