/*
 * Models one step of a run as a value holding one stage at a time, and tells the JSON library how
 * to write it. The stage structs carry the numbers, the variant picks one of them, and the
 * specializations at the end map each struct's members to keys. A new stage therefore needs its
 * struct, a place in the variant, a name and a Record.
 */
#pragma once
// The install engine's progress reports, tagged by stage.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "kel/json/json.hpp"

namespace kel::install {

struct Progress {
  struct Planning {};
  struct Verifying {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
  };
  struct Downloading {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint64_t files_done = 0;
    std::uint64_t files_total = 0;
  };
  struct Applying {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
  };
  struct Committing {};
  struct Done {
    std::string version;
  };

  // A default-constructed Progress is in Planning, the first alternative, with nothing counted.
  std::variant<Planning, Verifying, Downloading, Applying, Committing, Done> stage;

  // "planning", "verifying", "downloading", "applying", "committing", "done".
  const char* stage_name() const;
  // {"stage":"...", then the variant's keys in order}.
  json::Value to_json() const;
};

// Called from the driver's thread and from every worker thread of a run.
using ProgressReporter = std::function<void(const Progress&)>;

}  // namespace kel::install

template <>
struct kel::json::Variant<decltype(kel::install::Progress::stage)> {
  static constexpr std::string_view tag = "stage";
  // Names stand in the order of the variant's alternatives: index 2 is Downloading and
  // "downloading". Reordering one list alone would label stages wrongly.
  static constexpr std::array<std::string_view, 6> names = {"planning",   "verifying",  "downloading",
                                                            "applying",   "committing", "done"};
};

template <>
struct kel::json::Record<kel::install::Progress::Planning> {
  static constexpr auto fields = std::tuple{};
};

template <>
struct kel::json::Record<kel::install::Progress::Verifying> {
  static constexpr auto fields = std::tuple{
      required("done", &kel::install::Progress::Verifying::done),
      required("total", &kel::install::Progress::Verifying::total),
  };
};

template <>
struct kel::json::Record<kel::install::Progress::Downloading> {
  // The tuple's order is the order of the keys in the output.
  static constexpr auto fields = std::tuple{
      required("done", &kel::install::Progress::Downloading::done),
      required("total", &kel::install::Progress::Downloading::total),
      required("files_done", &kel::install::Progress::Downloading::files_done),
      required("files_total", &kel::install::Progress::Downloading::files_total),
  };
};

template <>
struct kel::json::Record<kel::install::Progress::Applying> {
  static constexpr auto fields = std::tuple{
      required("done", &kel::install::Progress::Applying::done),
      required("total", &kel::install::Progress::Applying::total),
  };
};

// No fields, so the object holds the tag alone: {"stage":"committing"}.
template <>
struct kel::json::Record<kel::install::Progress::Committing> {
  static constexpr auto fields = std::tuple{};
};

template <>
struct kel::json::Record<kel::install::Progress::Done> {
  static constexpr auto fields = std::tuple{
      required("version", &kel::install::Progress::Done::version),
  };
};

template <>
struct kel::json::Record<kel::install::Progress> {
  static constexpr std::string_view name = "Progress";
  // Flattening puts the stage's keys beside the tag instead of in a nested object: Verifying with
  // done 3 and total 8 gives {"stage":"verifying","done":3,"total":8}.
  static constexpr auto fields = std::tuple{
      flattened(&kel::install::Progress::stage),
  };
};
