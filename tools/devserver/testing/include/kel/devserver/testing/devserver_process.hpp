#pragma once
// Starts kel-devserver as a real process on a free port for a test, talks
// to its control endpoint, and stops it when the object goes away.
//
//   DevServerOptions options;
//   options.catalogue = dir;  // the demo catalogue when not set
//   auto server = DevServerProcess::start(options);
//   ASSERT_TRUE(server) << server.error();
//   server->add_fault({{"kind", "cut"}, {"bytes", 1000}, {"times", 1}});
//   ... point the client at server->base_url() ...
//   auto log = server->request_log();

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kel/platform/child_process.hpp"

namespace kel::devserver::testing {

// The built server and the demo catalogue that the build generated.
inline const char* devserver_binary() { return KEL_DEVSERVER_BIN; }
inline std::filesystem::path demo_catalogue() { return KEL_DEVSERVER_DEMO_CATALOGUE; }

struct DevServerOptions {
  std::filesystem::path catalogue = demo_catalogue();
  std::optional<std::filesystem::path> state;
  std::vector<nlohmann::json> faults;  // set before the first request
  std::string binary = devserver_binary();
  bool relay = false;  // also run the UDP relay on a free port
};

class DevServerProcess {
 public:
  static std::expected<DevServerProcess, std::string> start(const DevServerOptions& options = {});
  DevServerProcess(DevServerProcess&& other) noexcept;
  DevServerProcess& operator=(DevServerProcess&& other) noexcept;
  DevServerProcess(const DevServerProcess&) = delete;
  DevServerProcess& operator=(const DevServerProcess&) = delete;
  ~DevServerProcess();

  const std::string& base_url() const { return base_url_; }
  int port() const { return port_; }
  // "127.0.0.1:PORT" of the UDP relay; empty without one.
  const std::string& relay_addr() const { return relay_addr_; }

  // Control endpoint helpers (see tools/devserver/README.md).
  std::expected<std::int64_t, std::string> add_fault(const nlohmann::json& fault);
  std::expected<void, std::string> clear_faults();
  // Clears the fault that add_fault answered with, ending only its stalls.
  std::expected<void, std::string> remove_fault(std::int64_t id);
  std::expected<nlohmann::json, std::string> request_log(std::uint64_t since = 0);
  std::expected<void, std::string> clear_log();
  std::expected<void, std::string> expire_plans();
  // The relay's switches: {"silent", "loss", "delay_ms", "max_size", "public_ip", "public_port"}.
  std::expected<void, std::string> set_relay(const nlohmann::json& switches);
  std::expected<void, std::string> forget_relay_registrations();
  std::expected<nlohmann::json, std::string> relay_status();

  // Sends SIGTERM and waits; returns the wait status of the process (0 for
  // a clean exit), or -1 when it was stopped already. The destructor stops
  // it too and reports an unclean exit on stderr.
  int stop();

 private:
  DevServerProcess() = default;
  std::optional<platform::ChildProcess> child_;
  int port_ = 0;
  std::string base_url_;
  std::string relay_addr_;
};

}  // namespace kel::devserver::testing
