// The page in a real WebKitGTK window under a private Xvfb display, served
// from the embedded files: it asks app_info and shows the answer, and the
// policy keeps inline scripts, foreign images and connections out; the page
// cannot navigate away or open windows; events from other threads reach it;
// what GTK draws for the page (a select's popup list) is as dark as the page;
// a page whose web process is killed is loaded anew, once. Leaves a picture
// in the build folder.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "shell/app_context.hpp"
#include "shell/shell_bridge.hpp"
#include "support/private_desktop.hpp"
#include "support/processes.hpp"
#include "kel/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace kel::launcher;

namespace {

constexpr const char* kProbe = R"JS(
  const until = async (check) => {
    for (let i = 0; i < 400; i++) {
      const value = check();
      if (value) return value;
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
    return null;
  };
  const version = await until(() => document.querySelector('[data-field="version"]')?.textContent);

  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
  const inline = document.createElement('script');
  inline.textContent = 'window.__inlineRan = true;';
  document.head.appendChild(inline);

  const image = await new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve('loaded');
    img.onerror = () => resolve('refused');
    img.src = 'https://example.invalid/pixel.png';
  });
  let fetched = 'refused';
  try { await fetch('kel://app/logo.svg'); fetched = 'loaded'; } catch (e) {}
  await until(() => violations.length >= 3);

  const popup = window.open('kel://app/index.html');
  const info = await window.webkit.messageHandlers.kel.postMessage(
      JSON.stringify({ cmd: 'app_info', args: {} }));

  // An event emitted on another thread of the program reaches the page's
  // event entry, which looks the subscription up by its id.
  const looked_up = [];
  const realGet = Map.prototype.get;
  Map.prototype.get = function (key) {
    if (typeof key === 'number') looked_up.push(key);
    return realGet.call(this, key);
  };
  const listened = JSON.parse(await window.webkit.messageHandlers.kel.postMessage(
      JSON.stringify({ cmd: 'shell:listen', args: { event: 'probe' } })));
  const delivered = await until(() => looked_up.includes(listened.value));
  Map.prototype.get = realGet;

  return { version, title: document.title, inlineRan: window.__inlineRan === true, violations: violations.sort(),
           image, fetched, popup: popup !== null, info, delivered: delivered === true };
)JS";

constexpr const char* kLeave = R"JS(
  location.href = 'https://example.invalid/';
  await new Promise((resolve) => setTimeout(resolve, 500));
  return location.href;
)JS";

// The lightness (0 black to 1 white) of a popup menu's background as the
// window's GTK theme draws it; a select's popup list is such a menu.
double popup_menu_lightness() {
  GtkWidget* menu = g_object_ref_sink(gtk_menu_new());
  GdkRGBA* background = nullptr;
  gtk_style_context_get(gtk_widget_get_style_context(menu), GTK_STATE_FLAG_NORMAL, "background-color", &background,
                        nullptr);
  const double lightness = 0.2126 * background->red + 0.7152 * background->green + 0.0722 * background->blue;
  gdk_rgba_free(background);
  gtk_widget_destroy(menu);
  g_object_unref(menu);
  return lightness;
}

// Runs the probes once the page has loaded, then takes the picture and closes.
class ProbingBridge final : public ShellBridge {
 public:
  using ShellBridge::ShellBridge;
  std::string probe_result, leave_result, error;
  bool snapshot_saved = false;
  double menu_lightness = 1;
  int loads = 0;
  std::thread emitter;

  void message(std::string text, std::unique_ptr<Reply> reply) override {
    bool probe_listen = text.find(R"("cmd":"shell:listen")") != std::string::npos &&
                        text.find(R"("event":"probe")") != std::string::npos;
    ShellBridge::message(std::move(text), std::move(reply));
    if (probe_listen) emitter = std::thread([this] { emit("probe", kel::json::Value::parse(R"({"n":1})")); });
  }

  void page_loaded() override {
    if (++loads > 1) return channel()->request_exit(2);  // navigated away
    menu_lightness = popup_menu_lightness();  // on the window's main loop
    channel()->evaluate(kProbe, [this](std::expected<std::string, std::string> r) {
      if (!r) return fail(r.error());
      probe_result = *r;
      channel()->snapshot((fs::path(KEL_TEST_OUTPUT_DIR) / "page_window.png").string(), [this](bool ok) {
        snapshot_saved = ok;
        channel()->evaluate(kLeave, [this](std::expected<std::string, std::string> left) {
          if (!left) return fail(left.error());
          leave_result = *left;
          channel()->request_exit(0);
        });
      });
    });
  }

 private:
  void fail(std::string text) {
    error = std::move(text);
    channel()->request_exit(3);
  }
};

// The program around one window: a private display, an App with no server,
// its commands and the embedded page.
struct WindowProgram {
  kel::test::Xvfb x;
  kel::test_support::TempDir temp;
  std::unique_ptr<App> app;
  std::unique_ptr<AsyncRuntime> runtime;
  std::unique_ptr<Dispatcher> dispatcher;
  std::optional<AppContext> context;
  std::optional<kel::test::LoadedWebview> module;

  // Empty when all is ready, else what is missing.
  std::string start() {
    if (!x.ok()) return "Xvfb did not start";
    kel::test::enter_private_desktop(x.display(), temp.path());
    auto loaded = kel::test::load_webview_module(KEL_WEBVIEW_MODULE);
    if (!loaded) return loaded.error();
    module = std::move(*loaded);
    if (!module->webview->runtime_version()) return "no WebKitGTK runtime";
    app = std::make_unique<App>(
        AppEnvironment{temp / "config", temp / "data", "http://127.0.0.1:9", kel::launcher::TokenProtection({})},
        AppState{kel::new_api_client("http://127.0.0.1:9", std::nullopt), Settings{"/srv/games", 6, {}},
                 std::nullopt, {}, {}, {}, {}});
    runtime = std::make_unique<AsyncRuntime>(1);
    dispatcher = std::make_unique<Dispatcher>(*app, *runtime);
    register_commands(*dispatcher);
    auto built = build_app_context(AssetTable::embedded());
    if (!built) return "no application context";
    context = std::move(*built);
    return {};
  }
};

TEST(PageWindow, ServesThePageFromTheEmbeddedFilesUnderItsPolicy) {
  WindowProgram program;
  const std::string missing = program.start();
  ASSERT_TRUE(missing.empty()) << missing;
  WebviewModule* webview = program.module->webview;
  auto& context = program.context;
  ProbingBridge bridge(*program.dispatcher, *context->assets);

  auto ran = webview->run(context->window, bridge);
  if (bridge.emitter.joinable()) bridge.emitter.join();
  ASSERT_TRUE(ran.has_value()) << ran.error();
  ASSERT_EQ(*ran, 0) << bridge.error;

  auto result = kel::json::Value::parse(bridge.probe_result, nullptr, false);
  ASSERT_TRUE(result.is_object()) << bridge.probe_result;
  EXPECT_EQ(result["version"], "0.1.0") << "the page shows what app_info answered";
  EXPECT_EQ(result["title"], "Vorn Game Launcher");
  EXPECT_EQ(result["info"], R"({"ok":true,"value":{"version":"0.1.0","install_root":"/srv/games",)"
                            R"("platform":"linux-x64","user":null}})");
  EXPECT_EQ(result["inlineRan"], false);
  EXPECT_EQ(result["image"], "refused");
  EXPECT_EQ(result["fetched"], "refused");
  EXPECT_EQ(result["violations"], kel::json::Value::parse(R"(["connect-src","img-src","script-src-elem"])"));
  EXPECT_EQ(result["popup"], false);
  EXPECT_EQ(result["delivered"], true);
  EXPECT_EQ(bridge.leave_result, "\"kel://app/index.html\"");
  EXPECT_LT(bridge.menu_lightness, 0.5) << "a select's popup list would be light over the dark page";
  EXPECT_TRUE(bridge.snapshot_saved);
  EXPECT_TRUE(fs::exists(fs::path(KEL_TEST_OUTPUT_DIR) / "page_window.png"));
}

// Listens to "game" as the page does, then closes the window.
class ClosingBridge final : public ShellBridge {
 public:
  using ShellBridge::ShellBridge;
  std::shared_ptr<PageChannel> held;
  std::string error;

  void page_loaded() override {
    held = channel();
    held->evaluate(R"JS(
      return await window.webkit.messageHandlers.kel.postMessage(
          JSON.stringify({ cmd: 'shell:listen', args: { event: 'game' } }));
    )JS", [this](std::expected<std::string, std::string> r) {
      if (!r) error = r.error();
      request_exit(0);
    });
  }
};

// A watcher's last "game" event, a task's progress or an update's exit request
// can come after the window has closed and before the process ends.
TEST(PageWindow, WhatComesAfterTheWindowClosedReachesNothingAndIsAnswered) {
  WindowProgram program;
  const std::string missing = program.start();
  ASSERT_TRUE(missing.empty()) << missing;
  ClosingBridge bridge(*program.dispatcher, *program.context->assets);
  auto ran = program.module->webview->run(program.context->window, bridge);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  ASSERT_EQ(*ran, 0);
  ASSERT_TRUE(bridge.error.empty()) << bridge.error;
  ASSERT_NE(bridge.held, nullptr);

  std::promise<std::expected<std::string, std::string>> evaluated;
  std::promise<bool> pictured;
  std::thread late([&] {
    bridge.emit("game", kel::json::Value::parse(R"({"game":"demo","running":false,"exit_code":0,"error":null})"));
    bridge.request_exit(4);
    bridge.held->deliver("game", 1, "{}");
    bridge.held->request_exit(5);
    bridge.held->evaluate("return 1;", [&](std::expected<std::string, std::string> r) { evaluated.set_value(r); });
    bridge.held->snapshot((program.temp / "late.png").string(), [&](bool ok) { pictured.set_value(ok); });
  });
  late.join();

  // Answered at once, not left waiting for a main loop that no longer runs.
  auto evaluation = evaluated.get_future();
  ASSERT_EQ(evaluation.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto result = evaluation.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "the window is closed");
  auto picture = pictured.get_future();
  ASSERT_EQ(picture.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(picture.get());
  EXPECT_FALSE(fs::exists(program.temp / "late.png"));
  EXPECT_EQ(bridge.channel(), nullptr) << "the bridge lets go of the window when it closes";
}

// Kills the page's web process as the out-of-memory killer would (SIGKILL),
// each time the page has loaded, `kills` times in all; then checks what the
// window shows and closes it.
class KillingBridge final : public ShellBridge {
 public:
  KillingBridge(Dispatcher& dispatcher, const AssetTable& assets, int kills)
      : ShellBridge(dispatcher, assets), kills_(kills) {}
  ~KillingBridge() override {
    for (guint source : {guard_, poll_})
      if (source != 0) g_source_remove(source);
  }
  int starts = 0, loads = 0;
  std::string error, answer, shown, evaluated;
  bool view_visible = true;

  void page_started() override {
    ++starts;
    ShellBridge::page_started();
  }

  void page_loaded() override {
    ++loads;
    // Closes the window should it never get where the test waits for it.
    if (loads == 1) guard_ = g_timeout_add_seconds(120, &KillingBridge::give_up, this);
    if (loads <= kills_) {
      kill_web_processes();
      // After the last kill, the window shows that the page stopped; nothing loads again.
      if (loads == kills_ && kills_ > 1) poll_ = g_timeout_add(20, &KillingBridge::check_stopped, this);
      return;
    }
    // Loaded anew after the kill: the page and the bridge work as before.
    channel()->evaluate(R"JS(
      return await window.webkit.messageHandlers.kel.postMessage(JSON.stringify({ cmd: 'app_info', args: {} }));
    )JS", [this](std::expected<std::string, std::string> r) {
      if (!r) error = r.error();
      if (r) answer = *r;
      request_exit(0);
    });
  }

 private:
  void kill_web_processes() {
    std::vector<pid_t> found = kel::test::descendants_named(::getpid(), "WebKitWebProces");
    int signalled = 0;
    for (pid_t pid : found) {
      if (!killed_.insert(pid).second) continue;
      if (::kill(pid, SIGKILL) == 0) ++signalled;
    }
    if (signalled == 0) {
      error = "no web process to kill";
      request_exit(3);
    }
  }

  // On the main loop until the window shows its text in place of the page.
  static gboolean check_stopped(gpointer data) {
    auto* self = static_cast<KillingBridge*>(data);
    GtkWidget* label = nullptr;
    GtkWidget* view = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
      if (!GTK_IS_WINDOW(w->data) || g_strcmp0(gtk_window_get_title(GTK_WINDOW(w->data)), "Vorn Game Launcher") != 0)
        continue;
      GtkWidget* box = gtk_bin_get_child(GTK_BIN(w->data));
      if (box == nullptr || !GTK_IS_CONTAINER(box)) continue;
      GList* children = gtk_container_get_children(GTK_CONTAINER(box));
      for (GList* c = children; c != nullptr; c = c->next) {
        if (GTK_IS_LABEL(c->data)) label = GTK_WIDGET(c->data);
        if (!GTK_IS_LABEL(c->data)) view = GTK_WIDGET(c->data);
      }
      g_list_free(children);
    }
    g_list_free(windows);
    if (label == nullptr || !gtk_widget_get_visible(label)) return G_SOURCE_CONTINUE;
    self->poll_ = 0;
    self->shown = gtk_label_get_text(GTK_LABEL(label));
    self->view_visible = view != nullptr && gtk_widget_get_visible(view);
    self->channel()->evaluate("return 1;", [self](std::expected<std::string, std::string> r) {
      self->evaluated = r ? *r : r.error();
      self->request_exit(0);
    });
    return G_SOURCE_REMOVE;
  }

  static gboolean give_up(gpointer data) {
    auto* self = static_cast<KillingBridge*>(data);
    self->guard_ = 0;
    self->error = "the window did not get there after " + std::to_string(self->loads) + " loads";
    self->request_exit(4);
    return G_SOURCE_REMOVE;
  }

  const int kills_;
  std::set<pid_t> killed_;
  guint guard_ = 0, poll_ = 0;
};

TEST(PageWindow, AKilledWebProcessHasThePageLoadedAnew) {
  WindowProgram program;
  const std::string missing = program.start();
  ASSERT_TRUE(missing.empty()) << missing;
  KillingBridge bridge(*program.dispatcher, *program.context->assets, 1);
  auto ran = program.module->webview->run(program.context->window, bridge);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  ASSERT_EQ(*ran, 0) << bridge.error;
  EXPECT_EQ(bridge.error, "");
  EXPECT_EQ(bridge.starts, 2);
  EXPECT_EQ(bridge.loads, 2);
  EXPECT_EQ(bridge.answer, R"("{\"ok\":true,\"value\":{\"version\":\"0.1.0\",\"install_root\":\"/srv/games\",)"
                           R"(\"platform\":\"linux-x64\",\"user\":null}}")");
}

TEST(PageWindow, APageWhoseWebProcessEndsAgainAtOnceShowsThatItStopped) {
  WindowProgram program;
  const std::string missing = program.start();
  ASSERT_TRUE(missing.empty()) << missing;
  KillingBridge bridge(*program.dispatcher, *program.context->assets, 2);
  auto ran = program.module->webview->run(program.context->window, bridge);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  ASSERT_EQ(*ran, 0) << bridge.error;
  EXPECT_EQ(bridge.error, "");
  EXPECT_EQ(bridge.loads, 2) << "loaded anew once, not again";
  EXPECT_EQ(bridge.shown, "The page stopped working. Close this window and start Vorn Game Launcher again.");
  EXPECT_FALSE(bridge.view_visible);
  EXPECT_EQ(bridge.evaluated, "the page stopped working");
}

}  // namespace
