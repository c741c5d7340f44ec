// A picture program for the desktop tests: it puts a picture of the given size on the
// clipboard the way image viewers and screenshot tools do (each picture form is encoded when a
// program asks for it), then writes FILE once it holds the clipboard, and serves it until
// ended.
//   picture_owner_app WIDTH HEIGHT FILE

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

#include "e2e/picture_pattern.hpp"

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 4) return 2;
  const int width = std::atoi(argv[1]), height = std::atoi(argv[2]);
  GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  guchar* pixels = gdk_pixbuf_get_pixels(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) pixels[y * stride + x * 3 + c] = sorvel::testing::picture_channel(x, y, c);
    }
  }
  gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), picture);
  gdk_display_sync(gdk_display_get_default());
  if (FILE* ready = std::fopen(argv[3], "w")) std::fclose(ready);
  gtk_main();
  return 0;
}
