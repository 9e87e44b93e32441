// A game's achievements with many large icons, in the real window against
// the devserver as a process on loopback: the real page asks for every icon
// at once through the media command, whose answers the window paces by the
// page's loads of their data URLs. Every icon still shows, the first time
// and when the tab is shown again.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "kel/devserver/testing/catalogue_writer.hpp"
#include "kel/devserver/testing/devserver_process.hpp"
#include "kel/launcher/startup.hpp"
#include "kel/testing/temp_dir.hpp"
#include "shell/app_context.hpp"
#include "shell/shell_bridge.hpp"
#include "support/private_desktop.hpp"
#include "support/processes.hpp"

namespace fs = std::filesystem;
namespace dt = kel::devserver::testing;
using namespace kel::launcher;
using kel::json::Value;

namespace {

// Icons of 1 MiB: their data URLs are several times what the window lets
// the page have unloaded at once.
constexpr int kIcons = 40;
constexpr std::size_t kIconBytes = 1024 * 1024;

// Runs as the body of an async function, and its returned object reaches the test as JSON text. An
// image that failed to load is also `complete`, so `shown` asks for a natural width too. `showAll`
// requires at least one card, because 0 shown of 0 cards would otherwise count as every icon.
// Waiting for the cards to vanish between the two passes keeps the second from counting the first
// one's images.
constexpr const char* kShowTwice = R"JS(
  const $ = (selector) => document.querySelector(selector);
  const until = async (what, check, seconds = 120) => {
    const end = Date.now() + seconds * 1000;
    for (;;) {
      const value = check();
      if (value) return value;
      if (Date.now() > end) throw new Error('waited ' + seconds + ' s for ' + what);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  };
  const tab = (label) => [...document.querySelectorAll('.tabs button')].find((b) => b.textContent.trim().startsWith(label));
  const shown = () => [...document.querySelectorAll('.ach .icon img')].filter((i) => i.complete && i.naturalWidth > 0).length;
  const cards = () => document.querySelectorAll('.ach').length;
  const showAll = async () => {
    tab('Achievements').click();
    await until('the achievements', () => cards() > 0);
    return until('every icon', () => (cards() > 0 && shown() === cards() ? shown() : 0));
  };
  (await until('the game in the library', () => $('.tile[data-game="icons"]'))).click();
  await until('its page', () => $('[data-view="game"][data-game="icons"]') && tab('Achievements'));
  const first = await showAll();
  tab('Overview').click();
  await until('the overview', () => !$('.ach'));
  const again = await showAll();
  return { first, again, cards: cards() };
)JS";

// Runs the script from a thread of its own once the page has loaded, then closes the window.
class IconsBridge final : public ShellBridge {
 public:
  using ShellBridge::ShellBridge;
  // The driver thread writes to this object's members, so it must have ended before they are
  // destroyed; destroying a thread that is still joinable would also terminate the program.
  ~IconsBridge() override { finish(); }

  // Written by the driver thread without a lock, so read them only after finish() has joined it.
  std::string result, error;

  void page_loaded() override {
    // A second load must not start another driver: assigning to a `std::thread` that is still
    // joinable terminates the program.
    if (++loads_ > 1) return;
    driver_ = std::thread([this] {
      // Shared with the callback, which may still come after the wait below has given up and this
      // scope is gone.
      auto done = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
      auto answer = done->get_future();
      channel()->evaluate(kShowTwice, [done](std::expected<std::string, std::string> r) {
        done->set_value(std::move(r));
      });
      if (answer.wait_for(std::chrono::seconds(400)) != std::future_status::ready) {
        error = "the page did not answer";
      } else if (auto r = answer.get(); r) {
        result = *r;
      } else {
        error = r.error();
      }
      // Reached after an answer, a script error and a timeout alike, so a failed script closes the
      // window too instead of leaving the test waiting in run().
      channel()->request_exit(0);
    });
  }

  void finish() {
    // Once joined, the thread is no longer joinable, so the destructor's second call does nothing.
    if (driver_.joinable()) driver_.join();
  }

 private:
  int loads_ = 0;
  std::thread driver_;
};

// The user's name and password are those that sign_in() sends, and the game's id is the one the
// page script looks for.
dt::CatalogueDesc icons_catalogue() {
  dt::CatalogueDesc desc;
  dt::UserDesc tester;
  tester.id = 1;
  tester.username = "tester";
  tester.password = "tester";
  tester.display_name = "Test Tester";
  desc.users.push_back(tester);
  dt::GameDesc game;
  game.id = "icons";
  game.title = "Icons";
  game.channels = {"stable"};
  for (int i = 0; i < kIcons; ++i) {
    const std::string file = "icon-" + std::to_string(i) + ".svg";
    // Hues step by 9 degrees, from 0 to 351 for the 40 icons, so no two files are alike even where
    // the padding letter repeats after 26. The padding sits in an XML comment, which adds bytes
    // without adding anything to draw.
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"48\" height=\"48\"><rect width=\"48\" "
                      "height=\"48\" fill=\"hsl(" + std::to_string(i * 9) + ",70%,50%)\"/><!--";
    // The 9 is the length of the closing `--></svg>`, which brings each file to exactly
    // kIconBytes.
    svg.append(kIconBytes - svg.size() - 9, static_cast<char>('a' + i % 26));
    svg += "--></svg>";
    desc.media.push_back({file, std::move(svg), false, std::nullopt});
    dt::AchievementDesc a;
    a.id = "a" + std::to_string(i);
    a.name = "Achievement " + std::to_string(i);
    a.icon = file;
    game.achievements.push_back(std::move(a));
  }
  desc.games.push_back(std::move(game));
  return desc;
}

// Signs the tester in as the page would, so that the window opens on the library.
std::string sign_in(App& app, AsyncRuntime& runtime) {
  Dispatcher dispatcher(app, runtime);
  register_commands(dispatcher);
  // Turns the command's outcome into one string: empty for success, whose payload is dropped, or
  // the error's JSON.
  struct Answer final : kel::launcher::Answer {
    std::promise<std::string> done;
    void resolve(std::string) override { done.set_value(""); }
    void reject(std::string json) override { done.set_value(json); }
  };
  auto answer = std::make_shared<Answer>();
  auto result = answer->done.get_future();
  dispatcher.dispatch_command("login", Value::parse(R"({"username":"tester","password":"tester"})"), answer);
  // Blocks until the command has answered, with no time limit. The sign-in outlives this
  // dispatcher because it is kept in the App, which the window's own dispatcher then uses.
  return result.get();
}

TEST(IconsWindow, EveryLargeIconShowsAsTheWindowPacesTheirAnswers) {
  kel::test::Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  kel::test_support::TempDir temp;
  // The catalogue has to be on disk before the server process starts with its path.
  ASSERT_TRUE(dt::write_catalogue(temp / "catalogue", icons_catalogue()).has_value());
  dt::DevServerOptions options;
  options.catalogue = temp / "catalogue";
  auto server = dt::DevServerProcess::start(options);
  ASSERT_TRUE(server) << server.error();
  kel::test::enter_private_desktop(x.display(), temp / "home");

  auto module = kel::test::load_webview_module(KEL_WEBVIEW_MODULE);
  ASSERT_TRUE(module.has_value()) << module.error();
  auto app = build_app(server->base_url());
  ASSERT_TRUE(app.has_value()) << app.error();
  AsyncRuntime runtime(kRuntimeWorkers);
  ASSERT_EQ(sign_in(**app, runtime), "");
  Dispatcher dispatcher(**app, runtime);
  register_commands(dispatcher);
  auto context = build_app_context(AssetTable::embedded());
  ASSERT_TRUE(context.has_value()) << context.error();
  IconsBridge bridge(dispatcher, *context->assets);
  (*app)->attach_shell(&bridge);

  auto ran = module->webview->run(context->window, bridge);
  // Joining here makes the driver's strings complete before they are read, and ends its use of the
  // bridge before the App lets go of it.
  bridge.finish();
  (*app)->attach_shell(nullptr);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(*ran, 0);
  ASSERT_EQ(bridge.error, "");
  // Parsing without exceptions gives a discarded value for bad text, so the next check fails and
  // prints what the page returned.
  Value result = Value::parse(bridge.result, nullptr, false);
  ASSERT_TRUE(result.is_object()) << bridge.result;
  // The script only compares icons with the cards present, so a page with 3 cards and 3 icons
  // would satisfy it; these counts require all 40.
  EXPECT_EQ(result["cards"], kIcons);
  EXPECT_EQ(result["first"], kIcons);
  EXPECT_EQ(result["again"], kIcons);
}

}  // namespace
