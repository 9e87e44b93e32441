// The launcher as the window benchmark runs it: the shipped start-up and its
// hooks, with the devserver's address in place of the built-in one. It links
// what the shipped executable links and lives beside the web-view module, so
// the process it measures maps what the shipped one maps.
//
//   kel_bench_window_launcher SERVER_URL            the launcher
//   kel_bench_window_launcher --sign-in SERVER_URL  signs the demo tester in, as the page would, so
//                                                   session.json holds a protected token for the server
//   kel_bench_window_launcher --show-icons GAME SERVER_URL
//       the launcher, whose page is then driven as a user would, one step
//       for each line on standard input, once it has said "ready" on
//       standard output: "show" opens GAME's achievements tab until every
//       icon shows ("shown N"), "leave" goes back to the game's overview
//       ("left"), "malloc" tells what the C allocator holds ("malloc
//       in_use=BYTES free=BYTES mapped=BYTES"); "error: ..." when a step fails
//
// The sign-in runs here rather than in the benchmark, which then maps none of
// the launcher's own libraries (their shared pages would lower its PSS). The
// page is driven from between the web-view module and the shell, which pass
// everything on unchanged.

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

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

using kel::launcher::PageChannel;
using kel::launcher::Reply;
using kel::launcher::SchemeResponse;
using kel::launcher::ShellHost;
using kel::launcher::WebviewModule;
using kel::launcher::WindowSpec;

// Waits for the page's elements by polling what it shows.
constexpr const char* kPrelude = R"JS(
  const $ = (selector) => document.querySelector(selector);
  const until = async (what, check, seconds = 600) => {
    const end = Date.now() + seconds * 1000;
    for (;;) {
      const value = check();
      if (value) return value;
      if (Date.now() > end) throw new Error('waited ' + seconds + ' s for ' + what);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  };
  const tab = (label) => [...document.querySelectorAll('.tabs button')].find((b) => b.textContent.trim().startsWith(label));
  const painted = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
)JS";

std::string show_script(const std::string& game) {
  return std::string(kPrelude) + "const game = " + kel::json::write_compact(kel::json::Value(game)) + ";" + R"JS(
    (await until('the game in the library', () => $(`.tile[data-game="${game}"]`))).click();
    await until('its page', () => $(`[data-view="game"][data-game="${game}"]`) && tab('Achievements'));
    tab('Achievements').click();
    const shown = await until('every icon', () => {
      const all = document.querySelectorAll('.ach').length;
      const icons = [...document.querySelectorAll('.ach .icon img')];
      return all > 0 && icons.length === all && icons.every((i) => i.complete && i.naturalWidth > 0) ? all : 0;
    });
    await painted();
    return shown;
  )JS";
}

std::string leave_script() {
  return std::string(kPrelude) + R"JS(
    tab('Overview').click();
    await until('the overview', () => !$('.ach'));
    await painted();
    return true;
  )JS";
}

// Passes everything between the module and the shell on, and drives the
// page from a thread of its own once it has loaded.
class DrivingHost final : public ShellHost {
 public:
  DrivingHost(ShellHost& shell, std::string game) : shell_(shell), game_(std::move(game)) {}

  void attached(std::shared_ptr<PageChannel> channel) override {
    channel_ = channel;
    shell_.attached(std::move(channel));
  }
  void detached() override { shell_.detached(); }
  void page_started() override { shell_.page_started(); }
  void page_loaded() override {
    shell_.page_loaded();
    if (driving_) return;
    driving_ = true;
    // The process ends with the window, and this thread with it.
    std::thread([channel = channel_, game = game_] { drive(*channel, game); }).detach();
  }
  void message(std::string text, std::unique_ptr<Reply> reply) override { shell_.message(std::move(text), std::move(reply)); }
  SchemeResponse serve(std::string_view path) override { return shell_.serve(path); }

 private:
  static std::expected<std::string, std::string> in_page(PageChannel& channel, std::string script) {
    auto done = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
    auto result = done->get_future();
    channel.evaluate(std::move(script), [done](std::expected<std::string, std::string> r) { done->set_value(r); });
    return result.get();
  }

  static void drive(PageChannel& channel, const std::string& game) {
    say("ready");
    for (std::string step; std::getline(std::cin, step);) {
      if (step == "show") {
        auto shown = in_page(channel, show_script(game));
        say(shown ? "shown " + *shown : "error: " + shown.error());
      } else if (step == "leave") {
        auto left = in_page(channel, leave_script());
        say(left ? std::string("left") : "error: " + left.error());
      } else if (step == "malloc") {
        // Every arena: what is handed out, what is free but kept, and the
        // large blocks mapped on their own.
        const struct mallinfo2 m = mallinfo2();
        say("malloc in_use=" + std::to_string(m.uordblks) + " free=" + std::to_string(m.fordblks) +
            " mapped=" + std::to_string(m.hblkhd));
      } else {
        say("error: no step " + step);
      }
    }
  }

  static void say(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  }

  ShellHost& shell_;
  std::string game_;
  std::shared_ptr<PageChannel> channel_;
  bool driving_ = false;
};

class DrivingModule final : public WebviewModule {
 public:
  DrivingModule(WebviewModule& module, std::string game) : module_(module), game_(std::move(game)) {}
  int abi() const override { return module_.abi(); }
  std::expected<std::string, std::string> runtime_version() override { return module_.runtime_version(); }
  std::expected<int, std::string> run(const WindowSpec& window, ShellHost& host) override {
    DrivingHost driving(host, game_);
    return module_.run(window, driving);
  }

 private:
  WebviewModule& module_;
  std::string game_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--sign-in") == 0) return sign_in(argv[2]);
  kel::launcher::StartupHooks hooks = kel::launcher::default_startup_hooks();
  if (argc == 4 && std::strcmp(argv[1], "--show-icons") == 0) {
    static std::unique_ptr<DrivingModule> driving;
    hooks.load_webview = [load = hooks.load_webview, game = std::string(argv[2])]()
        -> std::expected<WebviewModule*, std::string> {
      auto module = load();
      if (!module) return module;
      driving = std::make_unique<DrivingModule>(**module, game);
      return driving.get();
    };
    hooks.server_url = argv[3];
    return kel::launcher::run(hooks);
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: kel_bench_window_launcher [--sign-in] SERVER_URL\n"
                         "       kel_bench_window_launcher --show-icons GAME SERVER_URL\n");
    return 2;
  }
  hooks.server_url = argv[1];
  return kel::launcher::run(hooks);
}
