#pragma once
// The server as a whole: loads the catalogue, indexes its releases, builds
// the object store, binds 127.0.0.1 and serves until stopped.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "faults.hpp"

namespace kel::devserver {

struct ServerOptions {
  std::filesystem::path catalogue;
  int port = 0;  // 0 picks a free port
  std::optional<std::filesystem::path> state;
  std::vector<Fault> faults;
  std::optional<int> relay_port;  // the UDP relay on 127.0.0.1; 0 picks a free port
};

struct ServerCore;

class DevServer {
 public:
  // Loads everything and binds the port; the server does not answer yet.
  static std::expected<std::unique_ptr<DevServer>, std::string> start(const ServerOptions& options);
  ~DevServer();

  // "http://127.0.0.1:PORT"
  const std::string& base_url() const;
  // "127.0.0.1:PORT" of the UDP relay, when it runs.
  std::optional<std::string> relay_addr() const;
  // Answers requests until stop() is called (from another thread).
  void serve();
  void stop();

 private:
  DevServer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Where the built objects are cached: STATE/cache with a state folder, else
// CATALOGUE/.cache.
std::filesystem::path cache_folder(const ServerOptions& options);

}  // namespace kel::devserver
