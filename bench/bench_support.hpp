#pragma once
// What the benchmark programs share: the machine's load, medians, and
// command lines of "--name value" options.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kel::bench {

// The 1-minute figure, as /proc gives it.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct IntOption {
  std::string_view name;  // "--rounds"
  int* value;
  int least;  // a smaller value given counts as this
};

struct TextOption {
  std::string_view name;
  std::string* value;
};

// Reads "--name value" pairs into the options named; false for a name that
// is none of them or that has no value.
inline bool read_options(int argc, char** argv, std::initializer_list<IntOption> ints,
                         std::initializer_list<TextOption> texts = {}) {
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return false;
    const std::string_view name = argv[i];
    const char* value = argv[i + 1];
    auto as_int = std::find_if(ints.begin(), ints.end(), [&](const IntOption& o) { return o.name == name; });
    auto as_text = std::find_if(texts.begin(), texts.end(), [&](const TextOption& o) { return o.name == name; });
    if (as_int != ints.end()) {
      *as_int->value = std::max(as_int->least, std::atoi(value));
    } else if (as_text != texts.end()) {
      *as_text->value = value;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace kel::bench
