#pragma once
// Content objects stored by digest: blobs ("none": the release file itself,
// "zstd": compressed) and patches against the same path in earlier releases
// of the same game and platform ("bsdiff", "zstd-prefix"). What is built is
// kept in a cache folder so that a restart only re-hashes it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalogue.hpp"
#include "kel/base/sha256.hpp"
#include "release_index.hpp"

namespace kel::devserver {

struct StoredObject {
  Sha256 stored_sha256;
  std::uint64_t stored_size = 0;
  std::filesystem::path file;
};

struct StoredBlob {
  StoredObject object;
  bool zstd = false;
};

struct StoredPatch {
  StoredObject object;
  Sha256 from;
  PatchKind format = PatchKind::ZstdPrefix;
  std::uint32_t window_log = 0;
};

class ObjectStore {
 public:
  // Builds (or takes from the cache) every object that the releases need.
  static std::expected<ObjectStore, std::string> build(const Catalogue& catalogue,
                                                       const std::vector<IndexedBuild>& builds,
                                                       const std::filesystem::path& cache_dir);

  // The blob that a plan for a release with this encoding offers for a content.
  const StoredBlob* blob(const Sha256& to, BlobEncoding encoding) const;
  // Every patch that produces this content, smallest first.
  std::vector<const StoredPatch*> patches_to(const Sha256& to) const;
  // The stored object with this digest, for serving.
  const StoredObject* object(const Sha256& stored) const;

 private:
  struct Blobs {
    StoredBlob none;
    std::optional<StoredBlob> zstd;
  };
  std::unordered_map<Sha256, Blobs> blobs_;
  std::unordered_map<Sha256, std::vector<StoredPatch>> patches_;
  std::unordered_map<Sha256, StoredObject> objects_;
};

}  // namespace kel::devserver
