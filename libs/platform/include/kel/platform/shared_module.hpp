#pragma once
// Loading a shared module of our own at run time, so that a missing system
// library it needs (the web-view runtime) is an error we can report instead
// of a start failure of the whole program.

#include <expected>
#include <filesystem>
#include <string>

namespace kel::platform {

class SharedModule {
 public:
  // Loads with every symbol resolved now; the error is the loader's text,
  // which names the library that could not be found.
  static std::expected<SharedModule, std::string> open(const std::filesystem::path& path);

  // The address of an exported symbol, or null.
  void* symbol(const char* name) const;

 private:
  explicit SharedModule(void* handle) : handle_(handle) {}
  void* handle_;  // kept loaded until the process ends
};

// The folder of the running executable.
std::expected<std::filesystem::path, std::string> executable_dir();

}  // namespace kel::platform
