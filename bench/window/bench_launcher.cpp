// The launcher as the window benchmark runs it: the shipped start-up and its
// hooks, with the devserver's address in place of the built-in one. It links
// what the shipped executable links and lives beside the web-view module, so
// the process it measures maps what the shipped one maps.
//
//   kel_bench_window_launcher SERVER_URL            the launcher
//   kel_bench_window_launcher --sign-in SERVER_URL  signs the demo tester in, as the page would, so
//                                                   session.json holds a protected token for the server
//
// The sign-in runs here rather than in the benchmark, which then maps none of
// the launcher's own libraries (their shared pages would lower its PSS).

#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>

#include "kel/launcher/dispatcher.hpp"
#include "kel/launcher/startup.hpp"

namespace {

int sign_in(const std::string& server_url) {
  auto app = kel::launcher::build_app(server_url);
  if (!app) {
    std::fprintf(stderr, "cannot build the app: %s\n", app.error().c_str());
    return 1;
  }
  kel::launcher::AsyncRuntime runtime(1);
  kel::launcher::Dispatcher dispatcher(**app, runtime);
  kel::launcher::register_commands(dispatcher);
  struct Answer final : kel::launcher::Answer {
    std::promise<std::string> done;
    void resolve(std::string) override { done.set_value(""); }
    void reject(std::string json) override { done.set_value(json); }
  };
  auto answer = std::make_shared<Answer>();
  auto result = answer->done.get_future();
  dispatcher.dispatch_command("login", kel::json::Value::parse(R"({"username":"tester","password":"tester"})"),
                              answer);
  std::string error = result.get();
  if (!error.empty()) std::fprintf(stderr, "sign-in failed: %s\n", error.c_str());
  return error.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--sign-in") == 0) return sign_in(argv[2]);
  if (argc != 2) {
    std::fprintf(stderr, "usage: kel_bench_window_launcher [--sign-in] SERVER_URL\n");
    return 2;
  }
  kel::launcher::StartupHooks hooks = kel::launcher::default_startup_hooks();
  hooks.server_url = argv[1];
  return kel::launcher::run(hooks);
}
