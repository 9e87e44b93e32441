// Reading an object of many keys against an array of as many elements, side
// by side in one run, through the two roads a record takes from bytes: the
// page bridge's message reader (a message whose "args" is the object, or
// holds the array) and the pull reader alone (the object or the array read
// as any value). Each figure is the object's time over the array's, both the
// best of a few runs: a reader whose cost grows as n log n or less keeps the
// ratio near its small-n value however large n grows; one that scans every
// key already read for each new one makes it grow with n.
//
//   kel_bench_json_keys [--keys 20000,80000] [--runs 3]
//
// The machine's load (its 1-minute average) is printed at the start and at
// the end. Figures mean something only from an optimised build without
// sanitizers:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEL_SANITIZE=OFF
//   ninja -C build/bench kel_bench_json_keys && build/bench/bench/kel_bench_json_keys

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kel/json/json.hpp"
#include "shell/page_message.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one.empty() ? "unknown" : one;
}

// {"k0":0,"k1":1,...}: n distinct keys.
std::string object_of(std::size_t n) {
  std::string out = "{";
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i);
  return out + "}";
}

// ["k0","k1",...]: the same keys as n elements.
std::string array_of(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{}\"k{}\"", i ? "," : "", i);
  return out + "]";
}

// The best of `runs` timings of `read`, which must succeed.
double best_seconds(int runs, const std::function<bool()>& read) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (!read()) {
      std::fprintf(stderr, "a read failed\n");
      std::exit(1);
    }
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

void report(std::string_view road, std::size_t n, double object_s, double array_s) {
  fmt::print("{:<16} {:>7} keys: object {:8.4f} s, array {:8.4f} s, ratio {:8.2f}\n", road, n, object_s, array_s,
             object_s / array_s);
  std::fflush(stdout);
}

std::vector<std::size_t> parse_sizes(const std::string& text) {
  std::vector<std::size_t> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    out.push_back(std::stoul(text.substr(at, comma - at)));
    at = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes = {20'000, 80'000};
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--keys") {
      sizes = parse_sizes(argv[i + 1]);
    } else if (option == "--runs") {
      runs = std::max(1, std::atoi(argv[i + 1]));
    } else {
      std::fprintf(stderr, "usage: kel_bench_json_keys [--keys N,N...] [--runs N]\n");
      return 2;
    }
  }
  fmt::print("load average {}, best of {} runs\n", load_average(), runs);
  for (std::size_t n : sizes) {
    const std::string object = object_of(n);
    const std::string array = array_of(n);
    const std::string object_message = R"({"cmd":"bench","args":)" + object + "}";
    const std::string array_message = R"({"cmd":"bench","args":{"list":)" + array + "}}";
    auto message = [](const std::string& text) { return [&text] { return kel::launcher::read_page_message(text).has_value(); }; };
    auto value = [](const std::string& text) { return [&text] { return kel::json::read_json<kel::json::Value>(text).has_value(); }; };
    report("page message", n, best_seconds(runs, message(object_message)), best_seconds(runs, message(array_message)));
    report("pull reader", n, best_seconds(runs, value(object)), best_seconds(runs, value(array)));
  }
  fmt::print("load average {}\n", load_average());
  return 0;
}
