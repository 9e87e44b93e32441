// The floor of the window's icon benchmark: the least a window of the
// launcher's design can cost while a page asks for many icons. GTK 3 and
// WebKitGTK 4.1 only, with the launcher's web-view settings (ephemeral
// context, CPU painting, no developer extras, no windows opened by script,
// its own URI scheme), 1180 x 760. Its page asks for every icon at once
// through a script message handler "kel" with reply, as the launcher's page
// asks for media; each message is answered as soon as it comes with the same
// text the launcher answers ({"ok":true,"value":DATA_URL}, the data URL of
// the file's bytes in base64), made into a string of the message's context
// and handed to the reply. The page shows each icon in a card of a grid, as
// the launcher's achievements tab does.
//
//   kel_bench_window_icons_floor MEDIA_DIR CONTENT_TYPE [one-at-a-time]
//
// With "one-at-a-time" it answers one message at a time: the next once the
// page's load of the last answer's data URL has ended here, the least that
// WebKit keeps of such answers and loads at once.
//
// The icons are the files of MEDIA_DIR, in the order of their names. Driven
// as kel_bench_window_launcher --show-icons is: it says "ready" on standard
// output once its page has loaded, then takes one step for each line on
// standard input: "show" asks for every icon and waits until each shows
// ("shown N"), "leave" takes the cards away ("left"), "malloc" tells what the
// C allocator holds. Ends with SIGTERM, when the window is closed, or at the
// end of its input.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kPage = R"HTML(<!doctype html><title>icons floor</title>
<style>
  body { margin: 0; padding: 24px; background: #0d0b12; color: #ece9f4; font: 14px sans-serif; }
  .grid { display: grid; grid-template-columns: repeat(auto-fill, minmax(300px, 1fr)); gap: 10px; }
  .ach { display: flex; gap: 12px; padding: 12px; background: #16131d; border: 1px solid #2a2533; border-radius: 10px; }
  .icon { width: 52px; height: 52px; border-radius: 10px; background: #1f1b27; flex-shrink: 0; overflow: hidden;
          display: flex; align-items: center; justify-content: center; font-size: 22px; }
  .icon img { width: 100%; height: 100%; object-fit: cover; }
</style>
<body><div class="grid" id="grid"></div>
<script>
  const painted = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  const until = async (check) => { for (;;) { const v = check(); if (v) return v; await new Promise((r) => setTimeout(r, 50)); } };
  window.show = async (names) => {
    const grid = document.getElementById('grid');
    for (const [i, name] of names.entries()) {
      const card = document.createElement('div');
      card.className = 'ach';
      card.innerHTML = '<div class="icon">\u2606</div><div class="text"><div class="name"></div></div>';
      card.querySelector('.name').textContent = 'Achievement ' + i;
      grid.append(card);
      window.webkit.messageHandlers.kel.postMessage(JSON.stringify({ cmd: 'media', args: { sha: name } })).then((reply) => {
        const answer = JSON.parse(reply);
        if (!answer.ok) return;
        const img = document.createElement('img');
        img.src = answer.value;
        const box = card.querySelector('.icon');
        box.textContent = '';
        box.append(img);
      });
    }
    const shown = await until(() => {
      const icons = [...document.querySelectorAll('.ach .icon img')];
      return icons.length === names.length && icons.every((i) => i.complete && i.naturalWidth > 0) ? icons.length : 0;
    });
    await painted();
    return shown;
  };
  window.leave = async () => {
    document.getElementById('grid').replaceChildren();
    await painted();
    return true;
  };
</script>)HTML";

struct Floor {
  fs::path media;
  std::string content_type;
  bool one_at_a_time = false;
  std::deque<std::pair<WebKitScriptMessageReply*, std::string>> asked;  // in line, one at a time
  bool answering = false;  // an answer whose load has not ended yet
  std::vector<std::string> names;
  WebKitWebView* view = nullptr;
  bool ready = false;
};

Floor floor_state;

void say(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(std::strlen(kPage)), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)), "text/html");
  g_object_unref(stream);
}

// The name the page asks for: the "sha" of {"cmd":"media","args":{"sha":NAME}}.
std::string asked_name(const std::string& message) {
  const std::string key = "\"sha\":\"";
  const auto at = message.find(key);
  if (at == std::string::npos) return "";
  const auto end = message.find('"', at + key.size());
  return end == std::string::npos ? "" : message.substr(at + key.size(), end - at - key.size());
}

std::string answer_text(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return R"({"ok":false,"error":"no such icon"})";
  gchar* bytes = nullptr;
  gsize size = 0;
  if (!g_file_get_contents((floor_state.media / name).c_str(), &bytes, &size, nullptr))
    return R"({"ok":false,"error":"no such icon"})";
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes), size);
  g_free(bytes);
  std::string text = R"({"ok":true,"value":"data:)" + floor_state.content_type + ";base64,";
  text += encoded;
  text += "\"}";
  g_free(encoded);
  return text;
}

void answer(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& name) {
  const std::string text = answer_text(name);
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

JSCContext* reply_context = nullptr;  // of the page's messages, kept while answers wait

void answer_next() {
  if (floor_state.answering || floor_state.asked.empty()) return;
  auto [reply, name] = std::move(floor_state.asked.front());
  floor_state.asked.pop_front();
  floor_state.answering = true;
  answer(reply, reply_context, name);
  webkit_script_message_reply_unref(reply);
}

void on_load_ended(WebKitWebResource*, gpointer) {
  floor_state.answering = false;
  answer_next();
}

void on_resource(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest* request, gpointer) {
  if (std::strncmp(webkit_uri_request_get_uri(request), "data:", 5) != 0) return;
  g_signal_connect(resource, "finished", G_CALLBACK(&on_load_ended), nullptr);
  g_signal_connect_swapped(resource, "failed", G_CALLBACK(&on_load_ended), resource);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  char* message = jsc_value_to_string(value);
  std::string name = asked_name(message != nullptr ? message : "");
  g_free(message);
  if (!floor_state.one_at_a_time) {
    answer(reply, jsc_value_get_context(value), name);
    return TRUE;
  }
  if (reply_context == nullptr) reply_context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  floor_state.asked.emplace_back(webkit_script_message_reply_ref(reply), std::move(name));
  answer_next();
  return TRUE;
}

// Runs a script in the page as the body of an async function, then says
// `word` (with the result when `with_result`) or the error.
void run_step(const std::string& script, const std::string& word, bool with_result) {
  struct Step {
    std::string word;
    bool with_result;
  };
  webkit_web_view_call_async_javascript_function(
      floor_state.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Step> step(static_cast<Step*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          say(std::string("error: ") + (error != nullptr ? error->message : "unknown"));
          g_clear_error(&error);
          return;
        }
        char* json = jsc_value_to_json(value, 0);
        say(step->with_result ? step->word + " " + (json != nullptr ? json : "null") : step->word);
        g_free(json);
        g_object_unref(value);
      },
      new Step{word, with_result});
}

std::string names_json() {
  std::string out = "[";
  for (const std::string& name : floor_state.names) out += (out.size() > 1 ? ",\"" : "\"") + name + "\"";
  return out + "]";
}

void on_main(std::function<void()> work) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void drive() {
  for (std::string step; std::getline(std::cin, step);) {
    if (step == "show") {
      on_main([] { run_step("return await window.show(" + names_json() + ");", "shown", true); });
    } else if (step == "leave") {
      on_main([] { run_step("return await window.leave();", "left", false); });
    } else if (step == "malloc") {
      const struct mallinfo2 m = mallinfo2();
      say("malloc in_use=" + std::to_string(m.uordblks) + " free=" + std::to_string(m.fordblks) +
          " mapped=" + std::to_string(m.hblkhd));
    } else {
      say("error: no step " + step);
    }
  }
  on_main([] { gtk_main_quit(); });
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || floor_state.ready) return;
  floor_state.ready = true;
  say("ready");
  std::thread(drive).detach();
}

gboolean quit(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4 || (argc == 4 && std::strcmp(argv[3], "one-at-a-time") != 0)) {
    std::fprintf(stderr, "usage: kel_bench_window_icons_floor MEDIA_DIR CONTENT_TYPE [one-at-a-time]\n");
    return 2;
  }
  floor_state.media = argv[1];
  floor_state.content_type = argv[2];
  floor_state.one_at_a_time = argc == 4;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(floor_state.media, error))
    if (entry.is_regular_file()) floor_state.names.push_back(entry.path().filename().string());
  std::sort(floor_state.names.begin(), floor_state.names.end());
  if (!gtk_init_check(nullptr, nullptr)) return 1;

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "kel", &serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "kel");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kel");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "kel", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::kel", G_CALLBACK(&on_message), nullptr);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  floor_state.view = view;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "load-changed", G_CALLBACK(&on_load_changed), nullptr);
  if (floor_state.one_at_a_time) g_signal_connect(view, "resource-load-started", G_CALLBACK(&on_resource), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Icons floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 760);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, "kel://app/index.html");
  g_unix_signal_add(SIGTERM, &quit, nullptr);
  gtk_main();
  return 0;
}
