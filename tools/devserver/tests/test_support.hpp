#pragma once
// Helpers shared by the devserver's tests: temporary folders, a signed-in
// client against a started server, and plain HTTP requests for objects.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "kel/api/api_client.hpp"
#include "kel/devserver/testing/catalogue_writer.hpp"
#include "kel/devserver/testing/devserver_process.hpp"
#include "kel/testing/temp_dir.hpp"
#include "kel/testing/test_data.hpp"

namespace kel::devserver::test {

using test_support::noise;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// A started server whose exit is checked: a sanitizer report in the server
// ends it with another status and fails the test.
class CheckedServer : public testing::DevServerProcess {
 public:
  explicit CheckedServer(testing::DevServerProcess&& process) : DevServerProcess(std::move(process)) {}
  CheckedServer(CheckedServer&&) = default;
  CheckedServer& operator=(CheckedServer&&) = default;
  ~CheckedServer() {
    int status = stop();
    if (status != -1) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "kel-devserver status " << status;
    }
  }
};

inline CheckedServer start_server(const testing::DevServerOptions& options = {}) {
  auto server = testing::DevServerProcess::start(options);
  if (!server) {
    ADD_FAILURE() << server.error();
    std::abort();
  }
  return CheckedServer(std::move(*server));
}

inline ApiClient signed_in_client(const testing::DevServerProcess& server, const std::string& user,
                                  const std::string& password) {
  ApiClient client = new_api_client(server.base_url(), std::nullopt);
  auto signed_in = api_login(client, user, password);
  EXPECT_TRUE(signed_in) << (signed_in ? "" : fmt_api_error(signed_in.error()));
  return client;
}

inline std::string path_of(const testing::DevServerProcess& server, const std::string& url) {
  EXPECT_TRUE(url.starts_with(server.base_url())) << url;
  return url.substr(server.base_url().size());
}

// A GET that keeps whatever body bytes arrived, also when the connection breaks.
struct Fetched {
  bool complete = false;  // the answer arrived in full
  int status = 0;
  std::string body;
  httplib::Headers headers;
};

inline Fetched fetch(const testing::DevServerProcess& server, const std::string& path, const std::string& range = {}) {
  httplib::Client cli("127.0.0.1", server.port());
  httplib::Headers headers;
  if (!range.empty()) headers.emplace("Range", range);
  Fetched out;
  auto res = cli.Get(path, headers, [&](const char* data, std::size_t n) {
    out.body.append(data, n);
    return true;
  });
  out.complete = static_cast<bool>(res);
  if (res) {
    out.status = res->status;
    out.headers = res->headers;
  }
  return out;
}

}  // namespace kel::devserver::test
