#pragma once
// The two generated-input modes our fuzz programs share:
//   --loop SECONDS [SEED]  as many inputs as fit in the time (a random seed
//                          unless one is given), for hunting by hand;
//   --runs COUNT SEED...   exactly COUNT inputs from each seed: the same
//                          inputs on every machine however fast it is, for ctest.
// `next(fuzzer)` makes and runs one input; Fuzzer is built from a seed.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace kel::test {

template <class Fuzzer, class Next>
int fuzz_loop(const char* name, double seconds, std::uint64_t seed, Next next) {
  std::printf("%s: seed %llu\n", name, static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  Fuzzer fuzzer(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 32; ++i, ++runs) next(fuzzer);
  }
  std::printf("%s: %llu inputs in %.1f s, no crash\n", name, static_cast<unsigned long long>(runs), seconds);
  return 0;
}

template <class Fuzzer, class Next>
int fuzz_fixed_runs(const char* name, std::uint64_t count, const std::vector<std::uint64_t>& seeds, Next next) {
  for (std::uint64_t seed : seeds) {
    Fuzzer fuzzer(seed);
    for (std::uint64_t i = 0; i < count; ++i) next(fuzzer);
    std::printf("%s: seed %llu, %llu inputs, no crash\n", name, static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(count));
  }
  return 0;
}

// The exit code when argv asks for one of the two modes; nothing otherwise,
// and the program goes on with modes of its own.
template <class Fuzzer, class Next>
std::optional<int> run_fuzz_mode(const char* name, int argc, char** argv, Next next) {
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--loop") == 0) {
    const auto seed = argc == 4 ? std::strtoull(argv[3], nullptr, 10)
                                : static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return fuzz_loop<Fuzzer>(name, std::atof(argv[2]), seed, next);
  }
  if (argc >= 4 && std::strcmp(argv[1], "--runs") == 0) {
    std::vector<std::uint64_t> seeds;
    for (int i = 3; i < argc; ++i) seeds.push_back(std::strtoull(argv[i], nullptr, 10));
    return fuzz_fixed_runs<Fuzzer>(name, std::strtoull(argv[2], nullptr, 10), seeds, next);
  }
  return std::nullopt;
}

}  // namespace kel::test
