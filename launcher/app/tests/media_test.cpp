// The media command against a loopback server: answers are kept within a
// bound of bytes, least recently used out first, a page full of icons
// leaves the server calls of other commands free to run, and answers that
// the page has not yet been handed hold back the fetches of the icons after
// them.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kel/launcher/media_cache.hpp"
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

}  // namespace
