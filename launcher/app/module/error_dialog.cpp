// A GTK message box for start-up errors that come before any window, in a
// module of its own so that it is still there when WebKitGTK is not.

#include <gtk/gtk.h>

extern "C" __attribute__((visibility("default"))) bool kel_show_error_dialog(const char* caption, const char* text) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text);
  gtk_window_set_title(GTK_WINDOW(dialog), caption);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}
