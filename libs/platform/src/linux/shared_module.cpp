/*
 * Loads a shared library with dlopen, looks up names in it through its handle, and finds the
 * running program's folder from the link /proc/self/exe.
 */
#include "kel/platform/shared_module.hpp"

#include <dlfcn.h>

#include <system_error>

namespace kel::platform {

std::expected<SharedModule, std::string> SharedModule::open(const std::filesystem::path& path) {
  // RTLD_NOW makes a missing function fail here, where it becomes an error text, and not at its
  // first call.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = ::dlerror();
    return std::unexpected(std::string(text != nullptr ? text : "cannot load the module"));
  }
  return SharedModule(handle);
}

void* SharedModule::symbol(const char* name) const { return ::dlsym(handle_, name); }

std::expected<std::filesystem::path, std::string> executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return exe.parent_path();
}

}  // namespace kel::platform
