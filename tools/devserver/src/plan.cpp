/*
 * Works out what a client must fetch to reach a build: it gathers the contents missing at their
 * paths, then picks one object for each, a patch if possible.
 */
#include "plan.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace kel::devserver {

std::vector<PlannedItem> plan_items(const IndexedBuild& build, BlobEncoding encoding, const ObjectStore& store,
                                    const std::vector<HaveEntry>& have) {
  std::unordered_map<std::string, Sha256> have_by_path;
  std::unordered_set<Sha256> have_digests;
  for (const auto& h : have) {
    have_by_path.insert_or_assign(h.path, h.sha256);
    have_digests.insert(h.sha256);
  }
  // Keyed by digest, so content needed at several paths is offered once.
  std::map<Sha256, std::uint64_t> needed;
  for (const auto& f : build.files) {
    auto it = have_by_path.find(f.path);
    // Content that the client holds only under another path still counts as needed.
    if (it == have_by_path.end() || it->second != f.sha256) needed.emplace(f.sha256, f.size);
  }
  std::vector<PlannedItem> items;
  for (const auto& [digest, size] : needed) {
    PlannedItem item;
    item.to = digest;
    item.size = size;
    // The list is sorted by size, so the first match is the smallest usable patch. Its base may
    // lie at any path.
    for (const StoredPatch* p : store.patches_to(digest)) {
      if (have_digests.contains(p->from)) {
        item.patch = p;
        break;
      }
    }
    if (!item.patch) item.blob = store.blob(digest, encoding);
    if (item.blob || item.patch) items.push_back(item);
  }
  return items;
}

}  // namespace kel::devserver
