#pragma once
// A GTK program holding a detailed picture on the clipboard (tests/e2e/picture_owner_app.cpp),
// and the check that PNG bytes are that very picture.

#include <filesystem>
#include <string>

#include "e2e/desktop_bed.hpp"

namespace sorvel::testing {

class PictureOwner {
 public:
  // Returns once the program holds the clipboard.
  PictureOwner(const std::filesystem::path& folder, int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  // Whether `png` decodes to the program's picture, pixel for pixel.
  bool same_picture(const std::string& png) const;

 private:
  int width_, height_;
  Process process_;
};

}  // namespace sorvel::testing
