#pragma once
// Which objects a plan offers: one item per needed content digest, a patch
// when `have` holds a base that a patch starts from, else a blob.

#include <cstdint>
#include <string>
#include <vector>

#include "catalogue.hpp"
#include "kel/api/plan.hpp"
#include "kel/base/sha256.hpp"
#include "object_store.hpp"
#include "release_index.hpp"

namespace kel::devserver {

struct PlannedItem {
  Sha256 to;
  std::uint64_t size = 0;
  const StoredBlob* blob = nullptr;    // set for a blob item
  const StoredPatch* patch = nullptr;  // set for a patch item

  const StoredObject& object() const { return blob ? blob->object : patch->object; }
};

// Items in ascending order of their content digest. A file counts as present
// when `have` lists its path with its digest.
std::vector<PlannedItem> plan_items(const IndexedBuild& build, BlobEncoding encoding, const ObjectStore& store,
                                    const std::vector<HaveEntry>& have);

}  // namespace kel::devserver
