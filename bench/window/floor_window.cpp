// The floor of the window benchmark: the least a window of the launcher's
// kind can cost. GTK 3 and WebKitGTK 4.1 only, with the launcher's web-view
// settings (ephemeral context, CPU painting, no developer extras, no windows
// opened by script, its own URI scheme), 1180 x 760, showing a one-line page
// from that scheme: a line of text in the default font, and one square where
// the launcher's first game tile shows, so the benchmark sees it painted the
// same way.
//
//   kel_bench_window_floor
//
// Ends with SIGTERM or when the window is closed.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstring>

namespace {

constexpr const char* kPage =
    "<!doctype html><title>floor</title><body style=\"margin:0;background:#0d0b12\">"
    "<div style=\"margin:64px 16px;width:38px;height:38px;background:#3b5bdb\"></div>"
    "<p style=\"color:#ece9f4\">A window of GTK 3 and WebKitGTK 4.1 with one line of text.</p>";

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(std::strlen(kPage)), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)), "text/html");
  g_object_unref(stream);
}

gboolean quit(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "kel", &serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "kel");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kel");

  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Window floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 760);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, "kel://app/index.html");
  g_unix_signal_add(SIGTERM, &quit, nullptr);
  gtk_main();
  return 0;
}
