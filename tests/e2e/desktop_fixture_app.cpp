// A small text application for the desktop tests: one window with one multi-line text field.
//   --text T          the field's text
//   --select A:B      the characters [A, B) selected at start
//   --ignore-copy     Ctrl+C does nothing (an application that does not copy)
//   --log FILE        the field's text is written to FILE at start and after every change;
//                     FILE.ready receives the window id once the window has the keyboard
//   --title T, --at X,Y

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string log_path;
bool ready_written = false;

void write_whole(const std::string& path, const std::string& bytes) {
  std::string temp = path + ".tmp";
  FILE* f = std::fopen(temp.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  std::rename(temp.c_str(), path.c_str());
}

void log_buffer(GtkTextBuffer* buffer, gpointer) {
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  char* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
  write_whole(log_path, text);
  g_free(text);
}

void stop_copy(GtkTextView* view, gpointer) { g_signal_stop_emission_by_name(view, "copy-clipboard"); }

gboolean on_focus_in(GtkWidget* window, GdkEvent*, gpointer) {
  if (!ready_written) {
    ready_written = true;
    Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(window));
    write_whole(log_path + ".ready", std::to_string(xid));
  }
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  std::string text, title = "fixture";
  int from = 0, to = 0, x = 100, y = 100;
  bool ignore_copy = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--text") text = next();
    else if (a == "--select") std::sscanf(next().c_str(), "%d:%d", &from, &to);
    else if (a == "--ignore-copy") ignore_copy = true;
    else if (a == "--log") log_path = next();
    else if (a == "--title") title = next();
    else if (a == "--at") std::sscanf(next().c_str(), "%d,%d", &x, &y);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  gtk_window_move(GTK_WINDOW(window), x, y);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);

  GtkWidget* view = gtk_text_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  gtk_text_buffer_set_text(buffer, text.c_str(), -1);
  GtkTextIter start, end;
  gtk_text_buffer_get_iter_at_offset(buffer, &start, from);
  gtk_text_buffer_get_iter_at_offset(buffer, &end, to);
  gtk_text_buffer_select_range(buffer, &start, &end);
  if (ignore_copy) g_signal_connect(view, "copy-clipboard", G_CALLBACK(stop_copy), nullptr);
  log_buffer(buffer, nullptr);
  g_signal_connect(buffer, "changed", G_CALLBACK(log_buffer), nullptr);

  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
