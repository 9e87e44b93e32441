/*
 * Keeps URLs by sha within a byte limit and drops the least recently used first. entries_ runs
 * from latest to oldest use, index_ points into it, and bytes_ is the summed size of the entries,
 * so all three must change together.
 */
#include "kel/launcher/media_cache.hpp"

#include <iterator>

namespace kel::launcher {
namespace {

std::size_t size_of(const std::string& sha, const std::string& url) { return sha.size() + url.size(); }

}  // namespace

std::optional<std::string> MediaCache::find(const std::string& sha) {
  auto it = index_.find(sha);
  if (it == index_.end()) return std::nullopt;
  // splice relinks the node without copying it, so the iterator held in index_ stays valid.
  entries_.splice(entries_.begin(), entries_, it->second);
  return it->second->url;
}

void MediaCache::store(const std::string& sha, std::string url) {
  if (auto it = index_.find(sha); it != index_.end()) erase(it->second);
  const std::size_t size = size_of(sha, url);
  // Checked before evicting, so an entry that can never fit pushes no others out; an older one
  // under the same sha is already gone.
  if (size > limit_) return;
  while (!entries_.empty() && bytes_ + size > limit_) erase(std::prev(entries_.end()));
  entries_.push_front(Entry{sha, std::move(url)});
  index_.emplace(sha, entries_.begin());
  bytes_ += size;
}

void MediaCache::erase(std::list<Entry>::iterator entry) {
  bytes_ -= size_of(entry->sha, entry->url);
  index_.erase(entry->sha);
  entries_.erase(entry);
}

}  // namespace kel::launcher
