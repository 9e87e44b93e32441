#include "download.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "kel/install/install_error.hpp"
#include "kel/testing/connect_proxy.hpp"
#include "kel/testing/http_fixture.hpp"
#include "kel/testing/proxy_environment.hpp"
#include "kel/testing/tls_fixture.hpp"
#include "kel/testing/test_data.hpp"

namespace fs = std::filesystem;

namespace kel::install {
namespace {

using test::FixtureConnection;
using test::FixtureRequest;
using test::HttpFixture;
using test_support::noise;

// One answer per request, in order; the last one repeats.
using Step = std::function<void(const std::string& content, const FixtureRequest&, FixtureConnection&)>;

// 206 from the requested offset when asked for a range, else 200 with everything.
Step serve() {
  return [](const std::string& content, const FixtureRequest& req, FixtureConnection& conn) {
    auto range = req.header("Range");
    if (range && range->rfind("bytes=", 0) == 0) {
      std::size_t from = std::stoull(range->substr(6));
      conn.respond(206, content.substr(std::min(from, content.size())));
    } else {
      conn.respond(200, content);
    }
  };
}
Step serve_whole() {
  return [](const std::string& content, const FixtureRequest&, FixtureConnection& conn) { conn.respond(200, content); };
}
Step answer(int status) {
  return [status](const std::string&, const FixtureRequest&, FixtureConnection& conn) { conn.respond(status, "no"); };
}
Step serve_bytes(std::string body) {
  return [body](const std::string&, const FixtureRequest&, FixtureConnection& conn) { conn.respond(200, body); };
}
// Promises the whole object, sends `bytes` of it, then hangs up.
Step cut_after(std::size_t bytes) {
  return [bytes](const std::string& content, const FixtureRequest&, FixtureConnection& conn) {
    conn.send(test::status_line(200) + "Content-Length: " + std::to_string(content.size()) + "\r\n\r\n" +
              content.substr(0, bytes));
    conn.close();
  };
}
// Sends `bytes` of the body and then nothing until the client goes away.
Step stall_after(std::size_t bytes) {
  return [bytes](const std::string& content, const FixtureRequest&, FixtureConnection& conn) {
    conn.send(test::status_line(200) + "Content-Length: " + std::to_string(content.size()) + "\r\n\r\n" +
              content.substr(0, bytes));
    conn.stall();
  };
}

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kel-download-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    content_ = noise(200000, 7);
    digest_ = Sha256::of(content_);
    agent_ = download_agent();
    agent_->set_sleeper([this](std::chrono::milliseconds wait, const std::atomic<bool>&) {
      waits_.push_back(static_cast<long>(wait.count()));
    });
  }
  void TearDown() override { fs::remove_all(dir_); }

  void script(std::vector<Step> steps) {
    // The last server's handlers may still be sending to a client that has
    // gone; they read steps_, so end them before it is replaced.
    server_.reset();
    steps_ = std::move(steps);
    server_ = std::make_unique<HttpFixture>([this](const FixtureRequest& req, FixtureConnection& conn) {
      std::size_t index;
      {
        std::lock_guard lock(mutex_);
        index = std::min(served_++, steps_.size() - 1);
      }
      steps_[index](content_, req, conn);
    });
  }
  std::string url() const { return server_->base_url() + "/objects/x"; }
  fs::path target() const { return dir_ / "obj"; }

  std::expected<void, DownloadError> fetch(std::uint64_t size, const Sha256& digest, const std::string& address) {
    reports_.clear();
    return download_part(*agent_, address, target(), size, digest, cancel_,
                         [this](std::uint64_t n) { reports_.push_back(n); });
  }
  std::expected<void, DownloadError> fetch() { return fetch(content_.size(), digest_, url()); }

  std::string file_text() const {
    std::ifstream in(target(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void put(const std::string& text) const { std::ofstream(target(), std::ios::binary) << text; }
  std::vector<std::optional<std::string>> ranges() const {
    std::vector<std::optional<std::string>> out;
    for (const auto& r : server_->requests()) out.push_back(r.header("Range"));
    return out;
  }

  fs::path dir_;
  std::string content_;
  Sha256 digest_;
  std::shared_ptr<DownloadAgent> agent_;
  std::vector<long> waits_;
  std::vector<std::uint64_t> reports_;
  std::atomic<bool> cancel_{false};
  std::mutex mutex_;
  std::size_t served_ = 0;
  std::vector<Step> steps_;
  std::unique_ptr<HttpFixture> server_;
};

TEST_F(Download, FetchesWholeAndSendsNothingExtra) {
  script({serve()});
  ASSERT_TRUE(fetch().has_value());
  EXPECT_EQ(file_text(), content_);
  ASSERT_EQ(server_->requests().size(), 1u);
  const auto req = server_->requests()[0];
  EXPECT_FALSE(req.header("Range"));
  EXPECT_FALSE(req.header("User-Agent"));
  EXPECT_FALSE(req.header("Authorization"));
  EXPECT_EQ(req.target, "/objects/x");
  EXPECT_EQ(reports_.front(), 0u);
  EXPECT_EQ(reports_.back(), content_.size());
}

TEST_F(Download, ReusesOrReplacesWhatIsThere) {
  script({serve()});
  struct Case {
    const char* name;
    std::string present;
    std::size_t requests;                      // made by this case
    std::optional<std::string> range;          // of its first request
  };
  const Case cases[] = {
      {"finished and right", content_, 0, std::nullopt},
      {"full size, wrong bytes", noise(content_.size(), 9), 1, std::nullopt},
      {"longer than the object", content_ + "x", 1, std::nullopt},
      {"partial", content_.substr(0, 1000), 1, "bytes=1000-"},
  };
  std::size_t before = 0;
  for (const auto& c : cases) {
    put(c.present);
    auto r = fetch();
    ASSERT_TRUE(r.has_value()) << c.name << ": " << fmt_download_error(r.error());
    EXPECT_EQ(file_text(), content_) << c.name;
    auto seen = ranges();
    ASSERT_EQ(seen.size() - before, c.requests) << c.name;
    if (c.requests) {
      EXPECT_EQ(seen[before], c.range) << c.name;
    }
    before = seen.size();
  }
  // The reused file reports its full size once.
  put(content_);
  ASSERT_TRUE(fetch().has_value());
  EXPECT_EQ(reports_, std::vector<std::uint64_t>{content_.size()});
}

TEST_F(Download, AWholeAnswerToARangeStartsOver) {
  script({serve_whole()});
  put(content_.substr(0, 1000));
  ASSERT_TRUE(fetch().has_value());
  EXPECT_EQ(file_text(), content_);
  EXPECT_EQ(ranges()[0], "bytes=1000-");
  EXPECT_EQ(reports_.front(), 0u);  // the 200 truncated the partial file
}

// A 206 of the object's bytes from `from` on, with the "Content-Range" that says so.
void respond_from(const std::string& content, std::size_t from, FixtureConnection& conn) {
  const std::string size = std::to_string(content.size());
  conn.respond(206, content.substr(from),
               {"Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(content.size() - 1) + "/" + size});
}

// Answers a request for a range with the bytes from `from` on; one for no
// range with everything.
Step serve_range_from(std::size_t from) {
  return [from](const std::string& content, const FixtureRequest& req, FixtureConnection& conn) {
    if (req.header("Range")) {
      respond_from(content, from, conn);
    } else {
      conn.respond(200, content);
    }
  };
}

// The bytes of a 206 are appended only when they begin at the end of the
// partial file; from anywhere else the object starts again from its first
// byte.
TEST_F(Download, ARangeThatBeginsElsewhereStartsTheObjectOver) {
  struct Case {
    const char* name;
    std::size_t sent_from;
    std::vector<std::optional<std::string>> ranges;  // of the requests made
  };
  const Case cases[] = {
      {"where asked", 1000, {"bytes=1000-"}},
      {"before", 500, {"bytes=1000-", std::nullopt}},
      {"after", 1500, {"bytes=1000-", std::nullopt}},
      {"from the first byte", 0, {"bytes=1000-", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    served_ = 0;
    put(content_.substr(0, 1000));
    script({serve_range_from(c.sent_from)});
    auto r = fetch();
    ASSERT_TRUE(r.has_value()) << fmt_download_error(r.error());
    EXPECT_EQ(file_text(), content_);
    EXPECT_EQ(ranges(), c.ranges);
  }

  // A server whose every answer begins elsewhere: the file never grows from
  // its bytes, and the last refusal is the failure.
  served_ = 0;
  waits_.clear();
  put(content_.substr(0, 1000));
  script({[](const std::string& content, const FixtureRequest&, FixtureConnection& conn) {
    respond_from(content, 5, conn);
  }});
  auto r = fetch();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fmt_download_error(r.error()), "download failed: server sent bytes from 5 when asked for bytes from 0");
  EXPECT_EQ(server_->requests().size(), 5u);
  EXPECT_FALSE(fs::exists(target()));
}

TEST_F(Download, ACutBodyResumesAfterAPause) {
  script({cut_after(content_.size() - 1), serve()});
  ASSERT_TRUE(fetch().has_value());
  EXPECT_EQ(file_text(), content_);
  auto seen = ranges();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], "bytes=" + std::to_string(content_.size() - 1) + "-");
  EXPECT_EQ(waits_, std::vector<long>{1000});
}

// 206 from the requested offset of other bytes than the object's.
Step serve_other(std::string other) {
  return [other](const std::string&, const FixtureRequest& req, FixtureConnection& conn) {
    auto range = req.header("Range");
    std::size_t from = range && range->rfind("bytes=", 0) == 0 ? std::stoull(range->substr(6)) : 0;
    conn.respond(from ? 206 : 200, other.substr(std::min(from, other.size())));
  };
}

// The digest is taken from the bytes as they arrive, so it must cover the
// bytes a resumed file already held and those of every earlier request.
TEST_F(Download, TheDigestCoversEveryByteOfAResumedFile) {
  std::string wrong = content_;
  wrong[content_.size() - 10] = static_cast<char>(wrong[content_.size() - 10] ^ 1);
  std::string wrong_head = content_;
  wrong_head[10] = static_cast<char>(wrong_head[10] ^ 1);
  struct Case {
    const char* name;
    std::string on_disk;
    std::vector<Step> steps;
    bool ok;
    std::size_t requests;
  };
  const Case cases[] = {
      {"right partial file, right rest", content_.substr(0, 1000), {serve()}, true, 1},
      // A power loss can leave a partial file whose bytes the disk never
      // got: the object is fetched once more, whole.
      {"wrong partial file, right rest", wrong_head.substr(0, 1000), {serve()}, true, 2},
      {"zeros for a partial file, right rest", std::string(1000, '\0'), {serve()}, true, 2},
      {"right partial file, wrong rest", content_.substr(0, 1000), {serve_other(wrong)}, false, 2},
      {"two cuts, then the rest", "", {cut_after(5000), cut_after(5000), serve()}, true, 3},
      {"a cut, then a wrong rest", "", {cut_after(content_.size() - 20), serve_other(wrong)}, false, 2},
      {"a cut, then the whole object", "", {cut_after(5000), serve_whole()}, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(target());
    if (!c.on_disk.empty()) put(c.on_disk);
    served_ = 0;
    script(c.steps);
    auto r = fetch();
    EXPECT_EQ(server_->requests().size(), c.requests);
    if (!c.on_disk.empty() && c.requests == 2) {
      EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{"bytes=1000-", std::nullopt}));
    }
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << fmt_download_error(r.error());
      EXPECT_EQ(file_text(), content_);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(fmt_download_error(r.error()), "downloaded bytes did not match their hash");
      EXPECT_FALSE(fs::exists(target()));
    }
  }
}

TEST_F(Download, FailuresThatMayPassAreRetriedFiveTimes) {
  script({answer(500)});
  auto r = fetch();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fmt_download_error(r.error()), "download failed: server answered 500");
  EXPECT_EQ(server_->requests().size(), 5u);
  EXPECT_EQ(waits_, (std::vector<long>{1000, 2000, 4000, 8000}));
  // Four failures and then the object: success.
  waits_.clear();
  served_ = 0;
  script({answer(500), answer(502), cut_after(10), answer(404), serve()});
  ASSERT_TRUE(fetch().has_value());
  EXPECT_EQ(file_text(), content_);
}

TEST_F(Download, ExpiredLinksAndWrongBytesAreNotRetried) {
  struct Case {
    const char* name;
    Step step;
    std::string text;
    bool file_stays;
  };
  const Case cases[] = {
      {"403", answer(403), "download link expired", false},
      {"401", answer(401), "download link expired", false},
      {"one byte more", serve_bytes(content_ + "!"), "downloaded bytes did not match their hash", false},
      {"wrong bytes", serve_bytes(noise(content_.size(), 3)), "downloaded bytes did not match their hash", false},
  };
  for (const auto& c : cases) {
    served_ = 0;
    waits_.clear();
    script({c.step});
    auto r = fetch();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(fmt_download_error(r.error()), c.text) << c.name;
    EXPECT_EQ(server_->requests().size(), 1u) << c.name;
    EXPECT_TRUE(waits_.empty()) << c.name;
    EXPECT_EQ(fs::exists(target()), c.file_stays) << c.name;
  }
}

TEST_F(Download, NoServerMeansFailedWithTheTransportText) {
  script({serve()});
  std::string address = server_->base_url();
  server_.reset();  // nothing listens on the port any more
  auto r = fetch(content_.size(), digest_, address + "/objects/x");
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is<DownloadError::Failed>());
  EXPECT_EQ(waits_.size(), 4u);
}

TEST_F(Download, OnlyPlainWebAddressesAndNoCredentials) {
  script({serve()});
  auto ftp = fetch(content_.size(), digest_, "ftp://127.0.0.1/x");
  ASSERT_FALSE(ftp.has_value());
  EXPECT_EQ(fmt_download_error(ftp.error()), "download failed: not an http or https address: ftp://127.0.0.1/x");
  EXPECT_TRUE(waits_.empty());
  std::string with_user = "http://someone:secret@" + server_->base_url().substr(7) + "/objects/x";
  ASSERT_TRUE(fetch(content_.size(), digest_, with_user).has_value());
  EXPECT_FALSE(server_->requests().back().header("Authorization"));
}

TEST_F(Download, CancelEndsAStalledDownloadAndTheNextCallResumes) {
  script({stall_after(1000), serve()});
  std::mutex m;
  std::condition_variable cv;
  bool got_bytes = false;
  std::expected<void, DownloadError> result;
  std::thread worker([&] {
    result = download_part(*agent_, url(), target(), content_.size(), digest_, cancel_, [&](std::uint64_t n) {
      if (n >= 1000) {
        std::lock_guard lock(m);
        got_bytes = true;
        cv.notify_all();
      }
    });
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return got_bytes; });
  }
  cancel_ = true;  // the server sends nothing more: only the progress check can see this
  worker.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<DownloadError::Cancelled>());
  EXPECT_EQ(file_text(), content_.substr(0, 1000));
  cancel_ = false;
  ASSERT_TRUE(fetch().has_value());
  EXPECT_EQ(ranges().back(), "bytes=1000-");
  EXPECT_EQ(file_text(), content_);
}

// Sends `bytes` of the body and then a byte every 50 ms, until the client
// goes away or `give_up` is set.
Step trickle_after(std::size_t bytes, std::shared_ptr<const std::atomic<bool>> give_up) {
  return [bytes, give_up](const std::string& content, const FixtureRequest&, FixtureConnection& conn) {
    conn.send(test::status_line(200) + "Content-Length: " + std::to_string(content.size()) + "\r\n\r\n" +
              content.substr(0, bytes));
    conn.trickle(content.substr(bytes), std::chrono::milliseconds(50), give_up.get());
  };
}

// A body far below the lowest rate is a stall: the request ends, and the
// next one resumes from every byte that came, the trickled ones too.
TEST_F(Download, ABodyThatTricklesIsRetriedFromWhatCame) {
  auto give_up = std::make_shared<std::atomic<bool>>(false);
  script({trickle_after(1000, give_up), serve()});
  http::Settings settings = download_settings();
  settings.lowest_body_rate = http::LowestRate{1024, std::chrono::milliseconds(300)};
  DownloadAgent agent(settings);
  agent.set_sleeper([this](std::chrono::milliseconds wait, const std::atomic<bool>&) {
    waits_.push_back(static_cast<long>(wait.count()));
  });
  auto done = std::async(std::launch::async, [&] {
    return download_part(agent, url(), target(), content_.size(), digest_, cancel_, nullptr);
  });
  const bool ended = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  *give_up = true;
  auto result = done.get();
  ASSERT_TRUE(ended) << "the trickle was not ended";
  ASSERT_TRUE(result.has_value()) << fmt_download_error(result.error());
  EXPECT_EQ(file_text(), content_);
  auto seen = ranges();
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_TRUE(seen[1]);
  EXPECT_GE(std::stoull(seen[1]->substr(6)), 1000u) << *seen[1];
  EXPECT_EQ(waits_, std::vector<long>{1000});
}

TEST_F(Download, AnEmptyObjectIsAnEmptyFile) {
  script({serve()});
  ASSERT_TRUE(fetch(0, Sha256::of(std::string_view{}), url()).has_value());
  EXPECT_TRUE(fs::exists(target()));
  EXPECT_EQ(fs::file_size(target()), 0u);
  EXPECT_TRUE(server_->requests().empty());
  auto wrong = fetch(0, digest_, url());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().is<DownloadError::HashMismatch>());
  EXPECT_FALSE(fs::exists(target()));
}

TEST_F(Download, ALinkInPlaceOfTheTargetIsReplacedNotFollowed) {
  script({serve()});
  fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep me";
  fs::create_symlink(victim, target());
  ASSERT_TRUE(fetch().has_value());
  EXPECT_FALSE(fs::is_symlink(target()));
  EXPECT_EQ(file_text(), content_);
  std::ifstream in(victim);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "keep me");
  // A hard link is no partial download either: it is dropped, not appended to.
  fs::remove(target());
  std::ofstream(victim, std::ios::trunc) << content_.substr(0, 1000);
  fs::create_hard_link(victim, target());
  ASSERT_TRUE(fetch().has_value());
  EXPECT_EQ(fs::file_size(victim), 1000u);
  EXPECT_FALSE(ranges().back());
}

TEST_F(Download, AFullDiskIsNotRetried) {
  fs::path small = dir_ / "small";
  fs::create_directories(small);
  // A 64 KiB file system for a 200 KB object; needs the right to mount.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a small tmpfs here";
  script({serve()});
  auto r = download_part(*agent_, url(), small / "obj", content_.size(), digest_, cancel_, nullptr);
  ::umount(small.c_str());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fmt_download_error(r.error()), "No space left on device (os error 28)");
  EXPECT_EQ(server_->requests().size(), 1u);
  EXPECT_TRUE(waits_.empty());
}

// Through an HTTPS proxy of the environment the server's own status decides:
// an error status fails without touching the partial file.
TEST_F(Download, TheServersStatusDecidesThroughAProxy) {
  test::ProxyEnvironment env;
  test::ConnectProxy proxy;
  test::TlsFixture server([this](const test::TlsRequest& r) -> test::TlsAnswer {
    if (r.target == "/missing") return {404, {}, "not here"};
    if (r.target == "/broken") return {500, {}, "broken"};
    return {200, {}, content_};
  });
  ::setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  http::Settings settings = download_settings();
  settings.ca_file = server.ca_file();
  DownloadAgent agent(settings);
  agent.set_sleeper([](std::chrono::milliseconds, const std::atomic<bool>&) {});
  auto fetch_through = [&](const std::string& path) {
    return download_part(agent, server.base_url() + path, target(), content_.size(), digest_, cancel_, nullptr);
  };
  for (auto [path, status] : {std::pair{"/missing", 404}, std::pair{"/broken", 500}}) {
    SCOPED_TRACE(path);
    put(content_.substr(0, 1000));
    auto r = fetch_through(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(fmt_download_error(r.error()), "download failed: server answered " + std::to_string(status));
    EXPECT_EQ(file_text(), content_.substr(0, 1000));
  }
  auto whole = fetch_through("/objects/x");
  ASSERT_TRUE(whole.has_value()) << fmt_download_error(whole.error());
  EXPECT_EQ(file_text(), content_);
  EXPECT_GE(proxy.tunnels(), 1);
  EXPECT_EQ(server.requests().size(), 11u);
}

// Workers that one rate limit refused together must not retry together:
// each pause is drawn anew between half of the schedule's and all of it, and
// the pauses of one download still add up to at most 15 s.
TEST(RetryPause, EachDrawIsItsOwnWithinTheSchedule) {
  std::chrono::milliseconds longest_total{0};
  for (int attempt = 0; attempt + 1 < kDownloadAttempts; ++attempt) {
    const auto pause = kFirstRetryPause * (1 << attempt);
    SCOPED_TRACE(pause.count());
    std::set<std::chrono::milliseconds::rep> seen;
    auto shortest = pause;
    auto longest = pause / 2;
    for (int i = 0; i < 1000; ++i) {
      const auto drawn = spread_pause(pause);
      ASSERT_GE(drawn, pause / 2);
      ASSERT_LE(drawn, pause);
      seen.insert(drawn.count());
      shortest = std::min(shortest, drawn);
      longest = std::max(longest, drawn);
    }
    // Over the whole range, not a few fixed values.
    EXPECT_GT(seen.size(), 100u);
    EXPECT_LT(shortest, pause / 2 + pause / 10);
    EXPECT_GT(longest, pause - pause / 10);
    longest_total += longest;
  }
  EXPECT_LE(longest_total, std::chrono::seconds(15));

  // Six workers, each on a thread of its own, refused at the same moment.
  std::vector<std::chrono::milliseconds> first(6);
  std::vector<std::thread> workers;
  for (auto& pause : first) workers.emplace_back([&pause] { pause = spread_pause(kFirstRetryPause); });
  for (auto& w : workers) w.join();
  EXPECT_LT(std::count(first.begin(), first.end(), first.front()), 6);
}

TEST(DownloadErrorText, EveryVariant) {
  EXPECT_EQ(fmt_download_error(DownloadError::cancelled()), "cancelled");
  EXPECT_EQ(fmt_download_error(DownloadError::expired()), "download link expired");
  EXPECT_EQ(fmt_download_error(DownloadError::failed("connection closed after 1 of 2 bytes")),
            "download failed: connection closed after 1 of 2 bytes");
  EXPECT_EQ(fmt_download_error(DownloadError::hash_mismatch()), "downloaded bytes did not match their hash");
  EXPECT_EQ(fmt_download_error(DownloadError::io(std::make_error_code(std::errc::no_space_on_device))),
            "No space left on device (os error 28)");
}

}  // namespace
}  // namespace kel::install
