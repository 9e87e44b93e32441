#include "command_driver.hpp"

#include <fmt/format.h>

namespace kel::cmd {
namespace {

using launcher::Answer;

// Answers one input line; an answer never given still gets a line.
class LineAnswer final : public Answer {
 public:
  LineAnswer(CommandDriver& driver, std::string id) : driver_(driver), id_(std::move(id)) {}
  ~LineAnswer() override {
    if (!done_) send("err", json::write_compact(json::Value("the command ended without an answer")));
  }
  void resolve(std::string json) override { send("ok", std::move(json)); }
  void reject(std::string json) override { send("err", std::move(json)); }

 private:
  void send(std::string_view key, std::string json) {
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
    }
    // In pieces, so that a large answer is not copied into its line.
    driver_.print({"{\"id\":", id_, ",\"", key, "\":", json, "}"});
    driver_.answered();
  }
  CommandDriver& driver_;
  std::string id_;
  std::mutex mutex_;
  bool done_ = false;
};

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// The "id" of a line that does not read as a whole, when its top-level
// object gave it before the reader stopped; null otherwise.
json::Value id_before_failure(std::string_view line) {
  json::Reader reader(line);
  if (reader.peek_ws() != '{' || !reader.enter()) return nullptr;
  json::Reader::MapState state;
  std::string key;
  bool has = false;
  while (reader.map_next_key(state, key, has) && has && reader.map_colon()) {
    if (key == "id") {
      json::Value id;
      return reader.read_any(id) ? std::move(id) : json::Value(nullptr);
    }
    if (!reader.skip_value()) break;
  }
  return nullptr;
}

}  // namespace

void CommandDriver::refuse(const json::Value& id, std::string_view text) {
  print(fmt::format("{{\"id\":{},\"err\":{}}}", json::write_compact(id), json::write_compact(json::Value(text))));
}

void CommandDriver::handle_line(std::string_view line) {
  if (blank(line)) return;
  // Read by the record reader, which refuses anything after the object but
  // white space: the JSON library's own parser ends a line at a NUL byte.
  json::Reader reader(line);
  json::Value request;
  // A value that cannot be read (nested past the reader's depth, cut off,
  // a broken string) is refused with the reader's own words.
  if (!reader.read_any(request)) return refuse(id_before_failure(line), reader.error().display());
  if (!reader.end_input() || !request.is_object() || !request.contains("cmd") || !request["cmd"].is_string() ||
      (request.contains("args") && !request["args"].is_object())) {
    return refuse(nullptr, "expected one JSON object a line: {\"id\": ANY, \"cmd\": NAME, \"args\": {...}}");
  }
  std::string id = json::write_compact(request.contains("id") ? request["id"] : json::Value(nullptr));
  std::string name = request["cmd"].get<std::string>();
  json::Value args = request.contains("args") ? request["args"] : json::Value::object();

  ++pending_;
  auto answer = std::make_shared<LineAnswer>(*this, id);
  if (!dispatcher_.dispatch_command(name, std::move(args), answer))
    answer->reject(json::write_compact(json::Value(launcher::unknown_command_text(name))));
}

bool CommandDriver::idle() {
  if (pending_.load() != 0) return false;
  launcher::App& app = dispatcher_.app();
  // Task workers and game watchers count until after their last event.
  if (app.app_threads() != 0) return false;
  return app.with_state([](launcher::AppState& s) { return s.tasks.empty() && s.running_games.empty(); });
}

std::optional<int> CommandDriver::exit_requested() const {
  if (!exit_requested_.load()) return std::nullopt;
  return exit_code_.load();
}

void CommandDriver::emit(std::string_view event, const json::Value& payload) {
  print(fmt::format("{{\"event\":{},\"payload\":{}}}", json::write_compact(json::Value(std::string(event))),
                    json::write_compact(payload)));
}

void CommandDriver::request_exit(int code) {
  exit_code_.store(code);
  exit_requested_.store(true);
}

void CommandDriver::print(const std::string& line) { print({line}); }

void CommandDriver::print(std::initializer_list<std::string_view> pieces) {
  std::lock_guard lock(out_mutex_);
  for (std::string_view piece : pieces) std::fwrite(piece.data(), 1, piece.size(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

}  // namespace kel::cmd
