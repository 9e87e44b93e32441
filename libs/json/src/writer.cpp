#include "kel/json/json.hpp"

namespace kel::json {

// Strings that are not UTF-8 are written with replacement characters rather
// than failing: a writer never throws.
std::string write_compact(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

std::string write_pretty(const Value& v) { return v.dump(2, ' ', false, Value::error_handler_t::replace); }

}  // namespace kel::json
