/*
 * Routes page messages to the subscription table or to the dispatcher, and sends results and
 * events back as JSON text. message wraps the Reply in a ReplyAnswer before reading the text, so
 * malformed, dispatched and abandoned calls all settle through one object. mutex_ guards the
 * channel, the subscriptions and the id counter; pages_ is atomic and shared with the answers,
 * which read it without that mutex.
 */
#include "shell/shell_bridge.hpp"

#include <fmt/format.h>

#include "shell/page_message.hpp"

namespace kel::launcher {
namespace {

// Answers the page's promise once; an answer never given still settles it.
class ReplyAnswer final : public Answer {
 public:
  // page_ is loaded through the member, as the parameter has been moved from by then; this relies
  // on pages_ being declared before page_.
  ReplyAnswer(std::unique_ptr<Reply> reply, std::shared_ptr<const std::atomic<std::uint64_t>> pages)
      : reply_(std::move(reply)), pages_(std::move(pages)), page_(pages_->load()) {}
  ~ReplyAnswer() override {
    if (reply_) settle(false, json::write_compact(json::Value("the command ended without an answer")), nullptr);
  }
  void resolve(std::string json) override { settle(true, std::move(json), nullptr); }
  void reject(std::string json) override { settle(false, std::move(json), nullptr); }
  // The hold stays with the text until the window has handed it to the page.
  void settle(bool ok, std::string json, AnswerHold hold) override {
    std::lock_guard lock(mutex_);
    // The first answer wins: sending resets reply_, so a later resolve, reject or the destructor
    // does nothing.
    if (!reply_) return;
    // `json` is pasted in as is and must already be JSON text: resolve("7") sends
    // {"ok":true,"value":7}.
    reply_->send(fmt::format("{{\"ok\":{},\"{}\":{}}}", ok, ok ? "value" : "error", json), std::move(hold));
    reply_.reset();
  }
  bool reader_gone() const override { return pages_->load() != page_; }

 private:
  std::mutex mutex_;
  std::unique_ptr<Reply> reply_;
  std::shared_ptr<const std::atomic<std::uint64_t>> pages_;
  std::uint64_t page_;  // the document that asked
};

json::Value text_value(std::string text) { return json::Value(std::move(text)); }

}  // namespace

void ShellBridge::attached(std::shared_ptr<PageChannel> channel) {
  std::lock_guard lock(mutex_);
  channel_ = std::move(channel);
}

void ShellBridge::detached() {
  std::lock_guard lock(mutex_);
  channel_.reset();
}

std::shared_ptr<PageChannel> ShellBridge::channel() {
  std::lock_guard lock(mutex_);
  return channel_;
}

void ShellBridge::page_started() {
  std::lock_guard lock(mutex_);
  // Subscriptions end with the document that made them. next_id_ is not reset, so a new document's
  // ids differ from the old one's. Raising the count makes reader_gone true for answers created
  // earlier.
  subscriptions_.clear();
  pages_->fetch_add(1);
}

void ShellBridge::emit(std::string_view event, const json::Value& payload) {
  std::string text = json::write_compact(payload);
  std::lock_guard lock(mutex_);
  if (channel_ == nullptr) return;
  auto [first, last] = subscriptions_.equal_range(event);
  for (auto it = first; it != last; ++it) channel_->deliver(std::string(event), it->second, text);
}

void ShellBridge::request_exit(int code) {
  if (auto channel = this->channel()) channel->request_exit(code);
}

void ShellBridge::message(std::string text, std::unique_ptr<Reply> reply) {
  auto answer = std::make_shared<ReplyAnswer>(std::move(reply), pages_);
  auto read = read_page_message(text);
  if (!read) return answer->reject(json::write_compact(text_value(std::move(read.error()))));
  const std::string& cmd = read->cmd;
  json::Value& args = read->args;

  if (cmd == "shell:listen" || cmd == "shell:unlisten") {
    CommandArgs reader(cmd, args);
    auto event = reader.string("event");
    if (!event) return answer->reject(json::write_compact(text_value(event.error().text)));
    if (cmd == "shell:listen") {
      std::lock_guard lock(mutex_);
      std::int64_t id = next_id_++;
      subscriptions_.emplace(*event, id);
      return answer->resolve(std::to_string(id));
    }
    auto id = reader.read<std::int64_t>("id");
    if (!id) return answer->reject(json::write_compact(text_value(id.error().text)));
    {
      std::lock_guard lock(mutex_);
      // Event and id must both match. An id that is unknown or listed under another event removes
      // nothing, and the answer is still null.
      auto [first, last] = subscriptions_.equal_range(*event);
      for (auto it = first; it != last; ++it) {
        if (it->second == *id) {
          subscriptions_.erase(it);
          break;
        }
      }
    }
    return answer->resolve("null");
  }

  if (!dispatcher_.dispatch_command(cmd, std::move(args), answer))
    answer->reject(json::write_compact(text_value(unknown_command_text(cmd))));
}

}  // namespace kel::launcher
