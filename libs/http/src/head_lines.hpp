#pragma once
// The header lines of an answer's head, read one at a time as libcurl hands
// them over.

#include <string_view>
#include <vector>

#include "kel/http/answer.hpp"

namespace kel::http::detail {

class HeadLines {
 public:
  // A new head begins: its first line continues no field.
  void restart() { continues_last_ = false; }

  // Adds one header line (its line end may be included) to `headers`. A line
  // that begins with a blank continues the field before it (obs-fold: the
  // line break becomes one blank); one whose name holds a blank, before its
  // colon, names no field, and neither do the lines that continue it.
  void add(std::vector<Header>& headers, std::string_view line);

 private:
  bool continues_last_ = false;
};

// Whether a field of that name lists `token` among its comma-separated
// values, compared without regard to case.
bool lists_token(const Head& head, std::string_view name, std::string_view token);

}  // namespace kel::http::detail
