#pragma once
// The media hashes being fetched, each with the calls that asked for it
// while its fetch was under way: one fetch per hash at a time, and its end
// answers every call. Kept in App and used under the App lock, like the
// cache that the fetches fill, so that a call finds its hash either cached
// or being fetched, never between the two.

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "kel/launcher/app.hpp"
#include "kel/launcher/dispatcher.hpp"

namespace kel::launcher {

class MediaFetches {
 public:
  // True when `sha` was not being fetched: `call` is its first and its
  // caller starts the fetch. Otherwise `call` waits for the fetch under way.
  bool join(const std::string& sha, AsyncCall call);

  struct Unwanted {
    std::vector<AsyncCall> gone;  // calls whose reader is gone, taken out
    bool wanted = false;          // some call is left; none: `sha` is done with
  };
  // Before the fetch begins: whether anyone still wants it.
  Unwanted drop_unwanted(const std::string& sha);

  // The fetch of `sha` has ended: its calls, in the order they came.
  std::vector<AsyncCall> end(const std::string& sha);

  // The calls that the fetch of `sha` will answer.
  std::size_t calls(const std::string& sha) const;

 private:
  std::unordered_map<std::string, std::vector<AsyncCall>> calls_;
};

// The table of `state`, made on first use; under the App lock.
MediaFetches& media_fetches(AppState& state);

}  // namespace kel::launcher
