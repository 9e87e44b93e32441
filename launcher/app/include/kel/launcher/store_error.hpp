#pragma once
// The failure of a save of one of the launcher's own files: the text that the
// command layer hands to the user with the code "io".

#include <string>

namespace kel::launcher {

struct StoreError {
  std::string message;
  friend bool operator==(const StoreError&, const StoreError&) = default;
};

}  // namespace kel::launcher
