#pragma once
// A program holding the clipboard that is slow to give its pictures: it offers its text and a
// number of image forms, answers the text at once and each image form only after a delay, as
// a busy image editor does. It serves on a connection and a thread of its own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace sorvel::testing {

class SlowClipboardOwner {
 public:
  SlowClipboardOwner(std::string text, int image_forms, std::chrono::milliseconds per_image);
  ~SlowClipboardOwner();
  SlowClipboardOwner(const SlowClipboardOwner&) = delete;
  SlowClipboardOwner& operator=(const SlowClipboardOwner&) = delete;

  // Takes the clipboard (again) and returns once it holds it.
  void take();
  // How many image forms were asked for since the last `take`.
  int image_requests() const { return image_requests_.load(); }
  // The names of the image forms it offers.
  static std::string image_form(int i) { return "image/x-lent-" + std::to_string(i); }

 private:
  struct Impl;
  const std::string text_;
  const std::chrono::milliseconds per_image_;
  std::mutex mutex_;
  std::condition_variable taken_;
  bool take_asked_ = false;
  std::atomic<int> image_requests_{0};
  Impl* impl_;  // last: its thread ends before the above go
};

}  // namespace sorvel::testing
