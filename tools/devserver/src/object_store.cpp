/*
 * Builds the table of downloadable objects at start-up and answers lookups in it.
 * ObjectStore::build plans a list of distinct jobs, runs them on several threads and then files
 * the results on one thread. Each job looks in the on-disk Cache first, and on a miss compresses a
 * file or runs a patch tool into a temporary file that the cache adopts. A cached object is a file
 * named by its digest, plus a JSON record named by the job's key that leads to it. The lookups at
 * the end only read the finished maps.
 */
#include "object_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader: the window a patch needs
#include <zstd.h>
#include <nlohmann/json.hpp>

#include "hash_file.hpp"
#include "kel/base/io_error.hpp"
#include "parallel.hpp"
#include "run_tool.hpp"
#include "json_text.hpp"

namespace kel::devserver {
namespace {

namespace fs = std::filesystem;

// Blobs take a middle level; patches of small files the strongest, so that
// they stay small, and of large files a level that stays quick.
constexpr int kBlobLevel = 9;
// The limit is 1 MiB and the test is strict: 1048575 bytes gives level 19, 1048576 gives 9. The
// caller passes the larger of the two file sizes.
int patch_level_for(std::uint64_t size) { return size < (1u << 20) ? 19 : 9; }

// Counts the shifts until nothing is left, so 0 gives 0 and 1000 gives 10, since 512 <= 1000 <
// 1024.
unsigned bit_length(std::uint64_t n) {
  unsigned bits = 0;
  while (n) {
    ++bits;
    n >>= 1;
  }
  return bits;
}

// Streams the file through fixed buffers, so memory use does not grow with its size. On failure a
// partial `dst` may remain; make_zstd_blob removes it.
std::expected<void, std::string> zstd_compress_file(const fs::path& src, const fs::path& dst, std::uint64_t size) {
  std::ifstream in(src, std::ios::binary);
  std::ofstream out(dst, std::ios::binary | std::ios::trunc);
  if (!in || !out) return std::unexpected(fmt::format("cannot compress {}", src.string()));
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kBlobLevel);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  // Tells zstd the length up front, so that the frame header can carry it. When the file takes
  // several reads, a byte count that differs from `size` makes compression fail, which catches a
  // file that changed length after it was indexed.
  ZSTD_CCtx_setPledgedSrcSize(cctx, size);
  std::vector<char> ibuf(ZSTD_CStreamInSize()), obuf(ZSTD_CStreamOutSize());
  std::string error;
  bool last = false;
  while (!last && error.empty()) {
    in.read(ibuf.data(), static_cast<std::streamsize>(ibuf.size()));
    auto got = static_cast<std::size_t>(in.gcount());
    // Only a short read ends the frame. A file that fills the buffer exactly therefore takes one
    // more round with no input, and an empty file gets a single such round and still becomes a
    // valid frame.
    last = got < ibuf.size();
    ZSTD_inBuffer input{ibuf.data(), got, 0};
    ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
    bool done = false;
    while (!done) {
      ZSTD_outBuffer output{obuf.data(), obuf.size(), 0};
      std::size_t remaining = ZSTD_compressStream2(cctx, &output, &input, mode);
      if (ZSTD_isError(remaining)) {
        error = ZSTD_getErrorName(remaining);
        break;
      }
      out.write(obuf.data(), static_cast<std::streamsize>(output.pos));
      // Before the last round it is enough that the input is used up, as zstd may hold output back
      // for a later call. In the last round the frame is complete only when nothing remains to
      // flush.
      done = last ? remaining == 0 : input.pos == input.size;
    }
  }
  ZSTD_freeCCtx(cctx);
  // Closing flushes the stream's buffer, so the check of `out` below also sees a write that fails
  // this late, such as on a full disk.
  out.close();
  if (!error.empty()) return std::unexpected(fmt::format("compressing {}: {}", src.string(), error));
  if (!out) return std::unexpected(fmt::format("cannot write {}", dst.string()));
  return {};
}

// The window that decoding this zstd frame needs, as a base-2 logarithm.
std::expected<unsigned, std::string> frame_window_log(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char head[ZSTD_FRAMEHEADERSIZE_MAX] = {};
  in.read(head, sizeof head);
  ZSTD_frameHeader fh{};
  std::size_t rc = ZSTD_getFrameHeader(&fh, head, static_cast<std::size_t>(in.gcount()));
  // Zero means a complete header. A positive value asks for more bytes and the rest are error
  // codes, so this covers both a cut-off file and one that is not zstd.
  if (rc != 0) return std::unexpected(fmt::format("{} has no readable zstd frame header", file.string()));
  // Rounds up to a power of two, from zstd's smallest window of 1 KiB: a windowSize of 1179648
  // lies above 2^20 and gives 21, one of 300 gives 10.
  unsigned log = 10;
  while (log < 31 && (std::uint64_t{1} << log) < fh.windowSize) ++log;
  return log;
}

// Keys name the format and the content digests but not the compression level, so after a change of
// level the objects already cached are still used.
class Cache {
 public:
  explicit Cache(fs::path dir) : objects_(dir / "objects"), meta_(dir / "meta") {}

  std::expected<void, std::string> prepare() {
    std::error_code ec;
    fs::create_directories(objects_, ec);
    if (!ec) fs::create_directories(meta_, ec);
    if (ec) return std::unexpected(fmt::format("cannot create the object cache {}: {}", objects_.parent_path().string(), io_error_text(ec)));
    return {};
  }

  // A unique name in the cache, so that servers sharing it never collide.
  fs::path temp_name() {
    // Static, so that all Cache objects in the process share it, and atomic because jobs ask for
    // names from several threads. The process id keeps other servers' names apart.
    static std::atomic<unsigned> counter{0};
    return objects_ / fmt::format(".tmp-{}-{}", ::getpid(), counter++);
  }

  struct Entry {
    StoredObject object;
    std::uint32_t window_log = 0;
  };

  // A cached object is used only when it still hashes to its recorded digest.
  std::optional<Entry> find(const std::string& key) const {
    std::ifstream in(meta_ / (key + ".json"), std::ios::binary);
    // Each failure from here on is a miss, not an error: the caller makes the object again and
    // adopt replaces the record.
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    auto j = parse_json(text.str());
    if (!j.is_object() || !j.contains("stored_sha256") || !j["stored_sha256"].is_string()) return std::nullopt;
    auto digest = parse_sha256(j["stored_sha256"].get<std::string>());
    if (!digest) return std::nullopt;
    Entry e;
    e.object.stored_sha256 = *digest;
    e.object.file = objects_ / digest->hex();
    auto actual = hash_file(e.object.file);
    if (!actual || actual->sha256 != *digest) return std::nullopt;
    e.object.stored_size = actual->length;
    if (j.contains("window_log") && j["window_log"].is_number_unsigned()) e.window_log = j["window_log"].get<std::uint32_t>();
    return e;
  }

  // Errors are ignored because the file may be gone already: a tool may fail before creating it,
  // or adopt may have moved it.
  void discard(const fs::path& temp) {
    std::error_code ec;
    fs::remove(temp, ec);
  }

  // Moves a finished temporary file to its digest name and records the key.
  std::expected<Entry, std::string> adopt(const std::string& key, const fs::path& temp, std::uint32_t window_log) {
    auto digest = hash_file(temp);
    if (!digest) return std::unexpected(fmt::format("{}: {}", temp.string(), io_error_text(digest.error())));
    Entry e;
    e.object = {digest->sha256, digest->length, objects_ / digest->sha256.hex()};
    e.window_log = window_log;
    std::error_code ec;
    // The object moves into place before its record is written, so a stop in between leaves an
    // object without a record, which is just a miss next time. Jobs with equal output rename onto
    // the same name with the same bytes.
    fs::rename(temp, e.object.file, ec);
    if (ec) return std::unexpected(fmt::format("cannot store {}: {}", e.object.file.string(), io_error_text(ec)));
    nlohmann::json meta{{"stored_sha256", e.object.stored_sha256.hex()}, {"window_log", window_log}};
    // Written aside and then renamed, so that a server reading the record at the same time does
    // not find it half written.
    auto meta_temp = temp_name();
    {
      std::ofstream out(meta_temp, std::ios::binary | std::ios::trunc);
      out << meta.dump();
    }
    fs::rename(meta_temp, meta_ / (key + ".json"), ec);
    if (ec) return std::unexpected(fmt::format("cannot record {}: {}", key, io_error_text(ec)));
    return e;
  }

 private:
  fs::path objects_;
  fs::path meta_;
};

// Writes the patch to `out`; gives the window log a "zstd-prefix" patch needs.
std::expected<std::uint32_t, std::string> run_patch_tool(PatchKind kind, const IndexedFile& base,
                                                         const IndexedFile& target, const fs::path& out) {
  if (kind == PatchKind::Bsdiff) {
    if (auto r = run_tool({"bsdiff", base.source.string(), target.source.string(), out.string()}); !r)
      return std::unexpected(r.error());
    return 0;
  }
  // The window has to reach back over the whole base; record what was used.
  unsigned wanted = std::clamp(bit_length(std::max(base.size, target.size)) + 1, 10u, 31u);
  // The extra bit makes the window cover base and target together. With a larger size of 5000000
  // bytes, bit_length gives 23 and `wanted` is 24: 16 MiB, more than twice that size.
  auto r = run_tool({"zstd", "-q", "-f", fmt::format("-{}", patch_level_for(std::max(base.size, target.size))),
                     fmt::format("--long={}", wanted), "--patch-from=" + base.source.string(), target.source.string(),
                     "-o", out.string()});
  if (!r) return std::unexpected(r.error());
  auto framed = frame_window_log(out);
  if (!framed) return std::unexpected(framed.error());
  return std::max(wanted, *framed);
}

std::expected<Cache::Entry, std::string> make_zstd_blob(Cache& cache, const IndexedFile& file) {
  std::string key = "zstd-" + file.sha256.hex();
  if (auto hit = cache.find(key)) return *hit;
  auto temp = cache.temp_name();
  auto made = zstd_compress_file(file.source, temp, file.size);
  // Starts in the error state; after a successful compression the next line replaces it with
  // adopt's result. One check then covers both failures and removes the temporary file.
  std::expected<Cache::Entry, std::string> entry = std::unexpected(made ? std::string() : made.error());
  if (made) entry = cache.adopt(key, temp, 0);
  if (!entry) cache.discard(temp);
  return entry;
}

// Works like make_zstd_blob. The key has the same form as the one build plans with, so no two jobs
// of one run work on the same key.
std::expected<Cache::Entry, std::string> make_patch(Cache& cache, PatchKind kind, const IndexedFile& base,
                                                    const IndexedFile& target) {
  std::string key = fmt::format("{}-{}-{}", patch_kind_text(kind), base.sha256.hex(), target.sha256.hex());
  if (auto hit = cache.find(key)) return *hit;
  auto temp = cache.temp_name();
  auto made = run_patch_tool(kind, base, target, temp);
  std::expected<Cache::Entry, std::string> entry = std::unexpected(made ? std::string() : made.error());
  if (made) entry = cache.adopt(key, temp, *made);
  if (!entry) cache.discard(temp);
  return entry;
}

}  // namespace

// Expects the catalogue to know each build's release. One failed job fails the whole build, though
// what other jobs finished stays in the cache for the next start.
std::expected<ObjectStore, std::string> ObjectStore::build(const Catalogue& catalogue,
                                                           const std::vector<IndexedBuild>& builds,
                                                           const fs::path& cache_dir) {
  Cache cache(cache_dir);
  if (auto r = cache.prepare(); !r) return std::unexpected(r.error());
  ObjectStore store;
  // First the list of objects to make (each once), then make them in
  // parallel, then record them in list order so the store is the same on
  // every start.
  struct Job {
    const IndexedFile* base = nullptr;  // none for a zstd blob
    const IndexedFile* target = nullptr;
    PatchKind kind = PatchKind::ZstdPrefix;
  };
  std::vector<Job> jobs;
  // Holds cache keys. insert().second is true only the first time, so content shared by several
  // paths or releases is made once.
  std::set<std::string> planned;
  for (const auto& build : builds) {
    const CatalogueRelease* release = catalogue.find_release(build.release_id);
    for (const auto& file : build.files) {
      auto& blobs = store.blobs_[file.sha256];
      // An empty path means that operator[] has just created the entry. The first file seen with
      // this content becomes the one served for it.
      if (blobs.none.object.file.empty()) {
        blobs.none.object = {file.sha256, file.size, file.source};
        store.objects_.emplace(file.sha256, blobs.none.object);
      }
      if (release->blob_encoding != BlobEncoding::None && planned.insert("zstd-" + file.sha256.hex()).second)
        jobs.push_back(Job{nullptr, &file, PatchKind::ZstdPrefix});
    }
    // Patches lead directly from every earlier release, not only the last. If a file differs in
    // releases 1, 2 and 3, each format gets the jobs 1 to 2, 1 to 3 and 2 to 3.
    for (const auto& earlier : builds) {
      if (earlier.release_id >= build.release_id || earlier.game != build.game || earlier.platform != build.platform)
        continue;
      for (const auto& file : build.files) {
        const IndexedFile* base = earlier.find(file.path);
        // Neither tool takes an empty file, and a patch gains nothing there.
        if (!base || base->sha256 == file.sha256 || base->size == 0 || file.size == 0) continue;
        for (PatchKind kind : release->patch_formats) {
          std::string key = fmt::format("{}-{}-{}", patch_kind_text(kind), base->sha256.hex(), file.sha256.hex());
          if (planned.insert(key).second) jobs.push_back(Job{base, &file, kind});
        }
      }
    }
  }

  // Sized before the threads start, and each job writes only its own slot, so no lock is needed.
  // parallel_for joins its threads before it returns, so the loop below finds every slot filled.
  std::vector<std::optional<std::expected<Cache::Entry, std::string>>> made(jobs.size());
  parallel_for(jobs.size(), [&](std::size_t i) {
    const Job& job = jobs[i];
    made[i] = job.base ? make_patch(cache, job.kind, *job.base, *job.target) : make_zstd_blob(cache, *job.target);
  });

  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (!*made[i]) return std::unexpected(made[i]->error());
    const Cache::Entry& entry = **made[i];
    const Job& job = jobs[i];
    // emplace keeps an entry that is already there; an equal digest means equal bytes, so either
    // file will do.
    store.objects_.emplace(entry.object.stored_sha256, entry.object);
    if (job.base)
      store.patches_[job.target->sha256].push_back(StoredPatch{entry.object, job.base->sha256, job.kind, entry.window_log});
    else
      store.blobs_[job.target->sha256].zstd = StoredBlob{entry.object, true};
  }
  // The stable sort leaves patches of equal size in job order, which keeps the choice in
  // plan_items the same on every start.
  for (auto& [to, list] : store.patches_)
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.object.stored_size < b.object.stored_size; });
  return store;
}

// Null only when no build holds this content. The pointer leads into the store and is valid only
// as long as the store lives.
const StoredBlob* ObjectStore::blob(const Sha256& to, BlobEncoding encoding) const {
  auto it = blobs_.find(to);
  if (it == blobs_.end()) return nullptr;
  const Blobs& b = it->second;
  switch (encoding) {
    case BlobEncoding::None:
      return &b.none;
    case BlobEncoding::Zstd:
      return b.zstd ? &*b.zstd : &b.none;
    // Compressed data must save more than a tenth. For a raw size of 1000, 899 is taken (8990 <
    // 9000) and 900 is not.
    case BlobEncoding::Auto:
      // An empty file goes out compressed too: a zero-length object is
      // awkward to download and prove.
      if (b.zstd && (b.none.object.stored_size == 0 ||
                     b.zstd->object.stored_size * 10 < b.none.object.stored_size * 9))
        return &*b.zstd;
      return &b.none;
  }
  return &b.none;
}

std::vector<const StoredPatch*> ObjectStore::patches_to(const Sha256& to) const {
  std::vector<const StoredPatch*> out;
  if (auto it = patches_.find(to); it != patches_.end())
    for (const auto& p : it->second) out.push_back(&p);
  return out;
}

// Release files, compressed blobs and patches are all found here, as build enters each of them in
// objects_.
const StoredObject* ObjectStore::object(const Sha256& stored) const {
  auto it = objects_.find(stored);
  return it == objects_.end() ? nullptr : &it->second;
}

}  // namespace kel::devserver
