#pragma once
// The program's side of the page bridge: the page's messages become command
// invocations or event subscriptions, and events reach the subscribed page
// callbacks.
//
// A message is JSON text {"cmd": name, "args": {...}}; its answer is
// {"ok":true,"value":...} or {"ok":false,"error":...}. "shell:listen"
// {event} answers a subscription id, "shell:unlisten" {event, id} ends it.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kel/json/json.hpp"
#include "shell/asset_table.hpp"
#include "kel/launcher/dispatcher.hpp"
#include "kel/launcher/webview_module.hpp"

namespace kel::launcher {

class ShellBridge : public ShellHost, public Shell {
 public:
  ShellBridge(Dispatcher& dispatcher, const AssetTable& assets) : dispatcher_(dispatcher), assets_(assets) {}

  // To every subscription of `event`; from any thread. A failure is ignored.
  void emit(std::string_view event, const json::Value& payload) override;
  // Asks the window's event loop to end with `code`; nothing once it is gone.
  void request_exit(int code) override;
  // The window's channel, or null before it shows and after it is gone.
  std::shared_ptr<PageChannel> channel();

  void attached(std::shared_ptr<PageChannel> channel) override;
  void detached() override;
  void page_started() override;
  void page_loaded() override {}
  void message(std::string text, std::unique_ptr<Reply> reply) override;
  SchemeResponse serve(std::string_view path) override { return serve_asset(assets_, path); }

 private:
  Dispatcher& dispatcher_;
  const AssetTable& assets_;
  std::mutex mutex_;
  std::shared_ptr<PageChannel> channel_;
  std::multimap<std::string, std::int64_t, std::less<>> subscriptions_;
  std::int64_t next_id_ = 1;
  // The documents started so far: a call belongs to the one that was
  // current when it came, and its reader is gone once another has started.
  std::shared_ptr<std::atomic<std::uint64_t>> pages_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace kel::launcher
