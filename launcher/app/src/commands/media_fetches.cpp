/*
 * Keeps, for each hash under fetch, the list of calls to answer. join opens or extends the list,
 * drop_unwanted thins it, and end hands it over and removes it. An entry in the map is what marks
 * a hash as being fetched, so once end or an emptied drop_unwanted erases it, the next join
 * returns true again.
 */
#include "commands/media_fetches.hpp"

#include <algorithm>
#include <memory>

namespace kel::launcher {

bool MediaFetches::join(const std::string& sha, AsyncCall call) {
  auto [it, first] = calls_.try_emplace(sha);
  it->second.push_back(std::move(call));
  return first;
}

MediaFetches::Unwanted MediaFetches::drop_unwanted(const std::string& sha) {
  Unwanted out;
  auto it = calls_.find(sha);
  if (it == calls_.end()) return out;
  std::vector<AsyncCall>& calls = it->second;
  // Stable, so both groups keep their order of arrival: with A gone, B waiting and C gone, B stays
  // and out.gone is A, C.
  auto kept = std::stable_partition(calls.begin(), calls.end(), [](const AsyncCall& c) { return !c.reader_gone(); });
  out.gone.assign(std::make_move_iterator(kept), std::make_move_iterator(calls.end()));
  calls.erase(kept, calls.end());
  out.wanted = !calls.empty();
  if (!out.wanted) calls_.erase(it);
  return out;
}

std::vector<AsyncCall> MediaFetches::end(const std::string& sha) {
  auto it = calls_.find(sha);
  if (it == calls_.end()) return {};
  std::vector<AsyncCall> calls = std::move(it->second);
  calls_.erase(it);
  return calls;
}

std::size_t MediaFetches::calls(const std::string& sha) const {
  auto it = calls_.find(sha);
  return it == calls_.end() ? 0 : it->second.size();
}

MediaFetches& media_fetches(AppState& state) {
  if (!state.media_fetches) state.media_fetches = std::make_shared<MediaFetches>();
  return *state.media_fetches;
}

}  // namespace kel::launcher
