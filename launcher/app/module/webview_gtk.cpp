// The web-view module: one GTK window with a WebKitGTK view that shows our
// pages from a custom scheme, passes the page's messages to the program, and
// runs every GTK and WebKit call on the main thread.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kel/launcher/webview_module.hpp"

namespace {

using kel::launcher::PageChannel;
using kel::launcher::Reply;
using kel::launcher::SchemeResponse;
using kel::launcher::ShellHost;
using kel::launcher::WindowSpec;

// Runs `work` on the main loop. Always queued, never run on the calling
// thread: outside a running loop GLib would run an invoked function on
// whichever thread asked, and only the main thread may touch GTK.
void on_main(std::function<void()> work) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

constexpr const char* kClosedText = "the window is closed";
constexpr const char* kStoppedText = "the page stopped working";

// A page loaded anew whose web process ends again before it has loaded, or
// this soon after, would only end again: the window shows that it stopped.
constexpr gint64 kReloadedPageLife = 60 * G_USEC_PER_SEC;

std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// The length of the data URL that an answer's text carries as a JSON string
// ("data:..."), or 0.
std::size_t data_url_length(std::string_view text) {
  const auto start = text.find("\"data:");
  if (start == std::string_view::npos) return 0;
  const auto end = text.find('"', start + 1);
  return end == std::string_view::npos ? 0 : end - start - 1;
}

// Paces the answers that carry a data URL by the loads they start. The page
// puts such a URL straight into an image, and WebKit reports each load of it
// to this process with the whole URL, several times over; what the main
// thread has not yet taken up of those reports waits in memory. A page that
// gets its answers faster than that piles them up, by the hundred megabytes
// for a page of large icons. So an answer's hold stays while the URLs handed
// to the page and not yet loaded pass kInFlightBudget bytes: the program then
// hands such answers on no faster than the loads end. The page loads them in
// the order it got them, so each data URL load that ends counts for the
// oldest. A page that loads none of them for kStallWait (it left the view
// that asked) lets go of them all, and the answers go on unheld until it
// loads a data URL again. Main thread only.
class LoadPacer : public std::enable_shared_from_this<LoadPacer> {
 public:
  void handed(std::string_view text, std::shared_ptr<const void> hold) {
    if (!hold || !pacing_) return;
    const std::size_t bytes = data_url_length(text);
    if (bytes == 0) return;
    in_flight_.push_back({bytes, std::move(hold)});
    active_at_ = g_get_monotonic_time();
    let_go();
    watch();
  }

  // A load that the page starts; `uri` is what it loads.
  void load_started(WebKitWebResource* resource, const char* uri) {
    if (uri == nullptr || std::strncmp(uri, "data:", 5) != 0) return;
    pacing_ = true;
    active_at_ = g_get_monotonic_time();
    if (in_flight_.empty()) return;
    // The two signals end one load: whichever comes first counts.
    auto ended = std::make_shared<bool>(false);
    for (const char* signal : {"finished", "failed"}) {
      g_signal_connect_data(resource, signal, G_CALLBACK(&LoadPacer::on_ended),
                            new Ended{weak_from_this(), ended},
                            [](gpointer data, GClosure*) { delete static_cast<Ended*>(data); }, G_CONNECT_SWAPPED);
    }
  }

  // The page is gone or loads anew: nothing it was given will be loaded.
  void release_all() { in_flight_.clear(); }

 private:
  static constexpr std::size_t kInFlightBudget = 16u << 20;
  static constexpr gint64 kStallWait = 3 * G_USEC_PER_SEC;
  static constexpr guint kCheckEveryMs = 250;

  struct InFlight {
    std::size_t bytes;
    std::shared_ptr<const void> hold;  // none once it is within the budget
  };
  struct Ended {
    std::weak_ptr<LoadPacer> pacer;
    std::shared_ptr<bool> counted;
  };

  // Lets go of the holds of the oldest URLs that fit the budget, and always
  // of the oldest one's.
  void let_go() {
    std::size_t bytes = 0;
    for (InFlight& f : in_flight_) {
      bytes += f.bytes;
      if (bytes > kInFlightBudget && &f != &in_flight_.front()) break;
      f.hold.reset();
    }
  }

  static void on_ended(gpointer data) {
    auto* ended = static_cast<Ended*>(data);
    if (std::exchange(*ended->counted, true)) return;
    auto self = ended->pacer.lock();
    if (!self) return;
    self->active_at_ = g_get_monotonic_time();
    if (self->in_flight_.empty()) return;
    self->in_flight_.pop_front();
    self->let_go();
  }

  // While answers are in flight, checks now and then that the page still loads them.
  void watch() {
    if (watching_) return;
    watching_ = true;
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kCheckEveryMs,
        [](gpointer data) -> gboolean {
          auto self = static_cast<std::weak_ptr<LoadPacer>*>(data)->lock();
          if (!self) return G_SOURCE_REMOVE;
          if (!self->in_flight_.empty() && g_get_monotonic_time() - self->active_at_ >= kStallWait) {
            self->release_all();
            self->pacing_ = false;
          }
          if (!self->in_flight_.empty()) return G_SOURCE_CONTINUE;
          self->watching_ = false;
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<LoadPacer>(weak_from_this()),
        [](gpointer data) { delete static_cast<std::weak_ptr<LoadPacer>*>(data); });
  }

  std::deque<InFlight> in_flight_;
  gint64 active_at_ = 0;  // the last answer handed on or data URL load seen, monotonic
  bool pacing_ = true;
  bool watching_ = false;
};

class PageReply final : public Reply {
 public:
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context, std::shared_ptr<LoadPacer> pacer)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        pacer_(std::move(pacer)) {}
  ~PageReply() override {
    if (reply_ == nullptr) return;
    on_main([reply = reply_, context = context_] {
      webkit_script_message_reply_return_error_message(reply, "no answer");
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  void send(std::string text, std::shared_ptr<const void> until_sent) override {
    if (reply_ == nullptr) return;
    // `until_sent` goes with the closure, run or dropped; once the text is
    // handed on, the pacer keeps it while the page's loads lag behind.
    on_main([reply = reply_, context = context_, pacer = std::move(pacer_), text = std::move(text),
             until_sent = std::move(until_sent)]() mutable {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
      pacer->handed(text, std::move(until_sent));
    });
    reply_ = nullptr;
    context_ = nullptr;
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::shared_ptr<LoadPacer> pacer_;
};

class Window;

// What the program holds of the window, from any thread. It may outlive the
// window: requests are queued and carried out on the main loop while the
// window lasts; once it is gone, each is answered at once with no window (an
// evaluation that the window is closed, a picture not taken, nothing else).
class WindowChannel final : public PageChannel, public std::enable_shared_from_this<WindowChannel> {
 public:
  using Work = std::function<void(Window*)>;

  void deliver(std::string event, std::int64_t id, std::string payload) override;
  void request_exit(int code) override;
  void evaluate(std::string script, std::function<void(std::expected<std::string, std::string>)> done) override;
  void snapshot(std::string png_path, std::function<void(bool)> done) override;

  // Main thread only: the window is up, or (null) gone.
  void bind(Window* window) {
    std::vector<Work> left;
    {
      std::lock_guard lock(mutex_);
      window_ = window;
      if (window == nullptr) left.swap(queued_);
    }
    for (Work& work : left) work(nullptr);
  }

 private:
  void post(Work work) {
    std::unique_lock lock(mutex_);
    if (window_ == nullptr) {
      lock.unlock();
      return work(nullptr);
    }
    queued_.push_back(std::move(work));
    if (queued_.size() > 1) return;  // a drain is on its way already
    lock.unlock();
    on_main([self = shared_from_this()] { self->drain(); });
  }

  // Main thread: the window cannot go while this runs.
  void drain() {
    std::vector<Work> works;
    Window* window = nullptr;
    {
      std::lock_guard lock(mutex_);
      works.swap(queued_);
      window = window_;
    }
    for (Work& work : works) work(window);
  }

  std::mutex mutex_;
  Window* window_ = nullptr;
  std::vector<Work> queued_;
};

class Window final {
 public:
  Window(const WindowSpec& spec, ShellHost& host) : spec_(spec), host_(host) {}

  std::expected<int, std::string> run() {
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
    // SIGTERM and SIGINT end the program as closing the window does, also
    // when one comes as soon as the window shows, before the loop runs.
    const guint on_term = g_unix_signal_add(SIGTERM, &Window::on_end_signal, this);
    const guint on_int = g_unix_signal_add(SIGINT, &Window::on_end_signal, this);
    // The page is dark; what GTK draws for it (a select's popup list) follows
    // the theme, so ask for the theme's dark variant.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

    // Website data (caches, storage, cookies) stays in memory: the page keeps
    // nothing, so nothing of it is written to disk.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, spec_.scheme.c_str(), &Window::serve, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, spec_.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, spec_.scheme.c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "kel", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::kel", G_CALLBACK(&Window::on_message), this);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         content, nullptr));
    g_object_unref(content);
    g_object_unref(context);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // The page is a few flat panels: drawn on the CPU it paints sooner, and the
    // web process keeps no GL context and buffers (about 100 MB less).
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&Window::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&Window::on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&Window::on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&Window::on_web_process_terminated), this);
    g_signal_connect(view_, "resource-load-started", G_CALLBACK(&Window::on_resource_load_started), this);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, spec_.title.c_str());
    gtk_window_set_role(window_, spec_.label.c_str());
    gtk_window_set_default_size(window_, spec_.width, spec_.height);
    GdkGeometry geometry{};
    geometry.min_width = spec_.min_width;
    geometry.min_height = spec_.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    set_icon();
    // A box around the view, so that a line of text can take its place.
    box_ = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    gtk_box_pack_start(box_, GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(box_));
    g_signal_connect(window_, "destroy", G_CALLBACK(&Window::on_destroy), this);

    auto channel = std::make_shared<WindowChannel>();
    channel->bind(this);
    host_.attached(channel);
    gtk_widget_show_all(GTK_WIDGET(window_));
    webkit_web_view_load_uri(view_, (spec_.origin + spec_.page).c_str());
    gtk_main();
    pacer_->release_all();  // the page is gone with the window
    g_source_remove(on_term);
    g_source_remove(on_int);
    // This object ends with run(): what is still queued for it, or asked of
    // the channel later, finds no window.
    channel->bind(nullptr);
    host_.detached();
    return exit_code_;
  }

  // These run on the main thread, called through the channel.

  void deliver(const std::string& event, std::int64_t id, const std::string& payload) {
    if (view_ == nullptr) return;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&args, "{sv}", "id", g_variant_new_int64(id));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    webkit_web_view_call_async_javascript_function(
        view_, "window.__kelHost && window.__kelHost.deliver(event, id, payload);", -1,
        g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void request_exit(int code) {
    exit_code_ = code;
    if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
  }

  void evaluate(const std::string& script, std::function<void(std::expected<std::string, std::string>)> done) {
    if (view_ == nullptr) return done(std::unexpected(std::string(stopped_ ? kStoppedText : kClosedText)));
    auto* boxed = new std::function<void(std::expected<std::string, std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(std::expected<std::string, std::string>)>> callback(
              static_cast<std::function<void(std::expected<std::string, std::string>)>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) return (*callback)(std::unexpected(take_error(error)));
          char* json = jsc_value_to_json(value, 0);
          std::string text = json != nullptr ? json : "null";
          g_free(json);
          g_object_unref(value);
          (*callback)(std::move(text));
        },
        boxed);
  }

  void snapshot(std::string png_path, std::function<void(bool)> done) {
    if (view_ == nullptr) return done(false);
    struct Job {
      std::string path;
      std::function<void(bool)> done;
    };
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Job> job(static_cast<Job*>(data));
          GError* error = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          g_clear_error(&error);
          bool ok = surface != nullptr && cairo_surface_write_to_png(surface, job->path.c_str()) == CAIRO_STATUS_SUCCESS;
          if (surface != nullptr) cairo_surface_destroy(surface);
          job->done(ok);
        },
        new Job{std::move(png_path), std::move(done)});
  }

 private:
  bool is_ours(const char* uri) const { return uri != nullptr && kel::launcher::is_page_of(spec_.origin, uri); }

  // The PNG decoder is built into gdk-pixbuf: no image module is loaded.
  void set_icon() {
    if (spec_.icon_png.empty()) return;
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type("image/png", &error);
    if (loader != nullptr) {
      gdk_pixbuf_loader_set_size(loader, spec_.icon_size, spec_.icon_size);
      if (gdk_pixbuf_loader_write(loader, spec_.icon_png.data(), spec_.icon_png.size(), &error) &&
          gdk_pixbuf_loader_close(loader, &error)) {
        if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window_, icon);
      } else {
        gdk_pixbuf_loader_close(loader, nullptr);
      }
      g_object_unref(loader);
    }
    if (error != nullptr) std::fprintf(stderr, "warning: the window has no icon: %s\n", take_error(error).c_str());
  }

  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Window*>(data);
    SchemeResponse r = self->is_ours(webkit_uri_scheme_request_get_uri(request))
                           ? self->host_.serve(webkit_uri_scheme_request_get_path(request))
                           : SchemeResponse{404, "text/plain", {}, "not found"};
    GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<Window*>(data);
    // Only while the main frame shows a page of our origin. The signal does not
    // name the sending frame; no frame of another origin can exist, as the
    // navigation policy refuses other origins for frames too.
    if (self->view_ == nullptr || !self->is_ours(webkit_web_view_get_uri(self->view_))) {
      webkit_script_message_reply_return_error_message(reply, "refused");
      return TRUE;
    }
    char* text = jsc_value_to_string(value);
    std::string message = text != nullptr ? text : "";
    g_free(text);
    self->host_.message(std::move(message),
                        std::make_unique<PageReply>(reply, jsc_value_get_context(value), self->pacer_));
    return TRUE;
  }

  static void on_resource_load_started(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest* request,
                                       gpointer data) {
    static_cast<Window*>(data)->pacer_->load_started(resource, webkit_uri_request_get_uri(request));
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<Window*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (!self->is_ours(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // The page's web process ended (it crashed, or the system ended it for
  // memory): the view keeps its last picture and takes no input until it
  // loads a page again. Once, the page is loaded anew; when that one ends as
  // well, soon, the window says so rather than loading it again and again.
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<Window*>(data);
    self->pacer_->release_all();
    if (self->view_ == nullptr) return;
    const gint64 since_reload = g_get_monotonic_time() - self->reloaded_at_;
    const bool again_soon = self->reloading_ || (self->reloaded_at_ != 0 && since_reload < kReloadedPageLife);
    std::fprintf(stderr, "kel: the page's web process ended (%s)%s\n",
                 reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory" : "crashed",
                 again_soon ? ", again soon after the page was loaded anew" : "; loading the page anew");
    if (again_soon) return self->show_stopped();
    self->reloading_ = true;
    webkit_web_view_load_uri(self->view_, (self->spec_.origin + self->spec_.page).c_str());
  }

  // In place of the view, a line of text drawn by GTK itself: no web process
  // is needed to show it. The view is hidden, not destroyed, as WebKit is
  // still in the middle of reporting on it.
  void show_stopped() {
    stopped_ = true;
    gtk_widget_hide(GTK_WIDGET(view_));
    view_ = nullptr;
    const std::string text =
        fmt::format("The page stopped working. Close this window and start {} again.", spec_.title);
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    gtk_box_pack_start(box_, label, TRUE, TRUE, 0);
    gtk_widget_show(label);
  }

  static gboolean on_end_signal(gpointer data) {
    auto* self = static_cast<Window*>(data);
    if (self->window_ != nullptr) {
      gtk_widget_destroy(GTK_WIDGET(self->window_));  // the close path: on_destroy ends the loop
    } else {
      gtk_main_quit();
    }
    return G_SOURCE_CONTINUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Window*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
      self->pacer_->release_all();
      self->host_.page_started();
    }
    if (event == WEBKIT_LOAD_FINISHED) {
      if (self->reloading_) self->reloaded_at_ = g_get_monotonic_time();
      self->reloading_ = false;
      self->host_.page_loaded();
    }
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Window*>(data);
    self->view_ = nullptr;
    self->box_ = nullptr;
    self->window_ = nullptr;
    gtk_main_quit();
  }

  const WindowSpec& spec_;
  ShellHost& host_;
  GtkWindow* window_ = nullptr;
  GtkBox* box_ = nullptr;
  WebKitWebView* view_ = nullptr;  // none once the window is gone or the page has stopped
  std::shared_ptr<LoadPacer> pacer_ = std::make_shared<LoadPacer>();
  bool reloading_ = false;         // the page is loading anew after its web process ended
  gint64 reloaded_at_ = 0;         // when that load last finished, monotonic
  bool stopped_ = false;
  int exit_code_ = 0;
};

void WindowChannel::deliver(std::string event, std::int64_t id, std::string payload) {
  post([event = std::move(event), id, payload = std::move(payload)](Window* window) {
    if (window != nullptr) window->deliver(event, id, payload);
  });
}

void WindowChannel::request_exit(int code) {
  post([code](Window* window) {
    if (window != nullptr) window->request_exit(code);
  });
}

void WindowChannel::evaluate(std::string script,
                             std::function<void(std::expected<std::string, std::string>)> done) {
  post([script = std::move(script), done = std::move(done)](Window* window) mutable {
    if (window == nullptr) return done(std::unexpected(std::string(kClosedText)));
    window->evaluate(script, std::move(done));
  });
}

void WindowChannel::snapshot(std::string png_path, std::function<void(bool)> done) {
  post([png_path = std::move(png_path), done = std::move(done)](Window* window) mutable {
    if (window == nullptr) return done(false);
    window->snapshot(std::move(png_path), std::move(done));
  });
}

class GtkWebviewModule final : public kel::launcher::WebviewModule {
 public:
  int abi() const override { return kel::launcher::kWebviewModuleAbi; }

  std::expected<std::string, std::string> runtime_version() override {
    return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version());
  }

  std::expected<int, std::string> run(const WindowSpec& spec, ShellHost& host) override {
    Window window(spec, host);
    return window.run();
  }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) kel::launcher::WebviewModule* kel_webview_module() {
  static GtkWebviewModule module;
  return &module;
}
