#pragma once
// Builds an object member by member, in the order given, in n log n for n
// members: inserting into a Value by key scans every key it already holds,
// which makes an object of n keys cost n². A key given again keeps its first
// place and takes the later value, as assigning by key does.

#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "kel/json/reader.hpp"

namespace kel::json {

class ObjectBuilder {
 public:
  void set(std::string key, Value value);
  // The object, members in the order their keys were first given.
  Value take() &&;

 private:
  Value::object_t members_;
  std::map<std::string, std::size_t, std::less<>> places_;  // key -> index in members_
};

}  // namespace kel::json
