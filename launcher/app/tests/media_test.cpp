// The media command against a loopback server: answers are kept within a
// bound of bytes, least recently used out first, a page full of icons
// leaves the server calls of other commands free to run, and answers that
// the page has not yet been handed hold back the fetches of the icons after
// them.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kel/api/http_agent.hpp"
#include "commands/media_fetches.hpp"
#include "kel/launcher/media_cache.hpp"
#include "kel/testing/eventually.hpp"
#include "kel/testing/http_fixture.hpp"
#include "shell/asset_table.hpp"
#include "shell/shell_bridge.hpp"
#include "support/command_harness.hpp"

using namespace kel::launcher;
using kel::test::CommandHarness;
using kel::test::FixtureConnection;
using kel::test::FixtureRequest;
using kel::test::HttpFixture;

namespace {

constexpr auto kHangGuard = std::chrono::seconds(120);

TEST(MediaCache, KeepsWithinItsBytesDroppingTheLeastRecentlyUsedFirst) {
  MediaCache cache(30);  // each entry below: a one-letter key and a nine-byte URL
  cache.store("a", "data:,aaa");
  cache.store("b", "data:,bbb");
  cache.store("c", "data:,ccc");
  EXPECT_EQ(cache.bytes(), 30u);
  EXPECT_EQ(cache.find("a"), "data:,aaa");  // now the most recently used
  cache.store("d", "data:,ddd");
  EXPECT_EQ(cache.find("b"), std::nullopt) << "the least recently used went first";
  EXPECT_EQ(cache.find("c"), "data:,ccc");
  EXPECT_EQ(cache.find("a"), "data:,aaa");
  EXPECT_EQ(cache.find("d"), "data:,ddd");
  EXPECT_EQ(cache.bytes(), 30u);

  // A second answer replaces the first and counts instead of it.
  cache.store("a", "data:,A");
  EXPECT_EQ(cache.find("a"), "data:,A");
  EXPECT_EQ(cache.bytes(), 28u);
  // Room for a larger one is made from the least recently used: "c", then "d".
  cache.store("e", "data:,eeeeeeeeeeeeeee");
  EXPECT_EQ(cache.find("c"), std::nullopt);
  EXPECT_EQ(cache.find("d"), std::nullopt);
  EXPECT_EQ(cache.find("a"), "data:,A");
  EXPECT_EQ(cache.bytes(), 30u);

  // An answer larger than the whole bound is not kept and takes nothing out,
  // but no longer leaves the earlier answer of its key in place.
  cache.store("a", std::string(40, 'x'));
  EXPECT_EQ(cache.find("a"), std::nullopt);
  EXPECT_EQ(cache.find("e"), "data:,eeeeeeeeeeeeeee");
  EXPECT_EQ(cache.bytes(), 22u);
  EXPECT_FALSE(cache.empty());
  EXPECT_TRUE(MediaCache().empty());
}

// A server whose media answers can be held back until the test lets them go.
struct MediaServer {
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;
  int media_waiting = 0;
  int most_media_at_once = 0;
  std::map<std::string, int> media_requests;  // by path
  HttpFixture http{[this](const FixtureRequest& request, FixtureConnection& connection) {
    if (!request.target.starts_with("/api/v1/media/")) {
      connection.respond(200, R"({"games":[]})", {"Content-Type: application/json"});
      return;
    }
    {
      std::unique_lock lock(mutex);
      ++media_requests[request.target];
      most_media_at_once = std::max(most_media_at_once, ++media_waiting);
      changed.notify_all();
      changed.wait(lock, [this] { return !hold; });
      --media_waiting;
    }
    connection.respond(200, std::string(300, 'x'), {"Content-Type: image/png"});
  }};

  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    changed.notify_all();
  }
};

std::string media_args(const std::string& sha) { return R"({"sha":")" + sha + R"("})"; }

TEST(MediaCommand, AnIconThatLeftTheCacheIsFetchedAgain) {
  MediaServer server;
  CommandHarness h(server.http.base_url());
  // Room for two of the server's answers (each about 420 bytes as a data URL).
  h.app.with_state([](AppState& s) { s.media_cache = MediaCache(1000); });
  std::string url = "ok:\"data:image/png;base64,";
  for (int i = 0; i < 100; ++i) url += "eHh4";  // "xxx"
  url += "\"";
  for (const char* sha : {"a", "b", "a", "c", "a", "b"}) EXPECT_EQ(h.call("media", media_args(sha)), url) << sha;
  EXPECT_EQ(server.media_requests, (std::map<std::string, int>{
                                       {"/api/v1/media/a", 1}, {"/api/v1/media/b", 2}, {"/api/v1/media/c", 1}}))
      << "\"a\" stayed as the most recently used, \"b\" left for \"c\" and was fetched again";
}

TEST(MediaCommand, IconsWaitingForTheServerHoldUpNoOtherCommand) {
  MediaServer server;
  server.hold = true;
  CommandHarness h(server.http.base_url());
  // Let the held answers go however the test ends, before the harness waits for its commands.
  struct Release {
    MediaServer& server;
    ~Release() { server.release(); }
  } release{server};

  // More icons than the blocking pool has threads, as a page of achievements asks.
  std::vector<std::future<std::string>> icons;
  for (int i = 0; i < 100; ++i) {
    auto answer = std::make_shared<kel::test::FutureAnswer>();
    icons.push_back(answer->future());
    ASSERT_TRUE(h.dispatcher.dispatch_command("media", kel::json::Value::parse(media_args("icon" + std::to_string(i))),
                                              answer));
  }
  {
    std::unique_lock lock(server.mutex);
    ASSERT_TRUE(server.changed.wait_for(lock, kHangGuard, [&] {
      return server.media_waiting == static_cast<int>(AsyncRuntime::kMediaThreads);
    }));
  }

  auto library = std::make_shared<kel::test::FutureAnswer>();
  auto listed = library->future();
  ASSERT_TRUE(h.dispatcher.dispatch_command("library", kel::json::Value::object(), library));
  ASSERT_EQ(listed.wait_for(kHangGuard), std::future_status::ready) << "library waited behind the icons";
  EXPECT_EQ(listed.get(), "ok:[]");
  {
    std::lock_guard lock(server.mutex);
    EXPECT_EQ(server.media_waiting, static_cast<int>(AsyncRuntime::kMediaThreads)) << "the icons were still held";
  }

  server.release();
  for (auto& icon : icons) {
    ASSERT_EQ(icon.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_TRUE(icon.get().starts_with("ok:\"data:image/png;base64,"));
  }
  std::lock_guard lock(server.mutex);
  EXPECT_EQ(server.most_media_at_once, static_cast<int>(AsyncRuntime::kMediaThreads));
  EXPECT_EQ(server.media_requests.size(), 100u);
}

// Dispatches a media call; its answer comes to the future.
std::future<std::string> ask(CommandHarness& h, const std::string& sha) {
  auto answer = std::make_shared<kel::test::FutureAnswer>();
  auto future = answer->future();
  EXPECT_TRUE(h.dispatcher.dispatch_command("media", kel::json::Value::parse(media_args(sha)), answer));
  return future;
}

bool wait_for_held(MediaServer& server, int n) {
  std::unique_lock lock(server.mutex);
  return server.changed.wait_for(lock, kHangGuard, [&] { return server.media_waiting == n; });
}

TEST(MediaCommand, ACachedIconIsAnsweredWhileEverySlotWaitsForTheServer) {
  MediaServer server;
  CommandHarness h(server.http.base_url());
  struct Release {
    MediaServer& server;
    ~Release() { server.release(); }
  } release{server};
  const std::string url = h.call("media", media_args("kept"));
  ASSERT_TRUE(url.starts_with("ok:\"data:image/png;base64,")) << url;
  {
    std::lock_guard lock(server.mutex);
    server.hold = true;
  }
  std::vector<std::future<std::string>> held;
  for (std::size_t i = 0; i < AsyncRuntime::kMediaThreads; ++i) held.push_back(ask(h, "held" + std::to_string(i)));
  ASSERT_TRUE(wait_for_held(server, static_cast<int>(AsyncRuntime::kMediaThreads)));

  auto again = ask(h, "kept");
  // Well inside the server calls' own 60 s for an answer, which would free
  // the slots.
  ASSERT_EQ(again.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the cached icon waited behind the fetches";
  EXPECT_EQ(again.get(), url);
  server.release();
  for (auto& icon : held) ASSERT_EQ(icon.wait_for(kHangGuard), std::future_status::ready);
  std::lock_guard lock(server.mutex);
  EXPECT_EQ(server.media_requests["/api/v1/media/kept"], 1);
}

// Callers of a hash whose fetch is under way get its answer: one request,
// however many ask, and the other icons still get their slots.
TEST(MediaCommand, CallersOfOneHashShareItsFetch) {
  MediaServer server;
  server.hold = true;
  CommandHarness h(server.http.base_url());
  struct Release {
    MediaServer& server;
    ~Release() { server.release(); }
  } release{server};
  std::vector<std::future<std::string>> same, others;
  for (int i = 0; i < 100; ++i) same.push_back(ask(h, "same"));
  for (std::size_t i = 1; i < AsyncRuntime::kMediaThreads; ++i) others.push_back(ask(h, "other" + std::to_string(i)));
  // Every slot is taken: by the one fetch of "same" and the others.
  ASSERT_TRUE(wait_for_held(server, static_cast<int>(AsyncRuntime::kMediaThreads)));
  {
    std::lock_guard lock(server.mutex);
    EXPECT_EQ(server.media_requests["/api/v1/media/same"], 1);
  }
  server.release();
  std::string first;
  for (auto& icon : same) {
    ASSERT_EQ(icon.wait_for(kHangGuard), std::future_status::ready);
    std::string text = icon.get();
    EXPECT_TRUE(text.starts_with("ok:\"data:image/png;base64,")) << text.substr(0, 80);
    if (first.empty()) first = text;
    EXPECT_EQ(text, first);
  }
  for (auto& icon : others) ASSERT_EQ(icon.wait_for(kHangGuard), std::future_status::ready);
  std::lock_guard lock(server.mutex);
  EXPECT_EQ(server.media_requests["/api/v1/media/same"], 1);
  EXPECT_EQ(server.media_requests.size(), AsyncRuntime::kMediaThreads);
}

// A failed fetch answers each of its callers with its error, and the next
// call asks the server again.
TEST(MediaCommand, EveryCallerOfAFailedFetchGetsItsError) {
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = true;
  int requests = 0;
  HttpFixture http([&](const FixtureRequest&, FixtureConnection& connection) {
    {
      std::unique_lock lock(mutex);
      ++requests;
      changed.notify_all();
      changed.wait(lock, [&] { return !hold; });
    }
    connection.respond(404, "gone");
  });
  CommandHarness h(http.base_url());
  auto let_go = [&] {
    std::lock_guard lock(mutex);
    hold = false;
    changed.notify_all();
  };
  struct Release {
    std::function<void()> let_go;
    ~Release() { let_go(); }
  } release{let_go};
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 10; ++i) calls.push_back(ask(h, "missing"));
  // Every call has joined the fetch that the server holds.
  ASSERT_TRUE(kel::test_support::eventually([&] {
    return h.app.with_state([](AppState& s) { return media_fetches(s).calls("missing"); }) == 10;
  }));
  let_go();
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(call.get(), R"(err:{"code":"","message":"server answered 404"})");
  }
  EXPECT_EQ(h.call("media", media_args("missing")), R"(err:{"code":"","message":"server answered 404"})");
  std::lock_guard lock(mutex);
  EXPECT_EQ(requests, 2);
}

// Icons whose server trickles end with the network error once they fall
// below the lowest rate, and the icons after them arrive meanwhile.
TEST(MediaCommand, IconsBehindTricklingFetchesArriveAndTheTricklesEnd) {
  auto give_up = std::make_shared<std::atomic<bool>>(false);
  HttpFixture http([give_up](const FixtureRequest& request, FixtureConnection& connection) {
    if (request.target.starts_with("/api/v1/media/slow")) {
      const std::size_t length = 8u << 20;
      connection.send(kel::test::status_line(200) + "Content-Type: image/png\r\nContent-Length: " +
                      std::to_string(length) + "\r\n\r\n");
      connection.trickle(std::string(length, 'x'), std::chrono::milliseconds(100), give_up.get());
      return;
    }
    connection.respond(200, std::string(300, 'x'), {"Content-Type: image/png"});
  });
  CommandHarness h(http.base_url());
  kel::http::Settings settings = kel::api_agent_settings();
  settings.lowest_body_rate = kel::http::LowestRate{1024, std::chrono::milliseconds(500)};
  h.app.with_state([&](AppState& s) {
    s.api = kel::new_api_client(http.base_url(), std::nullopt, kel::build_http_agent(settings));
  });
  struct GiveUp {
    std::shared_ptr<std::atomic<bool>> flag;
    ~GiveUp() { *flag = true; }
  } stop{give_up};

  std::vector<std::future<std::string>> slow, fast;
  for (std::size_t i = 0; i < AsyncRuntime::kMediaThreads; ++i) slow.push_back(ask(h, "slow" + std::to_string(i)));
  for (int i = 0; i < 10; ++i) fast.push_back(ask(h, "fast" + std::to_string(i)));
  for (auto& icon : fast) {
    ASSERT_EQ(icon.wait_for(kHangGuard), std::future_status::ready) << "an icon waited behind the trickles";
    EXPECT_TRUE(icon.get().starts_with("ok:\"data:image/png;base64,"));
  }
  for (auto& icon : slow) {
    ASSERT_EQ(icon.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(icon.get(), R"(err:{"code":"network","message":"cannot reach the server: the response body arrived )"
                          R"(slower than 1024 bytes a second over 500 ms"})");
  }
}

// The window as the bridge sees it: each reply keeps what came with it until
// the test hands it to the page, as the window's main loop keeps it until it
// has passed the reply on.
class SlowPage {
 public:
  std::unique_ptr<Reply> reply() { return std::make_unique<PageReply>(*this); }

  // Until `n` replies have come; false after the guard.
  bool wait_for_replies(std::size_t n) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, kHangGuard, [&] { return texts_.size() >= n; });
  }
  // Hands the oldest reply not yet handed to the page.
  void hand_one() {
    std::shared_ptr<const void> until_sent;
    {
      std::lock_guard lock(mutex_);
      ASSERT_FALSE(waiting_.empty());
      until_sent = std::move(waiting_.front());
      waiting_.pop_front();
      ++handed_;
    }
  }
  std::size_t handed() {
    std::lock_guard lock(mutex_);
    return handed_;
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  class PageReply final : public Reply {
   public:
    explicit PageReply(SlowPage& page) : page_(page) {}
    void send(std::string text, std::shared_ptr<const void> until_sent) override {
      std::lock_guard lock(page_.mutex_);
      page_.texts_.push_back(std::move(text));
      page_.waiting_.push_back(std::move(until_sent));
      page_.arrived_.notify_all();
    }

   private:
    SlowPage& page_;
  };

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> texts_;
  std::deque<std::shared_ptr<const void>> waiting_;
  std::size_t handed_ = 0;
};

// Serves icons of 256 KiB, and keeps how far the fetches ran ahead of what
// the page had been handed.
struct LargeIconServer {
  explicit LargeIconServer(SlowPage& reader) : page(reader) {}
  SlowPage& page;
  std::mutex mutex;
  std::size_t fetched = 0;
  std::size_t most_ahead = 0;  // fetches begun, less the answers handed to the page
  HttpFixture http{[this](const FixtureRequest& request, FixtureConnection& connection) {
    if (!request.target.starts_with("/api/v1/media/")) {
      connection.respond(200, R"({"games":[]})", {"Content-Type: application/json"});
      return;
    }
    {
      std::lock_guard lock(mutex);
      ++fetched;
      most_ahead = std::max(most_ahead, fetched - page.handed());
    }
    connection.respond(200, std::string(256 * 1024, 'x'), {"Content-Type: image/png"});
  }};
  std::size_t fetches() {
    std::lock_guard lock(mutex);
    return fetched;
  }
};

TEST(MediaCommand, AnswersNotYetHandedToThePageHoldBackTheFetchesAndEachComesInTheEnd) {
  SlowPage page;
  LargeIconServer server(page);
  CommandHarness h(server.http.base_url());
  ShellBridge bridge(h.dispatcher, AssetTable::embedded());
  constexpr std::size_t kIcons = 30;
  const std::size_t slots = AsyncRuntime::kMediaThreads;
  for (std::size_t i = 0; i < kIcons; ++i)
    bridge.message(R"({"cmd":"media","args":{"sha":"icon)" + std::to_string(i) + R"("}})", page.reply());

  ASSERT_TRUE(page.wait_for_replies(slots));
  // Another command is answered meanwhile.
  EXPECT_EQ(h.call("library"), "ok:[]");
  EXPECT_EQ(server.fetches(), slots) << "icons were fetched while their answers could only have waited";

  // The page takes its answers one at a time; each lets one more fetch begin.
  while (page.handed() < kIcons) {
    ASSERT_TRUE(page.wait_for_replies(page.handed() + 1)) << page.handed() << " answers came";
    page.hand_one();
  }
  const std::string url = R"({"ok":true,"value":"data:image/png;base64,eHh4)";
  for (const std::string& text : page.texts()) EXPECT_TRUE(text.starts_with(url)) << text.substr(0, 80);
  EXPECT_EQ(server.fetches(), kIcons);
  std::lock_guard lock(server.mutex);
  EXPECT_LE(server.most_ahead, slots);
}

// A page that takes each reply as it comes.
class PromptPage {
 public:
  std::unique_ptr<Reply> reply() { return std::make_unique<PageReply>(*this); }
  bool wait_for_replies(std::size_t n) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, kHangGuard, [&] { return texts_.size() >= n; });
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  class PageReply final : public Reply {
   public:
    explicit PageReply(PromptPage& page) : page_(page) {}
    void send(std::string text, std::shared_ptr<const void>) override {
      std::lock_guard lock(page_.mutex_);
      page_.texts_.push_back(std::move(text));
      page_.arrived_.notify_all();
    }

   private:
    PromptPage& page_;
  };

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> texts_;
};

// After the page is loaded anew (its web process died), the calls of the
// page before are answered without a fetch, and the new page's icons do not
// wait behind them.
TEST(MediaCommand, TheCallsOfAPageLoadedAnewAreDroppedBeforeTheyFetch) {
  MediaServer server;
  server.hold = true;
  CommandHarness h(server.http.base_url());
  struct Release {
    MediaServer& server;
    ~Release() { server.release(); }
  } release{server};
  ShellBridge bridge(h.dispatcher, AssetTable::embedded());
  const auto ask_page = [&](PromptPage& page, const std::string& sha) {
    bridge.message(R"({"cmd":"media","args":{"sha":")" + sha + R"("}})", page.reply());
  };
  constexpr std::size_t kOld = 100, kNew = 10;
  const std::size_t slots = AsyncRuntime::kMediaThreads;
  PromptPage old_page, new_page;
  bridge.page_started();
  for (std::size_t i = 0; i < kOld; ++i) ask_page(old_page, "old" + std::to_string(i));
  ASSERT_TRUE(wait_for_held(server, static_cast<int>(slots)));

  bridge.page_started();  // the web process died and the page loads again
  for (std::size_t i = 0; i < kNew; ++i) ask_page(new_page, "new" + std::to_string(i));
  server.release();
  // The old page's calls in line end without a fetch, each with an answer.
  ASSERT_TRUE(old_page.wait_for_replies(kOld));
  ASSERT_TRUE(new_page.wait_for_replies(kNew));
  for (const std::string& text : old_page.texts())
    EXPECT_TRUE(text.starts_with(R"({"ok":false,"error":{"code":"cancelled")")) << text.substr(0, 80);
  for (const std::string& text : new_page.texts())
    EXPECT_TRUE(text.starts_with(R"({"ok":true,"value":"data:image/png;base64,)")) << text.substr(0, 80);
  std::lock_guard lock(server.mutex);
  std::size_t old_fetches = 0, new_fetches = 0;
  for (const auto& [path, count] : server.media_requests)
    (path.find("/old") != std::string::npos ? old_fetches : new_fetches) += static_cast<std::size_t>(count);
  EXPECT_EQ(old_fetches, slots) << "only those under way when the page went were fetched";
  EXPECT_EQ(new_fetches, kNew);
}

}  // namespace
