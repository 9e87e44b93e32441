#include "kel/json/object_builder.hpp"

#include <utility>

namespace kel::json {

void ObjectBuilder::set(std::string key, Value value) {
  auto [place, fresh] = places_.try_emplace(key, members_.size());
  if (!fresh) {
    (members_.begin() + static_cast<std::ptrdiff_t>(place->second))->second = std::move(value);
    return;
  }
  // The object's members are a vector underneath; appending to it directly
  // skips the scan of every key that the object's own insert makes.
  members_.emplace_back(std::move(key), std::move(value));
}

Value ObjectBuilder::take() && { return Value(std::move(members_)); }

}  // namespace kel::json
