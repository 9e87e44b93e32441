// A tester's whole road through the real window, against the devserver as a
// process on loopback: the real page in the WebKitGTK window, the App that
// start-up builds (private XDG folders, no keyring), and every step taken
// through the page's own DOM as a user would: sign in, open the library,
// install the demo game, give it launch arguments, play it and force it to
// quit. Each step waits for what the page shows, then leaves a picture
// in the build folder (window-e2e/NN-step.png).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kel/devserver/testing/devserver_process.hpp"
#include "shell/app_context.hpp"
#include "shell/shell_bridge.hpp"
#include "kel/launcher/startup.hpp"
#include "kel/testing/temp_dir.hpp"
#include "support/private_desktop.hpp"
#include "support/processes.hpp"

namespace fs = std::filesystem;
namespace dt = kel::devserver::testing;
using namespace kel::launcher;
using kel::json::Value;

namespace {

// Shared by every step: waits are polls of what the page shows, each with a
// generous limit, so a slow machine only makes the run longer.
constexpr const char* kPrelude = R"JS(
  const $ = (selector) => document.querySelector(selector);
  const text = (selector) => $(selector)?.textContent.replace(/\s+/g, ' ').trim() ?? null;
  const until = async (what, check, seconds = 60) => {
    const end = Date.now() + seconds * 1000;
    for (;;) {
      const value = check();
      if (value) return value;
      if (Date.now() > end)
        throw new Error('waited ' + seconds + ' s for ' + what + '; the page shows: ' +
                        document.body.innerText.replace(/\s+/g, ' ').slice(0, 800));
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  };
  // The button labelled `label` (the first one when no label is given) inside `scope`.
  const buttonIn = (scope, label) =>
      [...(typeof scope === 'string' ? document.querySelectorAll(scope + ' button') : document.querySelectorAll('button'))]
          .find((b) => label === undefined || b.textContent.trim() === label);
  const press = async (scope, label) => {
    const button = await until('an enabled button "' + label + '"', () => {
      const b = buttonIn(scope, label);
      return b && !b.disabled ? b : null;
    });
    button.click();
  };
  const fill = (selector, value) => {
    const field = $(selector);
    field.value = value;
    field.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const tile = (id) => ({ title: text(`.tile[data-game="${id}"] .title`), status: text(`.tile[data-game="${id}"] .status`) });
  const painted = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
)JS";

struct Step {
  std::string name;    // of its picture
  std::string script;  // after kPrelude; its value is what the step saw
};

const std::vector<Step> kSteps = {
    {"01-sign-in-card", R"JS(
      await until('the sign-in card', () => $('[data-view="sign-in"] #u'));
      fill('#u', 'tester');
      fill('#p', 'tester');
      await painted();
      return { heading: text('[data-view="sign-in"] h1'), tagline: text('[data-view="sign-in"] .faint'),
               version: text('[data-field="version"]') };
    )JS"},
    {"02-library", R"JS(
      await press('[data-view="sign-in"] form', 'Sign in');
      await until('the library with the demo game', () => tile('demo').status === 'Not installed' &&
                                                          tile('empty').status === 'No builds yet');
      await painted();
      return { demo: tile('demo'), empty: tile('empty'), user: text('.user .who') };
    )JS"},
    {"03-game-page", R"JS(
      $('.tile[data-game="demo"]').click();
      await until('the demo game page', () => $('[data-view="game"][data-game="demo"] .actionbar[data-action="install"]'));
      await painted();
      return { heading: text('[data-view="game"] h1'), action: buttonIn('.actionbar')?.textContent.trim(),
               beside: text('.actionbar .faint'), selected: text('.card.current .card-head') };
    )JS"},
    {"04-installed", R"JS(
      await press('.actionbar', 'Install');
      await until('the installed game', () => $('.actionbar[data-action="play"]') && tile('demo').status === 'Ready' &&
                                              text('[data-strip="notice"] .grow') === 'Up to date.', 120);
      await painted();
      return { action: buttonIn('.actionbar')?.textContent.trim(), beside: text('.actionbar .faint'),
               notice: text('[data-strip="notice"] .grow'), status: tile('demo').status,
               installed: text('[data-field="installed"]') };
    )JS"},
    {"05-launch-arguments", R"JS(
      await press('.tabs', 'Settings');
      await until('the settings tab', () => $('#args'));
      // With the install's notice still above the tabs and a variable added,
      // the main area scrolls just far enough to bring Save settings in, and
      // to its end for the row after it; there each is the topmost element at
      // its centre, and the row lies below Save settings.
      const rows = document.querySelectorAll('.envrow').length;
      await press('.body', '+ Add variable');
      await until('the added variable', () => document.querySelectorAll('.envrow').length === rows + 1);
      const main = $('main');
      const box = (label) => buttonIn('.body', label).getBoundingClientRect();
      const below = () => box('Save settings').bottom <= box('Verify files').top;
      const topmost = (label) => {
        const b = box(label);
        return b.top >= 0 && b.bottom <= innerHeight &&
               document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2) === buttonIn('.body', label);
      };
      const notice = text('[data-strip="notice"] .grow') !== null;
      const outside = box('Save settings').bottom - innerHeight;
      if (outside > 0) main.scrollTop += Math.ceil(outside) + 1;
      await painted();
      const saveReachable = notice && topmost('Save settings') && below();
      main.scrollTop = main.scrollHeight;
      await painted();
      const rowReachable = notice && ['Verify files', 'Repair', 'Uninstall…'].every(topmost) && below();
      main.scrollTop = 0;
      fill('#args', '--run');
      await press('.body', 'Save settings');
      await until('the saved settings', () => text('.saved') === 'Saved');
      await painted();
      return { saved: text('.saved'), args: $('#args').value, error: text('[data-strip="error"]'), saveReachable,
               rowReachable };
    )JS"},
    {"06-playing", R"JS(
      await press('.tabs', 'Overview');
      await press('.actionbar', 'Play');
      await until('the running game', () => $('.actionbar[data-action="playing"]') && tile('demo').status === 'Playing');
      await painted();
      const playing = buttonIn('.actionbar', 'Playing');
      return { playing: playing?.disabled === true, forceQuit: buttonIn('.actionbar', 'Force quit') !== undefined,
               status: tile('demo').status };
    )JS"},
    {"07-session-ended", R"JS(
      await press('.actionbar', 'Force quit');
      await until('the ended game', () => $('.actionbar[data-action="play"]') && tile('demo').status === 'Ready' &&
                                          text('[data-strip="notice"] .grow') !== null);
      await painted();
      return { action: buttonIn('.actionbar')?.textContent.trim(), status: tile('demo').status,
               notice: text('[data-strip="notice"] .grow'), facts: text('.facts') };
    )JS"},
};

// Runs the steps from a thread of its own once the page has loaded, each as
// a script in the page followed by a picture of the window; then closes it.
class JourneyBridge final : public ShellBridge {
 public:
  JourneyBridge(Dispatcher& dispatcher, const AssetTable& assets, fs::path pictures)
      : ShellBridge(dispatcher, assets), pictures_(std::move(pictures)) {}
  ~JourneyBridge() override {
    if (driver_.joinable()) driver_.join();
  }

  std::vector<Value> seen;  // what each step returned, in order
  std::string failure;      // the first step that failed, and why

  void page_loaded() override {
    if (++loads_ > 1) return;  // the page never navigates; a second load fails the steps that follow
    driver_ = std::thread([this] { drive(); });
  }

  void finish() {
    if (driver_.joinable()) driver_.join();
  }

 private:
  void drive() {
    for (const Step& step : kSteps) {
      auto result = in_page(std::string(kPrelude) + step.script);
      if (!result) {
        failure = step.name + ": " + result.error();
        break;
      }
      seen.push_back(Value::parse(*result, nullptr, false));
      if (!picture(pictures_ / (step.name + ".png"))) {
        failure = step.name + ": no picture of the window";
        break;
      }
    }
    channel()->request_exit(0);
  }

  std::expected<std::string, std::string> in_page(std::string script) {
    auto done = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
    auto answer = done->get_future();
    channel()->evaluate(std::move(script), [done](std::expected<std::string, std::string> r) {
      done->set_value(std::move(r));
    });
    // Far past every wait inside the step: only a page that stopped answering gets here.
    if (answer.wait_for(std::chrono::seconds(240)) != std::future_status::ready)
      return std::unexpected(std::string("the page did not answer"));
    return answer.get();
  }

  bool picture(const fs::path& file) {
    auto done = std::make_shared<std::promise<bool>>();
    auto answer = done->get_future();
    channel()->snapshot(file.string(), [done](bool ok) { done->set_value(ok); });
    return answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready && answer.get();
  }

  fs::path pictures_;
  int loads_ = 0;
  std::thread driver_;
};

// A member of what a step saw, null when it is missing.
Value at(const Value& value, std::initializer_list<const char*> path) {
  const Value* v = &value;
  for (const char* key : path) {
    if (!v->is_object() || !v->contains(key)) return nullptr;
    v = &(*v)[key];
  }
  return *v;
}

std::string text_at(const Value& value, std::initializer_list<const char*> path) {
  Value v = at(value, path);
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// The request log's targets of one method, in order.
std::vector<std::string> targets(const nlohmann::json& log, const std::string& method) {
  std::vector<std::string> out;
  for (const auto& entry : log)
    if (entry.value("method", "") == method) out.push_back(entry.value("target", ""));
  return out;
}

bool any_matches(const std::vector<std::string>& items, const std::string& prefix, const std::string& suffix) {
  for (const auto& item : items)
    if (item.starts_with(prefix) && item.ends_with(suffix)) return true;
  return false;
}

TEST(WindowJourney, SignsInInstallsAndPlaysTheDemoGameThroughThePage) {
  kel::test::Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  auto server = dt::DevServerProcess::start();
  ASSERT_TRUE(server) << server.error();
  kel::test_support::TempDir temp;
  kel::test::enter_private_desktop(x.display(), temp.path());
  const fs::path pictures = fs::path(KEL_TEST_OUTPUT_DIR) / "window-e2e";
  fs::remove_all(pictures);
  fs::create_directories(pictures);

  auto module = kel::test::load_webview_module(KEL_WEBVIEW_MODULE);
  ASSERT_TRUE(module.has_value()) << module.error();
  ASSERT_TRUE(module->webview->runtime_version().has_value());
  auto app = build_app(server->base_url());
  ASSERT_TRUE(app.has_value()) << app.error();
  AsyncRuntime runtime(kRuntimeWorkers);
  Dispatcher dispatcher(**app, runtime);
  register_commands(dispatcher);
  auto context = build_app_context(AssetTable::embedded());
  ASSERT_TRUE(context.has_value()) << context.error();
  JourneyBridge bridge(dispatcher, *context->assets, pictures);
  (*app)->attach_shell(&bridge);

  auto ran = module->webview->run(context->window, bridge);
  bridge.finish();
  (*app)->attach_shell(nullptr);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(*ran, 0);
  EXPECT_EQ(bridge.failure, "");
  for (std::size_t i = 0; i < bridge.seen.size(); ++i)
    EXPECT_TRUE(fs::exists(pictures / (kSteps[i].name + ".png"))) << kSteps[i].name;

  const auto& seen = bridge.seen;
  ASSERT_EQ(seen.size(), kSteps.size()) << "stopped at " << bridge.failure;
  // The sign-in card.
  EXPECT_EQ(at(seen[0], {"heading"}), "Vorn Game Launcher");
  EXPECT_EQ(at(seen[0], {"tagline"}), "Prototype builds for testers");
  EXPECT_EQ(at(seen[0], {"version"}), "0.1.0");
  // The library of the signed-in tester.
  EXPECT_EQ(at(seen[1], {"demo", "title"}), "Demo Game");
  EXPECT_EQ(at(seen[1], {"empty", "title"}), "Second Game");
  EXPECT_NE(text_at(seen[1], {"user"}).find("@tester"), std::string::npos) << at(seen[1], {"user"});
  // The game page before the install: the stable channel's build and its size.
  EXPECT_EQ(at(seen[2], {"heading"}), "Demo Game");
  EXPECT_EQ(at(seen[2], {"action"}), "Install");
  EXPECT_TRUE(text_at(seen[2], {"beside"}).ends_with(" · stable")) << at(seen[2], {"beside"});
  EXPECT_EQ(at(seen[2], {"selected"}), "stable selected");
  // Installed.
  EXPECT_EQ(at(seen[3], {"action"}), "Play");
  EXPECT_EQ(at(seen[3], {"beside"}), "1.0.0 · stable");
  EXPECT_EQ(at(seen[3], {"notice"}), "Up to date.");
  const std::string install_dir = (temp / "data" / "kel" / "games" / "demo").string();
  EXPECT_TRUE(text_at(seen[3], {"installed"}).starts_with("Installed 1.0.0 (")) << at(seen[3], {"installed"});
  EXPECT_TRUE(text_at(seen[3], {"installed"}).ends_with(") in " + install_dir)) << at(seen[3], {"installed"});
  // Launch arguments saved.
  EXPECT_EQ(at(seen[4], {"saved"}), "Saved");
  EXPECT_EQ(at(seen[4], {"error"}), nullptr);
  EXPECT_EQ(at(seen[4], {"saveReachable"}), true) << "Save settings is covered or out of reach";
  EXPECT_EQ(at(seen[4], {"rowReachable"}), true) << "verify, repair and uninstall are covered or out of reach";
  // Playing, then the forced end: the watcher reports code 1 for a game it ended.
  EXPECT_EQ(at(seen[5], {"playing"}), true);
  EXPECT_EQ(at(seen[5], {"forceQuit"}), true);
  EXPECT_EQ(at(seen[6], {"action"}), "Play");
  EXPECT_EQ(at(seen[6], {"notice"}), "The game exited with code 1.");
  EXPECT_NE(text_at(seen[6], {"facts"}).find("· last played just now"), std::string::npos) << at(seen[6], {"facts"});

  // What the steps did outside the page: the sign-in kept in the private
  // folders, the installed program, the game's own log, and the play
  // session opened and ended on the server.
  EXPECT_TRUE(fs::exists(temp / "config" / "kel" / "session.json"));
  EXPECT_TRUE(fs::exists(fs::path(install_dir) / "bin" / "kel-demo-game"));
  const std::string game_log = kel::test_support::read_file(temp / "data" / "kel" / "logs" / "demo.log");
  EXPECT_NE(game_log.find("kel-demo-game 1.0.0"), std::string::npos) << game_log;
  EXPECT_NE(game_log.find("arg 1: --run"), std::string::npos) << game_log;
  auto log = server->request_log();
  ASSERT_TRUE(log) << log.error();
  auto posted = targets(*log, "POST");
  EXPECT_TRUE(any_matches(posted, "/api/v1/auth/login", "")) << log->dump();
  EXPECT_TRUE(any_matches(posted, "/api/v1/releases/1/platforms/linux-x64/plan", "")) << log->dump();
  EXPECT_TRUE(any_matches(posted, "/api/v1/games/demo/sessions", "")) << log->dump();
  EXPECT_TRUE(any_matches(posted, "/api/v1/sessions/", "/end")) << log->dump();
}

}  // namespace
