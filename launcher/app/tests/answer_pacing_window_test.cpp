// Answers that carry a data URL, in a real WebKitGTK window under a private
// Xvfb display: the page puts such a URL into an image, and the window keeps
// an answer's hold (which stands for a slot of the program's media calls)
// while too many of the URLs it handed on have not been loaded yet; it lets
// go as the page loads them, when the page loads none of them for a while,
// and when the page loads anew. Every answer still reaches the page, and
// every image shows.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "kel/json/reader.hpp"
#include "kel/launcher/webview_module.hpp"
#include "kel/testing/temp_dir.hpp"
#include "state/base64.hpp"
#include "support/private_desktop.hpp"
#include "support/processes.hpp"

using namespace kel::launcher;
using kel::json::Value;

namespace {

// Each answer's data URL is about 2 MiB: a dozen of them is more than the
// window lets the page have unloaded at once.
constexpr std::size_t kIconBytes = 1536 * 1024;

// What every step's script starts with: asking the window's host, and waiting.
constexpr const char* kPrelude = R"JS(
  const ask = (text) => window.webkit.messageHandlers.kel.postMessage(text);
  const held = async () => Number(await ask('held'));
  const until = async (what, check, seconds = 60) => {
    const end = Date.now() + seconds * 1000;
    for (;;) {
      const value = await check();
      if (value) return value;
      if (Date.now() > end) throw new Error('waited ' + seconds + ' s for ' + what);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  };
  // Asks for `count` icons at once, as the achievements tab does; their data URLs.
  const icons = async (count, from) => {
    const asked = [];
    for (let i = 0; i < count; i++) asked.push(ask('icon ' + (from + i)).then((reply) => JSON.parse(reply).value));
    return Promise.all(asked);
  };
  // Shows each as an image; the number that loaded and show a picture.
  const show = async (urls) => {
    const shown = await Promise.all(urls.map((url) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve(img.naturalWidth === 48);
      img.onerror = () => resolve(false);
      img.src = url;
      document.body.append(img);
    })));
    return shown.filter(Boolean).length;
  };
)JS";

// An SVG picture of 48 x 48, padded to `bytes` with a comment, and its data URL answer.
std::string icon_answer(int n) {
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"48\" height=\"48\"><rect width=\"48\" "
                    "height=\"48\" fill=\"hsl(" + std::to_string(n * 37 % 360) + ",70%,50%)\"/><!--";
  svg.append(kIconBytes - svg.size() - 9, static_cast<char>('a' + n % 26));
  svg += "--></svg>";
  const std::string url = "data:image/svg+xml;base64," + encode_base64(svg);
  return R"({"ok":true,"value":")" + url + "\"}";
}

// Answers "icon N" with an icon's data URL and a hold of its own, "held"
// with how many of those holds the window still keeps; runs `script` once
// the page has loaded, then closes the window.
class PacingHost final : public ShellHost {
 public:
  // `reloads`: the script loads the page anew; the window closes once it has.
  explicit PacingHost(std::string script, bool reloads = false) : script_(std::move(script)), reloads_(reloads) {}
  ~PacingHost() override { finish(); }
  void finish() {
    if (driver_.joinable()) driver_.join();
  }

  std::atomic<int> holds{0};
  int loads = 0;
  int held_when_loaded_anew = -1;  // at the page's second load
  std::string result, error;

  void attached(std::shared_ptr<PageChannel> channel) override { channel_ = std::move(channel); }
  void detached() override {}
  void page_started() override {}
  void page_loaded() override {
    if (++loads == 2) {
      held_when_loaded_anew = holds;
      if (reloads_) channel_->request_exit(0);
    }
    if (loads > 1) return;
    driver_ = std::thread([this] {
      auto done = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
      auto answer = done->get_future();
      channel_->evaluate(std::string(kPrelude) + script_,
                         [done](std::expected<std::string, std::string> r) { done->set_value(std::move(r)); });
      if (answer.wait_for(std::chrono::seconds(240)) != std::future_status::ready) {
        error = "the page did not answer";
      } else if (auto r = answer.get(); r) {
        result = *r;
      } else {
        error = r.error();
      }
      if (!reloads_ || !error.empty()) channel_->request_exit(0);
    });
  }
  void message(std::string text, std::unique_ptr<Reply> reply) override {
    if (text == "held") return reply->send(std::to_string(holds.load()), nullptr);
    if (text.starts_with("icon ")) {
      ++holds;
      auto hold = std::shared_ptr<const void>(new int(0), [this](const int* p) {
        delete p;
        --holds;
      });
      return reply->send(icon_answer(std::stoi(text.substr(5))), std::move(hold));
    }
    reply->send(R"({"ok":false,"error":"unknown"})", nullptr);
  }
  SchemeResponse serve(std::string_view) override {
    return {200, "text/html", {}, "<!doctype html><title>pacing</title><body></body>"};
  }

 private:
  std::string script_;
  bool reloads_;
  std::shared_ptr<PageChannel> channel_;
  std::thread driver_;
};

WindowSpec pacing_window() {
  WindowSpec spec;
  spec.label = "main";
  spec.title = "Pacing";
  spec.width = 800;
  spec.height = 600;
  spec.scheme = "kel";
  spec.origin = "kel://app";
  spec.page = "/index.html";
  return spec;
}

// Runs `script` in the window's page; what it returned, as JSON.
Value run_page(PacingHost& host) {
  kel::test::Xvfb x;
  if (!x.ok()) return Value("Xvfb did not start");
  kel::test_support::TempDir temp;
  kel::test::enter_private_desktop(x.display(), temp.path());
  auto module = kel::test::load_webview_module(KEL_WEBVIEW_MODULE);
  if (!module) return Value(module.error());
  const WindowSpec spec = pacing_window();
  auto ran = module->webview->run(spec, host);
  host.finish();
  if (!ran) return Value(ran.error());
  return Value::parse(host.result, nullptr, false);
}

TEST(AnswerPacingWindow, HoldsAnswersWhoseDataUrlsThePageHasNotLoadedAndLetsGoAsItLoadsThem) {
  PacingHost host(R"JS(
    const urls = await icons(12, 0);
    const heldBefore = await held();
    const shown = await show(urls);
    const heldAfter = await until('every hold let go', async () => (await held()) === 0 ? 'none' : null);
    return { heldBefore, shown, heldAfter, answered: urls.filter((u) => u.startsWith('data:image/svg+xml;base64,')).length };
  )JS");
  Value result = run_page(host);
  ASSERT_TRUE(result.is_object()) << result.dump() << " " << host.error;
  EXPECT_EQ(result["answered"], 12);
  // Some fit what the page may have unloaded, and go at once; the rest wait.
  EXPECT_GT(result["heldBefore"].get<int>(), 0) << "answers were let go before the page loaded their URLs";
  EXPECT_LT(result["heldBefore"].get<int>(), 12);
  EXPECT_EQ(result["shown"], 12);
  EXPECT_EQ(result["heldAfter"], "none");
  EXPECT_EQ(host.holds, 0);
}

TEST(AnswerPacingWindow, AnswersThePageDoesNotLoadAreLetGoAndLaterOnesGoOnUntilItLoadsAgain) {
  PacingHost host(R"JS(
    // The view that asked is gone: nothing loads these.
    await icons(12, 0);
    const first = await held();
    await until('the unloaded answers let go', async () => (await held()) === 0);
    // Further answers are not held while the page loads none of them.
    const unloaded = await icons(12, 12);
    const meanwhile = await held();
    // Once it loads a data URL again, answers are paced again.
    const one = await show(unloaded.slice(0, 1));
    const again = await icons(12, 24);
    const paced = await held();
    const shown = await show(again);
    await until('every hold let go', async () => (await held()) === 0);
    return { first, meanwhile, one, paced, shown };
  )JS");
  Value result = run_page(host);
  ASSERT_TRUE(result.is_object()) << result.dump() << " " << host.error;
  EXPECT_GT(result["first"].get<int>(), 0);
  EXPECT_EQ(result["meanwhile"], 0);
  EXPECT_EQ(result["one"], 1);
  EXPECT_GT(result["paced"].get<int>(), 0);
  EXPECT_EQ(result["shown"], 12);
  EXPECT_EQ(host.holds, 0);
}

TEST(AnswerPacingWindow, APageLoadedAnewLetsGoOfWhatItsAnswersHeld) {
  PacingHost host(R"JS(
    await icons(12, 0);
    const before = await held();
    setTimeout(() => location.reload(), 0);
    return { before };
  )JS", true);
  Value result = run_page(host);
  ASSERT_TRUE(result.is_object()) << result.dump() << " " << host.error;
  EXPECT_GT(result["before"].get<int>(), 0);
  ASSERT_EQ(host.loads, 2) << host.error;
  EXPECT_EQ(host.held_when_loaded_anew, 0);
}

}  // namespace
