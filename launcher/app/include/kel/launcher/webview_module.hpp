#pragma once
// The boundary between the program and its web-view module (libkel-webview.so,
// the only part that links WebKitGTK). Start-up loads the module at run time,
// so a missing WebKitGTK runtime is reported instead of stopping the loader.
//
// Threads: ShellHost is called on the main thread. PageChannel and Reply may
// be used from any thread; the module hands the work to the main thread,
// which alone touches GTK and WebKit. A PageChannel outlives its window: once
// the window is gone, what is asked of it does nothing (or answers that the
// window is closed).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kel::launcher {

inline constexpr int kWebviewModuleAbi = 3;
inline constexpr const char* kWebviewModuleFile = "libkel-webview.so";
inline constexpr const char* kWebviewModuleEntry = "kel_webview_module";

struct WindowSpec {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::string scheme;  // custom URI scheme of our pages, e.g. "kel"
  std::string origin;  // e.g. "kel://app"; navigation elsewhere is refused
  std::string page;    // path of the first page, e.g. "/index.html"
  std::span<const std::uint8_t> icon_png;  // the window icon, shown at icon_size when it decodes
  int icon_size = 0;
};

// Whether `uri` is a page of `origin` ("kel://app" itself or a path under it).
// Navigation and the page's messages are taken only from such pages; the
// test is on the exact text, so "kel://app.other" or "kel://appx/" fail it.
inline bool is_page_of(std::string_view origin, std::string_view uri) {
  if (origin.empty() || !uri.starts_with(origin)) return false;
  return uri.size() == origin.size() || uri[origin.size()] == '/';
}

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The page's pending promise for one message; answered once, from any thread.
class Reply {
 public:
  virtual ~Reply() = default;
  // `until_sent` is kept until the text has been handed to the page, or
  // dropped: the program holds back further work of the kind until then.
  // A text that carries a data URL (a JSON string "data:...") is one that
  // the page loads, as its images do, and its hold may stay longer: while
  // the data URLs handed on and not yet loaded pass a budget, until enough
  // of them have loaded, the page loads anew, or it has loaded none for a
  // few seconds.
  virtual void send(std::string text, std::shared_ptr<const void> until_sent) = 0;
};

// What the program may ask of the window, from any thread.
class PageChannel {
 public:
  virtual ~PageChannel() = default;
  // Calls the page's event entry with a subscription id and JSON payload.
  virtual void deliver(std::string event, std::int64_t id, std::string payload) = 0;
  // Ends the event loop; run() returns `code`.
  virtual void request_exit(int code) = 0;
  // Runs a script in the page as the body of an async function; `done` gets
  // its awaited result as JSON text, or an error.
  virtual void evaluate(std::string script, std::function<void(std::expected<std::string, std::string>)> done) = 0;
  // Saves a PNG picture of the page.
  virtual void snapshot(std::string png_path, std::function<void(bool)> done) = 0;
};

class ShellHost {
 public:
  virtual ~ShellHost() = default;
  // The window is up; `channel` reaches it while it lasts.
  virtual void attached(std::shared_ptr<PageChannel> channel) = 0;
  // The window is gone, before run() returns: nothing more reaches it.
  virtual void detached() = 0;
  // A new document starts: subscriptions of the old one end.
  virtual void page_started() = 0;
  virtual void page_loaded() = 0;
  // A message of our page to the handler "kel".
  virtual void message(std::string text, std::unique_ptr<Reply> reply) = 0;
  // A request for `path` under the page origin.
  virtual SchemeResponse serve(std::string_view path) = 0;
};

class WebviewModule {
 public:
  virtual int abi() const = 0;
  // The runtime's version; an error when it cannot be used.
  virtual std::expected<std::string, std::string> runtime_version() = 0;
  // Opens the window and runs the event loop until it closes (0) or an exit
  // is requested; an error when the window cannot be made.
  virtual std::expected<int, std::string> run(const WindowSpec& window, ShellHost& host) = 0;

 protected:
  ~WebviewModule() = default;
};

using WebviewModuleEntry = WebviewModule* (*)();

}  // namespace kel::launcher
