#pragma once
// A program holding the clipboard that is slow to give what it holds: it offers its text and
// a number of image forms, waits before each answer as a busy program does, and may send its
// text in pieces (INCR), one piece after each pause. It serves on a connection and a thread of
// its own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

namespace sorvel::testing {

struct SlowOwnerOptions {
  std::string text;
  int image_forms = 0;
  // Each image form takes this long to make: the owner answers nothing else meanwhile.
  std::chrono::milliseconds per_image{0};
  // The wait before every other answer (the list of forms, the text).
  std::chrono::milliseconds per_answer{0};
  // Above 0: the text goes in pieces of this many bytes, each after `per_piece`.
  std::size_t piece = 0;
  std::chrono::milliseconds per_piece{0};
};

class SlowClipboardOwner {
 public:
  explicit SlowClipboardOwner(SlowOwnerOptions options);
  SlowClipboardOwner(std::string text, int image_forms, std::chrono::milliseconds per_image)
      : SlowClipboardOwner(SlowOwnerOptions{std::move(text), image_forms, per_image}) {}
  ~SlowClipboardOwner();
  SlowClipboardOwner(const SlowClipboardOwner&) = delete;
  SlowClipboardOwner& operator=(const SlowClipboardOwner&) = delete;

  // Takes the clipboard (again) and returns once it holds it.
  void take();
  // How many image forms were asked for since the last `take`.
  int image_requests() const { return image_requests_.load(); }
  // How much of its text went out in pieces since the last `take`.
  std::size_t text_bytes_sent() const { return text_bytes_sent_.load(); }
  // The names of the image forms it offers.
  static std::string image_form(int i) { return "image/x-lent-" + std::to_string(i); }

 private:
  struct Impl;
  const SlowOwnerOptions options_;
  std::mutex mutex_;
  std::condition_variable taken_;
  bool take_asked_ = false;
  std::atomic<int> image_requests_{0};
  std::atomic<std::size_t> text_bytes_sent_{0};
  Impl* impl_;  // last: its thread ends before the above go
};

}  // namespace sorvel::testing
