#pragma once
// The media command's answers kept in memory: data URLs by media hash,
// bounded by their bytes. When an answer would pass the bound, the answers
// used least recently leave first; one asked for again is fetched again.

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

namespace kel::launcher {

class MediaCache {
 public:
  // What the cache holds at most: enough for every icon of a game page, far
  // below what server content could otherwise make the program keep.
  static constexpr std::size_t kDefaultLimit = std::size_t{64} << 20;

  MediaCache() = default;
  explicit MediaCache(std::size_t limit_bytes) : limit_(limit_bytes) {}
  // Moved, never copied: the index points into the list.
  MediaCache(MediaCache&&) = default;
  MediaCache& operator=(MediaCache&&) = default;
  MediaCache(const MediaCache&) = delete;
  MediaCache& operator=(const MediaCache&) = delete;

  // The data URL kept for `sha`, which becomes the most recently used.
  std::optional<std::string> find(const std::string& sha);
  // Whether an answer is kept for `sha`; it does not count as a use.
  bool contains(const std::string& sha) const { return index_.contains(sha); }
  // Keeps `url` for `sha` in place of any earlier answer, dropping the least
  // recently used answers while the whole is over the bound. An answer larger
  // than the bound by itself is not kept.
  void store(const std::string& sha, std::string url);

  bool empty() const { return entries_.empty(); }
  std::size_t bytes() const { return bytes_; }  // keys and data URLs

 private:
  struct Entry {
    std::string sha;
    std::string url;
  };
  void erase(std::list<Entry>::iterator entry);

  std::size_t limit_ = kDefaultLimit;
  std::size_t bytes_ = 0;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace kel::launcher
