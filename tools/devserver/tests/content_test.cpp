// Serving content objects: ranges, expiry, every fault switch, and the
// request log.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "kel/api/http_agent.hpp"
#include "kel/testing/eventually.hpp"
#include "test_support.hpp"

namespace kel::devserver::test {
namespace {

using nlohmann::json;

// Starts a real devserver over a catalogue with a 200000-byte noise file and a 6-byte text, and
// checks what plain GETs of the URLs in its plans return. Each fixture test has its own server,
// signs in, takes object paths from a fresh plan and then sets faults that change the answers. A
// fault lasts until it is cleared, removed or used up by its times count, so the order of adding,
// fetching and clearing matters. Answers that a fault holds are read on other threads, whose byte
// counts tell the test thread how far they came.
constexpr std::size_t kSize = 200000;

class Content : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::CatalogueDesc c = testing::basic_catalogue();
    testing::ReleaseDesc r;
    r.id = 1;
    r.game = "game";
    r.version = "1.0";
    r.channels = {"stable"};
    // Without an encoding the served bytes are the file's own, so offsets in ranges and faults are
    // offsets into content_.
    r.blob_encoding = "none";
    content_ = noise(kSize, 42);
    // The two files must differ in size, here 200000 and 6 bytes, because object_path() tells
    // their objects apart by size alone.
    r.builds = {{"linux-x64", "big.bin", {}, {{"big.bin", content_, true, std::nullopt}, {"small.txt", "small\n", false, std::nullopt}}}};
    c.releases = {r};
    // A fatal failure here makes gtest skip the test body, so no test dereferences an empty
    // server_.
    ASSERT_TRUE(testing::write_catalogue(dir_.path(), c));
    testing::DevServerOptions options;
    options.catalogue = dir_.path();
    server_.emplace(start_server(options));
    client_ = signed_in_client(*server_, "tester", "secret");
  }

  // Each call sends a new plan request, which also adds an entry to the server's request log;
  // ApiFaultsAndTheRequestLog counts on that.
  Plan plan() {
    auto p = fetch_plan(client_, 1, Platform::linux_x64, PlanRequest{});
    EXPECT_TRUE(p) << fmt_api_error(p.error());
    return *p;
  }
  // The path of the big object in a fresh plan, and of the small one.
  std::string big_path() { return object_path(kSize); }
  std::string small_path() { return object_path(6); }
  std::string object_path(std::size_t size) {
    // Binding the loop to the items member keeps the temporary plan alive until the loop ends.
    for (const auto& item : plan().items)
      if (item.size == size) return path_of(*server_, item.url);
    ADD_FAILURE() << "no object of " << size << " bytes";
    return {};
  }

  // Declared before server_, so that it is destroyed after it: the server process stops while its
  // catalogue folder still exists.
  TempDir dir_;
  std::string content_;
  // Optional because CheckedServer has no default constructor and the server can start only once
  // SetUp() has written the catalogue.
  std::optional<CheckedServer> server_;
  ApiClient client_;
};

TEST_F(Content, RangesAreAnsweredWith206AndContentRange) {
  std::string path = big_path();
  Fetched whole = fetch(*server_, path);
  ASSERT_TRUE(whole.complete);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content_);

  struct Case {
    const char* range;
    int status;
    const char* content_range;
    std::size_t from, length;
  };
  // Both ends of a Content-Range are inclusive: "bytes=10-19" is 10 bytes, and "bytes=1000-" runs
  // to byte 199999, which makes 199000. A start of 200000 is one past the last byte, so there is
  // nothing to send and the 416 names only the total size.
  const Case cases[] = {
      {"bytes=1000-", 206, "bytes 1000-199999/200000", 1000, kSize - 1000},
      {"bytes=0-", 206, "bytes 0-199999/200000", 0, kSize},
      {"bytes=199999-", 206, "bytes 199999-199999/200000", 199999, 1},
      {"bytes=10-19", 206, "bytes 10-19/200000", 10, 10},
      {"bytes=200000-", 416, "bytes */200000", 0, 0},
  };
  for (const auto& c : cases) {
    Fetched got = fetch(*server_, path, c.range);
    // fetch() leaves the status 0 and the headers empty when an answer breaks off, so completeness
    // is checked first.
    ASSERT_TRUE(got.complete) << c.range;
    EXPECT_EQ(got.status, c.status) << c.range;
    auto it = got.headers.find("Content-Range");
    ASSERT_NE(it, got.headers.end()) << c.range;
    EXPECT_EQ(it->second, c.content_range) << c.range;
    if (c.status == 206) {
      EXPECT_EQ(got.body, content_.substr(c.from, c.length)) << c.range;
    }
  }
}

TEST_F(Content, ExpiredOrUnknownUrlsAreRefused) {
  // The request is written by hand to carry a ttl_seconds of 0: the plan itself comes back whole,
  // but its URLs have already expired and answer 403.
  httplib::Client cli("127.0.0.1", server_->port());
  auto res = cli.Post("/api/v1/releases/1/platforms/linux-x64/plan", {{"Authorization", "Bearer " + *client_.token}},
                      R"({"have":[],"ttl_seconds":0})", "application/json");
  ASSERT_TRUE(res);
  auto expired = kel::json::read_json<Plan>(res->body);
  ASSERT_TRUE(expired);
  ASSERT_FALSE(expired->items.empty());
  EXPECT_EQ(fetch(*server_, path_of(*server_, expired->items[0].url)).status, 403);

  std::string path = big_path();
  EXPECT_EQ(fetch(*server_, path).status, 200);
  // The same path answers 200 just before, so the 403 after it comes from the expiry alone.
  ASSERT_TRUE(server_->expire_plans());
  EXPECT_EQ(fetch(*server_, path).status, 403);

  // A plan id names only the objects of its own plan.
  std::string fresh = big_path();
  // A content path ends in plan id and digest. A real digest under an id not given out here, and a
  // well-formed 64-digit digest that the plan lacks, both give 404, unlike the 403 of an expired
  // plan.
  std::string digest = fresh.substr(fresh.rfind('/') + 1);
  EXPECT_EQ(fetch(*server_, "/content/999/" + digest).status, 404);
  EXPECT_EQ(fetch(*server_, fresh.substr(0, fresh.rfind('/') + 1) + std::string(64, 'a')).status, 404);
}

TEST_F(Content, FaultSwitchesDoWhatTheySay) {
  // A case sets one fault, sends its ranges in order and hands all the answers to check; an empty
  // range sends no Range header.
  struct Case {
    const char* name;
    json fault;
    std::vector<std::string> ranges;  // one request each
    std::function<void(const std::vector<Fetched>&, const std::string&)> check;
  };
  const std::string& content = content_;
  // The last case matches its fault on the small object's digest, the last part of its path, and
  // then fetches the big one, which has to come untouched.
  std::string other = small_path();
  const Case cases[] = {
      {"cut once, then resume", {{"kind", "cut"}, {"bytes", 1000}, {"times", 1}}, {"", "bytes=1000-"},
       [](const std::vector<Fetched>& got, const std::string& want) {
         // The first answer breaks after 1000 bytes, which uses the fault up. The second request
         // resumes at byte 1000 and brings the other 199000, so the two bodies joined are the
         // whole object.
         EXPECT_FALSE(got[0].complete);
         EXPECT_EQ(got[0].body, want.substr(0, 1000));
         EXPECT_EQ(got[1].status, 206);
         EXPECT_EQ(got[0].body + got[1].body, want);
       }},
      {"500 twice", {{"kind", "status"}, {"times", 2}}, {"", "", ""},
       [](const std::vector<Fetched>& got, const std::string& want) {
         // A status fault that names no status answers 500; after two such answers its times count
         // is spent.
         EXPECT_EQ(got[0].status, 500);
         EXPECT_EQ(got[1].status, 500);
         EXPECT_EQ(got[2].status, 200);
         EXPECT_EQ(got[2].body, want);
       }},
      {"403", {{"kind", "status"}, {"status", 403}}, {"", ""},
       [](const std::vector<Fetched>& got, const std::string&) {
         // With no times count the fault goes on answering, here for both requests.
         EXPECT_EQ(got[0].status, 403);
         EXPECT_EQ(got[1].status, 403);
       }},
      {"ignore range", {{"kind", "ignore_range"}}, {"bytes=1000-"},
       [](const std::vector<Fetched>& got, const std::string& want) {
         EXPECT_EQ(got[0].status, 200);
         EXPECT_EQ(got[0].headers.count("Content-Range"), 0u);
         EXPECT_EQ(got[0].body, want);
       }},
      {"wrong bytes", {{"kind", "corrupt"}, {"bytes", 5}}, {""},
       [](const std::vector<Fetched>& got, const std::string& want) {
         // The sizes have to agree before a byte is indexed. Putting byte 5 right and comparing
         // the whole then shows that no other byte was changed.
         ASSERT_EQ(got[0].body.size(), want.size());
         EXPECT_NE(got[0].body[5], want[5]);
         std::string fixed = got[0].body;
         fixed[5] = want[5];
         EXPECT_EQ(fixed, want);
       }},
      {"one byte too many", {{"kind", "extra_byte"}}, {"bytes=100-"},
       [](const std::vector<Fetched>& got, const std::string& want) {
         EXPECT_EQ(got[0].status, 206);
         // From byte 100 on, 199900 bytes are due and 199901 arrive; the surplus byte comes after
         // the right ones.
         ASSERT_EQ(got[0].body.size(), want.size() - 100 + 1);
         EXPECT_EQ(got[0].body.substr(0, want.size() - 100), want.substr(100));
       }},
      {"another object's fault", {{"kind", "status"}, {"match", other.substr(other.rfind('/') + 1)}}, {""},
       [](const std::vector<Fetched>& got, const std::string& want) { EXPECT_EQ(got[0].body, want); }},
  };
  std::string path = big_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults without a times count, such as the 403, would otherwise spill over into the next
    // case.
    ASSERT_TRUE(server_->clear_faults());
    auto id = server_->add_fault(c.fault);
    ASSERT_TRUE(id) << id.error();
    std::vector<Fetched> got;
    for (const auto& range : c.ranges) got.push_back(fetch(*server_, path, range));
    c.check(got, content);
  }
  ASSERT_TRUE(server_->clear_faults());
  EXPECT_EQ(fetch(*server_, path).body, content);
}

// Reads one answer on a thread of its own, counting its body's bytes as
// they come, so that a test sees where a fault holds it. A test that stops
// early clears the server's faults, so that the reader ends.
class BackgroundGet {
 public:
  // The thread starts inside the initializer list and writes through this, so the members it uses
  // have to be constructed by then; reader_ is therefore declared last.
  BackgroundGet(CheckedServer& server, std::string path)
      : server_(server), reader_([this, path = std::move(path)] {
          httplib::Client cli("127.0.0.1", server_.port());
          auto res = cli.Get(path, [&](const char* data, std::size_t n) {
            // body_ is a plain string that only the reader may touch while it runs; other threads
            // follow its progress through received_.
            body_.append(data, n);
            received_ += n;
            return true;
          });
          complete_ = static_cast<bool>(res);
        }) {}
  ~BackgroundGet() {
    // After finish() there is nothing left to end. Otherwise the thread must be joined, since
    // destroying a joinable std::thread terminates the program, and a held answer ends only once
    // its fault is gone.
    if (!reader_.joinable()) return;
    (void)server_.clear_faults();
    reader_.join();
  }

  std::size_t received() const { return received_; }
  // Waits for the answer's end: whether it came whole, and its body.
  bool finish() {
    // Blocks until the answer ends, so a fault that holds it has to be cleared first. May be
    // called once, as a second join would throw; the join also makes complete_ and body_ readable
    // from the caller's thread.
    reader_.join();
    return complete_;
  }
  const std::string& body() const { return body_; }

 private:
  CheckedServer& server_;
  // Atomic because the test polls it while the reader adds to it.
  std::atomic<std::size_t> received_{0};
  std::string body_;
  bool complete_ = false;
  std::thread reader_;
};

TEST_F(Content, StallHoldsTheBodyUntilTheFaultIsCleared) {
  ASSERT_TRUE(server_->add_fault({{"kind", "stall"}, {"bytes", 4096}}));
  std::string path = big_path();
  BackgroundGet get(*server_, path);
  EXPECT_TRUE(test_support::eventually([&] { return get.received() >= 4096; }));
  // The wait accepts 4096 or more; the exact count shows that nothing got past the stall.
  EXPECT_EQ(get.received(), 4096u);
  ASSERT_TRUE(server_->clear_faults());
  EXPECT_TRUE(get.finish());
  EXPECT_EQ(get.body(), content_);

  // A stall with a length ends by itself.
  ASSERT_TRUE(server_->add_fault({{"kind", "stall"}, {"ms", 50}}));
  EXPECT_EQ(fetch(*server_, path).body, content_);
}

// A trickle sends the head and then a byte at a time while its fault is set,
// the rest at once when it is cleared; the launcher's client ends such an
// answer by the lowest rate of its bodies.
TEST_F(Content, TrickleSendsAByteAtATimeUntilItsFaultIsCleared) {
  std::string path = big_path();
  ASSERT_TRUE(server_->add_fault({{"kind", "trickle"}, {"ms", 20}}));
  BackgroundGet get(*server_, path);
  EXPECT_TRUE(test_support::eventually([&] { return get.received() >= 10; }));
  // At 20 ms a byte, 1000 bytes take about 20 seconds and the whole object over an hour, so a
  // count this low soon after the tenth byte means single bytes.
  EXPECT_LT(get.received(), 1000u) << "more than a byte came at a time";
  ASSERT_TRUE(server_->clear_faults());
  EXPECT_TRUE(get.finish());
  EXPECT_EQ(get.body(), content_);

  ASSERT_TRUE(server_->add_fault({{"kind", "trickle"}, {"match", "/api/v1/library"}, {"ms", 50}}));
  http::Settings settings = api_agent_settings();
  // One byte in 50 ms is 20 bytes a second, about 6 in the 300 ms window, where 1024 a second asks
  // for about 307.
  settings.lowest_body_rate = http::LowestRate{1024, std::chrono::milliseconds(300)};
  // Reuses the token of the fixture's client, so the agent with the rate limit needs no login of
  // its own.
  ApiClient quick = new_api_client(server_->base_url(), client_.token, build_http_agent(settings));
  auto library = fetch_library(quick);
  ASSERT_FALSE(library);
  ASSERT_TRUE(library.error().decode()) << fmt_api_error(library.error());
  EXPECT_EQ(library.error().decode()->text, "the response body arrived slower than 1024 bytes a second over 300 ms");
  ASSERT_TRUE(server_->clear_faults());
  // The same limited client gets the library once the trickle is gone, so the limit does not
  // disturb an ordinary answer.
  EXPECT_TRUE(fetch_library(quick));
}

TEST_F(Content, HeldRequestsGoOneAtATimeAsTheirFaultsAreRemoved) {
  const std::string big = big_path();
  const std::string small = small_path();
  // The big answer is held after its first 4096 bytes, so that its reader
  // sees where it is held; the small one before its first.
  auto big_fault =
      server_->add_fault({{"kind", "stall"}, {"bytes", 4096}, {"match", big.substr(big.rfind('/') + 1)}});
  auto small_fault = server_->add_fault({{"kind", "stall"}, {"match", small.substr(small.rfind('/') + 1)}});
  ASSERT_TRUE(big_fault && small_fault);
  // A client that waits for a held answer as long as the test may take,
  // counting the bytes of the body as they come.
  auto patient_fetch = [&](const std::string& path, std::atomic<std::size_t>& received) {
    httplib::Client cli("127.0.0.1", server_->port());
    // The read timeout has to outlast the hold, or the client would give up and return "no
    // answer", which equals neither file.
    cli.set_read_timeout(std::chrono::seconds(300));
    std::string body;
    auto res = cli.Get(path, [&](const char* data, std::size_t n) {
      body.append(data, n);
      received += n;
      return true;
    });
    return res ? body : std::string("no answer");
  };
  // Declared before the futures: a future from std::async waits for its task when destroyed, so
  // the counters outlive the tasks that add to them.
  std::atomic<std::size_t> big_received{0};
  std::atomic<std::size_t> small_received{0};
  auto big_fetch = std::async(std::launch::async, patient_fetch, big, std::ref(big_received));
  auto small_fetch = std::async(std::launch::async, patient_fetch, small, std::ref(small_received));
  // Declared after the futures and so destroyed before them. If an assertion ends the test early,
  // the faults are cleared first; otherwise the futures' destructors would wait on answers that
  // are still held.
  struct ReleaseOnTheWayOut {  // before the fetches are waited for
    CheckedServer& server;
    ~ReleaseOnTheWayOut() { (void)server.clear_faults(); }
  } release{*server_};
  // True once the request log names the path. The log has the entry while the answer is still
  // held, which is the only sign of the small request, as none of its bytes arrive.
  auto held = [&](const std::string& path) {
    auto log = server_->request_log();
    if (log)
      for (const auto& entry : *log)
        if (entry["target"] == path) return true;
    return false;
  };
  ASSERT_TRUE(test_support::eventually([&] { return big_received == 4096 && held(small); }))
      << "both answers are held: " << big_received << " bytes of the big one";
  EXPECT_EQ(small_received.load(), 0u);

  ASSERT_TRUE(server_->remove_fault(*small_fault));
  EXPECT_EQ(small_fetch.get(), "small\n");
  // The small answer is whole, and the server has answered another request
  // since: the big one is still where its stall holds it.
  EXPECT_TRUE(held(big));
  EXPECT_EQ(big_received.load(), 4096u) << "the other stall goes on";
  // A zero wait only asks for the state: timeout means that the task is still running.
  EXPECT_EQ(big_fetch.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the other stall goes on";
  ASSERT_TRUE(server_->remove_fault(*big_fault));
  const std::string got = big_fetch.get();
  EXPECT_EQ(got.size(), content_.size());
  // Compared as a bool, so that a mismatch does not print both 200000-byte strings.
  EXPECT_TRUE(got == content_);
}

TEST_F(Content, ApiFaultsAndTheRequestLog) {
  ASSERT_TRUE(server_->add_fault({{"kind", "status"}, {"status", 503}, {"match", "/api/v1/library"}, {"times", 1}}));
  auto failed = fetch_library(client_);
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().server());
  EXPECT_EQ(failed.error().server()->status, 503);
  EXPECT_TRUE(fetch_library(client_));

  auto log = server_->request_log();
  ASSERT_TRUE(log) << log.error();
  // request_log(mark) returns only entries with a later seq, which leaves out the login and
  // library requests.
  std::uint64_t mark = log->back()["seq"].get<std::uint64_t>();
  // The login of SetUp() is the first request in the log; its body is kept, but with the password
  // replaced.
  const json& login = log->at(0);
  EXPECT_EQ(login["target"], "/api/v1/auth/login");
  EXPECT_EQ(login["body"].get<std::string>().find("secret"), std::string::npos);
  EXPECT_NE(login["body"].get<std::string>().find("<redacted>"), std::string::npos);
  EXPECT_EQ(log->at(1)["authorization"], "Bearer <redacted>");

  std::string path = big_path();
  fetch(*server_, path, "bytes=77-");
  auto recent = server_->request_log(mark);
  ASSERT_TRUE(recent);
  // These are the plan request made inside big_path() and the ranged GET after it.
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[0]["method"], "POST");
  EXPECT_NE((*recent)[0]["body"].get<std::string>().find("\"have\""), std::string::npos);
  EXPECT_EQ((*recent)[1]["target"], path);
  EXPECT_EQ((*recent)[1]["range"], "bytes=77-");
  // fetch() sends no token: an object's URL is enough to get it.
  EXPECT_TRUE((*recent)[1]["authorization"].is_null());

  ASSERT_TRUE(server_->clear_log());
  EXPECT_TRUE(server_->request_log()->empty());
  EXPECT_FALSE(server_->add_fault({{"kind", "explode"}}));
  // 99 lies below the three-digit HTTP statuses, so the server refuses the fault when it is added.
  EXPECT_FALSE(server_->add_fault({{"kind", "status"}, {"status", 99}}));
}

}  // namespace
}  // namespace kel::devserver::test

namespace kel::devserver::test {
namespace {

TEST(ContentFlags, FaultsGivenOnTheCommandLineActFromTheFirstRequest) {
  testing::DevServerOptions options;
  // The first fault has no match and acts on content requests only: the login and the plan pass
  // without using it up, so the first object fetch gets its 500 and the second a 200. The other
  // reaches an API path because its match names one.
  options.faults = {{{"kind", "status"}, {"times", 1}}, {{"kind", "status"}, {"status", 418}, {"match", "/api/v1/info"}}};
  auto server = start_server(options);
  ApiClient client = signed_in_client(server, "tester", "tester");
  auto info = get_json(client, "/api/v1/info");
  ASSERT_FALSE(info);
  ASSERT_TRUE(info.error().server());
  EXPECT_EQ(info.error().server()->status, 418);
  auto plan = fetch_plan(client, 1, Platform::linux_x64, PlanRequest{});
  ASSERT_TRUE(plan);
  std::string path = path_of(server, plan->items.at(0).url);
  EXPECT_EQ(fetch(server, path).status, 500);
  EXPECT_EQ(fetch(server, path).status, 200);
}

}  // namespace
}  // namespace kel::devserver::test
