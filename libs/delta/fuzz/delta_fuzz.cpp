// Mutation fuzzing of the BSDIFF40 reader, zstd-prefix patches and zstd blobs.
//
//   kel_delta_fuzz --loop SECONDS [SEED]   mutate built-in seeds for that long, from a random
//                                           seed unless given; it is printed first for replaying
//   kel_delta_fuzz --runs COUNT SEED...    exactly COUNT inputs from each seed (ctest runs this,
//                                           so every run checks the same inputs)
//   kel_delta_fuzz FILE...          run each file once (afl-fuzz with @@, or replaying a crash)
//
// A file's first byte picks the reader (0 bsdiff, 1 zstd-prefix, 2 zstd blob);
// the rest is the input. Any crash, leak or sanitizer report is a failure; an
// error value is the expected outcome for damaged input.

#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kel/delta/decode.hpp"
#include "kel/testing/fuzz_modes.hpp"
#include "patch_tools.hpp"

using namespace kel;
using namespace kel::delta;
using namespace kel::delta::testing;

namespace {

enum Target : unsigned char { kBsdiff = 0, kZstdPrefix = 1, kZstdBlob = 2, kTargets = 3 };

const Bytes& fuzz_base() {
  static const Bytes base = [] {
    Bytes b = random_bytes(4096, 42);
    for (std::size_t i = 0; i < 1024; ++i) b[i] = static_cast<std::byte>(i % 7);  // a compressible stretch
    return b;
  }();
  return base;
}

// Outputs are bounded as the install bounds them by the plan's size.
constexpr std::uint64_t kFuzzOutputLimit = 64ULL << 20;

void run_one(Target target, const Bytes& input, std::uint32_t window_log) {
  BufferedWriter out(memory_file({}), 1 << 16);
  switch (target) {
    case kBsdiff: (void)apply_patch(fuzz_base(), memory_file(input), PatchFormat::bsdiff, 0, std::move(out), kFuzzOutputLimit); break;
    case kZstdPrefix:
      (void)apply_patch(fuzz_base(), memory_file(input), PatchFormat::zstd_prefix, window_log, std::move(out),
                        kFuzzOutputLimit);
      break;
    default: (void)decode_blob(memory_file(input), Compression::zstd, std::move(out), kFuzzOutputLimit); break;
  }
}

Bytes zstd_compress(const Bytes& data, const Bytes* prefix) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (prefix) ZSTD_CCtx_refPrefix(cctx, prefix->data(), prefix->size());
  Bytes out(ZSTD_compressBound(data.size()) + 64);
  std::size_t n = ZSTD_compress2(cctx, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(cctx);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

constexpr std::int64_t kInteresting[] = {0, 1, -1, 7, 24, 31, 32, 4095, 4096, 4097, -4096, 65536, INT32_MAX,
                                         -static_cast<std::int64_t>(INT32_MAX), INT64_MAX, -INT64_MAX};

struct Fuzzer {
  std::mt19937_64 rng;
  std::vector<std::pair<Target, Bytes>> seeds;

  explicit Fuzzer(std::uint64_t seed) : rng(seed) {
    const Bytes& base = fuzz_base();
    Bytes changed = base;
    for (std::size_t i = 0; i < changed.size(); i += 61) changed[i] ^= std::byte{0x5a};
    Bytes diff(1000);
    for (std::size_t i = 0; i < diff.size(); ++i) diff[i] = changed[i + 100] ^ base[i + 100];
    seeds.push_back({kBsdiff, make_bsdiff({{1000, 16, -500}, {200, 0, 3000}}, diff, random_bytes(16, 1))});
    seeds.push_back({kBsdiff, make_bsdiff({{0, 0, 0}}, {}, {})});
    seeds.push_back({kZstdPrefix, zstd_compress(changed, &base)});
    seeds.push_back({kZstdBlob, zstd_compress(changed, nullptr)});
    seeds.push_back({kZstdBlob, zstd_compress({}, nullptr)});
  }

  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); }
  std::int64_t interesting() {
    std::int64_t v = kInteresting[below(std::size(kInteresting))];
    if ((rng() & 3) != 0) return v;
    // Near the value, wrapping like the two's complement bytes would.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(v) + below(64) - 32);
  }

  void mutate(Bytes& data) {
    int rounds = 1 + static_cast<int>(below(4));
    for (int r = 0; r < rounds; ++r) {
      switch (below(7)) {
        case 0:
          if (!data.empty()) data[below(data.size())] ^= static_cast<std::byte>(1u << below(8));
          break;
        case 1:
          if (!data.empty()) data[below(data.size())] = static_cast<std::byte>(rng() & 0xff);
          break;
        case 2: data.resize(below(data.size() + 1)); break;
        case 3: {
          Bytes extra = random_bytes(1 + below(32), static_cast<std::uint32_t>(rng()));
          data.insert(data.begin() + static_cast<std::ptrdiff_t>(below(data.size() + 1)), extra.begin(), extra.end());
          break;
        }
        case 4:  // a header number of a BSDIFF40 patch
          if (data.size() >= 32) put_offset(data.data() + 8 * (1 + below(3)), interesting());
          break;
        case 5:
          if (data.size() >= 8) put_offset(data.data() + below(data.size() - 7), interesting());
          break;
        default: {
          const Bytes& other = seeds[below(seeds.size())].second;
          if (!other.empty()) {
            std::size_t from = below(other.size());
            std::size_t len = below(other.size() - from + 1);
            std::size_t at = below(data.size() + 1);
            data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), other.begin() + static_cast<std::ptrdiff_t>(from),
                        other.begin() + static_cast<std::ptrdiff_t>(from + len));
          }
        }
      }
    }
  }

  // A well-formed container around random control triples: reaches the
  // checks that bzip2's checksums keep byte mutations from reaching.
  Bytes structured_bsdiff() {
    std::vector<Triple> triples(below(5));
    for (auto& t : triples) {
      t.add = (rng() & 1) ? static_cast<std::int64_t>(below(5000)) : interesting();
      t.copy = (rng() & 1) ? static_cast<std::int64_t>(below(100)) : interesting();
      t.seek = (rng() & 1) ? static_cast<std::int64_t>(below(9000)) - 4500 : interesting();
    }
    Bytes raw_control;
    const Bytes* raw = nullptr;
    if ((rng() & 7) == 0) {  // a control block cut inside a triple
      raw_control = random_bytes(below(60), static_cast<std::uint32_t>(rng()));
      raw = &raw_control;
    }
    return make_bsdiff(triples, random_bytes(below(6000), static_cast<std::uint32_t>(rng())),
                       random_bytes(below(200), static_cast<std::uint32_t>(rng())), interesting(), raw);
  }

  std::uint32_t window_log() {
    static constexpr std::uint32_t kLogs[] = {0, 10, 20, 27, 28, 31, 32, 64, 0xffffffffu};
    return kLogs[below(std::size(kLogs))];
  }
};

// One input: a structured bsdiff patch, or a mutated seed for any target.
void run_next(Fuzzer& fuzzer) {
  if ((fuzzer.rng() & 3) == 0) {
    run_one(kBsdiff, fuzzer.structured_bsdiff(), 0);
    return;
  }
  auto [target, data] = fuzzer.seeds[fuzzer.below(fuzzer.seeds.size())];
  fuzzer.mutate(data);
  run_one(target, data, fuzzer.window_log());
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = kel::test::run_fuzz_mode<Fuzzer>("delta fuzz", argc, argv, run_next)) return *code;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s --loop SECONDS [SEED] | --runs COUNT SEED... | FILE...\n", argv[0]);
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    Bytes data = read_file(argv[i]);
    if (data.empty()) continue;
    auto target = static_cast<Target>(std::to_integer<unsigned>(data[0]) % kTargets);
    data.erase(data.begin());
    run_one(target, data, 27);
  }
  return 0;
}
