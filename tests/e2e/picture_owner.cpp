/*
 * Launches the helper program that puts a generated picture on the clipboard, and checks PNG bytes
 * against that picture. The constructor passes the size and a ready-file path, then blocks until
 * the file appears. same_picture decodes the PNG with a gdk-pixbuf loader and compares each
 * pixel's red, green and blue bytes with picture_channel.
 */
#include "e2e/picture_owner.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <stdexcept>

#include "e2e/picture_pattern.hpp"

namespace sorvel::testing {

using namespace std::chrono_literals;

PictureOwner::PictureOwner(const std::filesystem::path& folder, int width, int height)
    : width_(width), height_(height) {
  static int count = 0;
  // The static counter gives each owner its own ready file in a shared folder: picture-1.ready,
  // then picture-2.ready.
  const std::filesystem::path ready = folder / ("picture-" + std::to_string(++count) + ".ready");
  process_ = Process({SORVEL_PICTURE_OWNER, std::to_string(width), std::to_string(height), ready.string()});
  if (!wait_until([&] { return std::filesystem::exists(ready); }, 60s)) {
    throw std::runtime_error("le programme d'image n'a pas pris le presse-papiers");
  }
}

bool PictureOwner::same_picture(const std::string& png) const {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return false;
  bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
              gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* picture = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // Only 8-bit samples are accepted, since the comparison reads one byte per channel.
  bool same = picture != nullptr && gdk_pixbuf_get_width(picture) == width_ &&
              gdk_pixbuf_get_height(picture) == height_ && gdk_pixbuf_get_bits_per_sample(picture) == 8;
  if (same) {
    const guchar* pixels = gdk_pixbuf_get_pixels(picture);
    // The stride covers row padding; with an alpha channel, channels is 4 and alpha is skipped.
    const int stride = gdk_pixbuf_get_rowstride(picture), channels = gdk_pixbuf_get_n_channels(picture);
    for (int y = 0; same && y < height_; ++y) {
      for (int x = 0; same && x < width_; ++x) {
        for (int c = 0; c < 3; ++c) same = same && pixels[y * stride + x * channels + c] == picture_channel(x, y, c);
      }
    }
  }
  // Dropping the loader also releases the pixbuf it returned.
  g_object_unref(loader);
  return same;
}

}  // namespace sorvel::testing
