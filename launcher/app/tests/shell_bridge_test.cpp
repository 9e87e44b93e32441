/*
 * Drives a real ShellBridge and Dispatcher with JSON messages like those of a page and checks the
 * replies. Each bridge or dispatcher test builds its own Harness, whose send() passes one message
 * in and blocks on a future until the reply object is called, so inline and asynchronous commands
 * are tested in the same way. Events take the opposite path: the bridge hands them to a recording
 * channel, whose list the test compares and clears. The origin test at the end needs no harness
 * and checks is_page_of against a table.
 */
#include "shell/shell_bridge.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "commands/app_info.hpp"
#include "kel/testing/temp_dir.hpp"

using namespace kel::launcher;
using kel::User;

namespace {

// Passes the reply text to a promise that the caller owns, so the promise must outlive this
// object. A promise takes a single value: a second send throws std::future_error.
class RecordingReply final : public Reply {
 public:
  explicit RecordingReply(std::promise<std::string>& out) : out_(out) {}
  void send(std::string text, std::shared_ptr<const void>) override { out_.set_value(std::move(text)); }

 private:
  std::promise<std::string>& out_;
};

// One deliver call as a value. Equality compares all three fields, so whole vectors can be
// compared, order included.
struct Delivery {
  std::string event;
  std::int64_t id;
  std::string payload;
  friend bool operator==(const Delivery&, const Delivery&) = default;
};

// Keeps deliveries in call order. The lock is there because an event may be emitted from another
// thread; the tests read the list without it, after joining that thread or after emitting on their
// own.
class RecordingChannel final : public PageChannel {
 public:
  void deliver(std::string event, std::int64_t id, std::string payload) override {
    std::lock_guard lock(mutex);
    delivered.push_back({std::move(event), id, std::move(payload)});
  }
  void request_exit(int) override {}
  // The callbacks here and in snapshot are dropped without being called, so nothing in a test may
  // wait for them.
  void evaluate(std::string, std::function<void(std::expected<std::string, std::string>)>) override {}
  void snapshot(std::string, std::function<void(bool)>) override {}
  std::mutex mutex;
  std::vector<Delivery> delivered;
};

// The order of the members matters: the dispatcher is given app and runtime, and the bridge the
// dispatcher, so each is built after what it uses and destroyed before it. The temporary folder
// comes first and therefore goes last.
struct Harness {
  kel::test_support::TempDir temp;
  // The state starts with "/games" as its install root and with no user, which is what the first
  // app_info reply shows.
  App app{AppEnvironment{temp / "config", temp / "data", "http://127.0.0.1:9", kel::launcher::TokenProtection({})},
          AppState{kel::new_api_client("http://127.0.0.1:9", std::nullopt), Settings{"/games", 6, {}}, std::nullopt,
                   {}, {}, {}, {}}};
  AsyncRuntime runtime{2};
  Dispatcher dispatcher{app, runtime};
  ShellBridge bridge{dispatcher, AssetTable::embedded()};
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();

  Harness() {
    register_commands(dispatcher);
    bridge.attached(channel);
  }

  // The promise lives in this stack frame while the reply only refers to it, so the frame must
  // stay until the answer is in; get() ensures that. A message that is never answered makes the
  // test hang here instead of failing.
  std::string send(std::string message) {
    std::promise<std::string> answer;
    auto future = answer.get_future();
    bridge.message(std::move(message), std::make_unique<RecordingReply>(answer));
    return future.get();
  }
};

TEST(ShellBridge, AppInfoAnswersTheStateInThePageEnvelope) {
  Harness h;
  EXPECT_EQ(h.send(R"({"cmd":"app_info","args":{}})"),
            R"({"ok":true,"value":{"version":"0.1.0","install_root":"/games","platform":"linux-x64","user":null}})");
  h.app.with_state([](AppState& s) {
    s.user = User{7, "bo", "Bo", true};
    // A Linux path may hold any byte except NUL, but a lone 0xFF is not UTF-8 and cannot go into
    // JSON as it is. The reply has U+FFFD in its place, which is the bytes EF BF BD.
    s.settings.install_root = std::filesystem::path("/g\xff");
  });
  // The unknown argument "extra" is ignored. The expected text is an ordinary literal, not a raw
  // one, because the byte escapes have to be processed.
  EXPECT_EQ(h.send(R"({"cmd":"app_info","args":{"extra":1}})"),
            "{\"ok\":true,\"value\":{\"version\":\"0.1.0\",\"install_root\":\"/g\xef\xbf\xbd\",\"platform\":"
            "\"linux-x64\",\"user\":{\"id\":7,\"username\":\"bo\",\"display_name\":\"Bo\",\"is_admin\":true}}}");
}

TEST(ShellBridge, UnknownCommandsAndBadMessagesAreRejectedWithTheShellsText) {
  Harness h;
  // These errors are plain strings, while an error from a command's own body is an object with
  // code and message. Command names are compared with case, and a message without "cmd" gets the
  // same answer as one that is not JSON.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"cmd":"App_info","args":{}})", R"({"ok":false,"error":"command App_info not found"})"},
      {R"({"cmd":"shell:listen","args":{}})", R"({"ok":false,"error":"command shell:listen missing required key event"})"},
      {R"({"cmd":"shell:unlisten","args":{"event":"task","id":"1"}})",
       R"({"ok":false,"error":"invalid args `id` for command `shell:unlisten`: invalid type: string \"1\", expected i64"})"},
      {"not json", R"({"ok":false,"error":"invalid message from the page"})"},
      {R"({"args":{}})", R"({"ok":false,"error":"invalid message from the page"})"},
  };
  // One harness serves all cases, so each also shows that the rejection before it did not stop the
  // bridge from answering.
  for (const auto& [message, answer] : cases) EXPECT_EQ(h.send(message), answer) << message;
}

// Wraps `inner` in arrays: nested(2) is [[1]]. An `inner` of "{}" adds one more level of its own.
std::string nested(std::size_t levels, const std::string& inner = "1") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// Nesting is refused before any value of the message is built: a value a
// hundred thousand levels deep would be copied recursively on the main thread.
TEST(ShellBridge, AMessageNestedTooDeepIsRefusedWithTheArgumentError) {
  Harness h;
  // The text depends on where the bound is passed: inside an argument it names that key, in "args"
  // itself or in another member it names only the command, and without a usable command the whole
  // message is invalid. The case with "cmd" last shows that the command is still found after the
  // deep part. The final case lacks a closing brace, and there the syntax error decides.
  const std::string deep = "nested deeper than 64 levels";
  // The message is the first level and "args" the second: 62 arrays more reach the bound.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"cmd":"app_info","args":{"x":)" + nested(62) + "}}", "<ok>"},
      {R"({"cmd":"app_info","args":{"x":)" + nested(63) + "}}", "invalid args `x` for command `app_info`: " + deep},
      {R"({"cmd":"save_game_settings","args":{"id":"g","settings":{"env":)" + nested(100'000) + "}}}",
       "invalid args `settings` for command `save_game_settings`: " + deep},
      {R"({"args":{"id":)" + nested(100'000, "{}") + R"(},"cmd":"install"})",
       "invalid args `id` for command `install`: " + deep},
      {R"({"cmd":"library","args":)" + nested(100'000) + "}", "invalid args for command `library`: " + deep},
      {R"({"cmd":"library","args":{},"other":)" + nested(100'000) + "}", "invalid args for command `library`: " + deep},
      {R"({"cmd":"shell:listen","args":{"event":"task","x":)" + nested(100'000) + "}}",
       "invalid args `x` for command `shell:listen`: " + deep},
      {R"({"cmd":5,"args":)" + nested(100'000) + "}", "invalid message from the page"},
      {nested(100'000), "invalid message from the page"},
      {R"({"cmd":"app_info","args":{"x":)" + nested(100'000) + "}", "invalid message from the page"},
  };
  for (const auto& [message, expected] : cases) {
    // The reply is parsed because only the error text matters here; the value of an accepted
    // command is reduced to "<ok>".
    auto reply = kel::json::Value::parse(h.send(message));
    const std::string got = reply["ok"].get<bool>() ? std::string("<ok>") : reply["error"].get<std::string>();
    // The longest messages have more than 200,000 characters, so a failure prints only the
    // beginning.
    EXPECT_EQ(got, expected) << message.substr(0, 80);
  }
  EXPECT_FALSE(std::filesystem::exists(h.temp / "config" / "settings.json")) << "nothing was saved";
  // Subscription ids count up from 1, so getting 1 here means that the refused listen used no id.
  EXPECT_EQ(h.send(R"({"cmd":"shell:listen","args":{"event":"task"}})"), R"({"ok":true,"value":1})")
      << "the refused subscription was not made";
}

TEST(Dispatcher, ReadsArgumentsAndAnswersAsyncCommandsFromTheRuntime) {
  Harness h;
  std::thread::id main = std::this_thread::get_id();
  // Written on a runtime thread and read on the test's thread, hence atomic.
  std::atomic<bool> ran_elsewhere = false;
  h.dispatcher.add(CommandSpec{
      "echo",
      {{"id", ArgType::string}, {"repair", ArgType::boolean}, {"settings", ArgType::game_settings}},
      AsyncBody([&](const AsyncCall& call) {
        // Set before finish is called, because send() may return as soon as the answer is given.
        ran_elsewhere = std::this_thread::get_id() != main;
        // The return matters: an invocation is answered once, and without it the second finish
        // below would run too.
        if (call.args().flag("repair")) return call.finish(std::unexpected(CommandError{"busy", "already installing"}));
        call.finish(kel::json::Value(call.args().text("id") + ":" + call.args().game_settings("settings").args));
      })});
  EXPECT_EQ(h.send(R"({"cmd":"echo","args":{"id":"g","repair":false,"settings":{"args":"-x"}}})"),
            R"({"ok":true,"value":"g:-x"})");
  EXPECT_TRUE(ran_elsewhere);
  // An empty settings object is accepted, so its fields are all optional.
  EXPECT_EQ(h.send(R"({"cmd":"echo","args":{"id":"g","repair":true,"settings":{}}})"),
            R"({"ok":false,"error":{"code":"busy","message":"already installing"}})");
  // Arguments are checked in the order in which the command declares them: the wrong type of `id`
  // is reported although `repair` and `settings` are missing as well. In the next call `id` is
  // right, and `repair` is reported before `settings`.
  EXPECT_EQ(h.send(R"({"cmd":"echo","args":{"id":5}})"),
            R"({"ok":false,"error":"invalid args `id` for command `echo`: invalid type: integer `5`, expected a string"})");
  EXPECT_EQ(h.send(R"({"cmd":"echo","args":{"id":"g"}})"),
            R"({"ok":false,"error":"command echo missing required key repair"})");
  EXPECT_EQ(
      h.send(R"({"cmd":"echo","args":{"id":"g","repair":false,"settings":{"env":[["A"]]}}})"),
      R"({"ok":false,"error":"invalid args `settings` for command `echo`: invalid length 1, expected a tuple of size 2"})");
}

TEST(Dispatcher, SaveGameSettingsArgumentTextsAreThoseOfReadingValues) {
  Harness h;
  // Splices `args` into the message as raw text, so that a case can hold wrong types and repeated
  // keys that a built JSON value could not express.
  auto answer = [&](const std::string& args) {
    auto reply = kel::json::Value::parse(h.send(R"({"cmd":"save_game_settings","args":)" + args + "}"));
    return reply["ok"].get<bool>() ? std::string("<ok>") : reply["error"].get<std::string>();
  };
  const std::string invalid = "invalid args `settings` for command `save_game_settings`: ";
  // Settings may come as an object or as an array of the fields in order: channel, args, env,
  // install_dir. Five elements are therefore one too many. Each entry of env must be a pair, and a
  // pair that is too short gets a different text from one that is too long.
  const std::pair<const char*, std::string> cases[] = {
      {R"("x")", invalid + R"(invalid type: string "x", expected struct GameSettings)"},
      {"5", invalid + "invalid type: integer `5`, expected struct GameSettings"},
      {"null", invalid + "invalid type: null, expected struct GameSettings"},
      {R"({"channel":5})", invalid + "invalid type: integer `5`, expected a string"},
      {R"({"args":null})", invalid + "invalid type: null, expected a string"},
      {R"({"env":"A=1"})", invalid + R"(invalid type: string "A=1", expected a sequence)"},
      {R"({"env":["A"]})", invalid + R"(invalid type: string "A", expected a tuple of size 2)"},
      {R"({"env":[["A"]]})", invalid + "invalid length 1, expected a tuple of size 2"},
      {R"({"env":[["A","1","2"]]})", invalid + "invalid length 3, expected fewer elements in array"},
      {R"({"env":[["A",1]]})", invalid + "invalid type: integer `1`, expected a string"},
      {R"({"install_dir":4})", invalid + "invalid type: integer `4`, expected path string"},
      {R"([null,"",[],null,"x"])", invalid + "invalid length 5, expected fewer elements in array"},
      {R"({"install_dir":1.5})", invalid + "invalid type: floating point `1.5`, expected path string"},
  };
  for (const auto& [settings, expected] : cases)
    EXPECT_EQ(answer(std::string(R"({"id":"g","settings":)") + settings + "}"), expected) << settings;
  EXPECT_EQ(answer(R"({"id":"g"})"), "command save_game_settings missing required key settings");
  // Checked at this point because the calls below are accepted and change the settings.
  EXPECT_FALSE(std::filesystem::exists(h.temp / "config" / "settings.json")) << "nothing was saved";

  // The shell parsed the invocation: a repeated key keeps its last value.
  EXPECT_EQ(answer(R"({"id":"g","settings":{"args":"-a","args":"-b","other":[1]}})"), "<ok>");
  // The unknown key "other" is ignored, even though its value is an array.
  EXPECT_EQ(h.app.with_state([](AppState& s) { return s.settings.games["g"].args; }), "-b");
  // The array form again, with two of the four fields: the missing ones take their defaults. The
  // new settings replace the old entry for "g" as a whole, so "-b" is gone.
  EXPECT_EQ(answer(R"({"id":"g","settings":["beta","-c"]})"), "<ok>");
  EXPECT_EQ(h.app.with_state([](AppState& s) { return s.settings.games["g"]; }),
            (GameSettings{"beta", "-c", {}, std::nullopt}));
}

TEST(Dispatcher, ABodyThatThrowsRejectsItsInvocation) {
  Harness h;
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void.
  h.dispatcher.add(CommandSpec{"throw_inline", {}, InlineBody([](App&, const CommandArgs&) -> CommandResult {
                                 throw std::runtime_error("boom");
                               })});
  // The body never calls finish, so the answer has to come from whoever catches the exception;
  // otherwise send() would wait for ever.
  h.dispatcher.add(CommandSpec{"throw_async", {}, AsyncBody([](const AsyncCall&) { throw std::logic_error("bang"); })});
  EXPECT_EQ(h.send(R"({"cmd":"throw_inline","args":{}})"),
            R"({"ok":false,"error":{"code":"internal","message":"the command failed: boom"}})");
  EXPECT_EQ(h.send(R"({"cmd":"throw_async","args":{}})"),
            R"({"ok":false,"error":{"code":"internal","message":"the command failed: bang"}})");
  // The program goes on answering.
  EXPECT_NE(h.send(R"({"cmd":"app_info","args":{}})").find(R"("ok":true)"), std::string::npos);
}

TEST(ShellBridge, EventsReachEachSubscriptionUntilItEnds) {
  Harness h;
  // Ids come from one counter for all events, so "game" gets 3 although it is the first
  // subscription to that event.
  const std::string first = h.send(R"({"cmd":"shell:listen","args":{"event":"task"}})");
  const std::string second = h.send(R"({"cmd":"shell:listen","args":{"event":"task"}})");
  const std::string other = h.send(R"({"cmd":"shell:listen","args":{"event":"game"}})");
  EXPECT_EQ(first, R"({"ok":true,"value":1})");
  EXPECT_EQ(second, R"({"ok":true,"value":2})");
  EXPECT_EQ(other, R"({"ok":true,"value":3})");

  // Emits from a thread other than the one that subscribed. The join makes sure that the
  // deliveries are complete and visible before they are compared.
  std::thread worker([&] { h.bridge.emit("task", kel::json::Value::parse(R"({"game":"demo","done":false})")); });
  worker.join();
  // One emit gives one delivery for each subscription to the event, in the order of their ids; the
  // "game" subscription gets nothing.
  EXPECT_EQ(h.channel->delivered, (std::vector<Delivery>{{"task", 1, R"({"game":"demo","done":false})"},
                                                        {"task", 2, R"({"game":"demo","done":false})"}}));

  EXPECT_EQ(h.send(R"({"cmd":"shell:unlisten","args":{"event":"task","id":1}})"), R"({"ok":true,"value":null})");
  h.channel->delivered.clear();
  // The payload is JSON text, so the string x arrives with its quotes.
  h.bridge.emit("task", kel::json::Value("x"));
  h.bridge.emit("nettest", kel::json::Value("nobody listens"));
  EXPECT_EQ(h.channel->delivered, (std::vector<Delivery>{{"task", 2, "\"x\""}}));

  // A new page starts with no subscriptions.
  h.bridge.page_started();
  h.channel->delivered.clear();
  // Subscription 3 to "game" was never ended by unlisten, so only page_started can have removed
  // it.
  h.bridge.emit("game", kel::json::Value(1));
  EXPECT_TRUE(h.channel->delivered.empty());
}

}  // namespace

namespace {

// Messages and navigation are taken only from pages of our own origin.
TEST(PageOrigin, OnlyPagesOfTheOriginItselfAreOurs) {
  struct Case {
    const char* uri;
    bool ours;
  };
  const Case cases[] = {
      {"kel://app", true},
      {"kel://app/", true},
      {"kel://app/index.html", true},
      {"kel://app/assets/index.js?x#y", true},
      {"kel://app.evil/index.html", false},
      {"kel://appx/index.html", false},
      {"kel://app:8080/index.html", false},
      {"kel://ap", false},
      {"KEL://app/index.html", false},
      {"https://app/index.html", false},
      {"http://127.0.0.1/kel://app/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_page_of("kel://app", c.uri), c.ours) << c.uri;
  // An empty origin is a prefix of every address, yet no page belongs to it.
  EXPECT_FALSE(is_page_of("", "kel://app/index.html"));
}

}  // namespace
