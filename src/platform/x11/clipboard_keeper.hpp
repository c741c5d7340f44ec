#pragma once
// Keeps what this process gives back to the clipboard alive after the process ends: the
// content goes to a small holder program of ours (sorvel-clipboard-holder, beside the
// executable), which owns the clipboard with it and serves it until another program takes the
// clipboard, then exits. One holder waits ready at any time (started, and connected to the
// display), so no process starts when content is handed over; a waiting holder ends with this
// process (its end of the socket closes).
//
// Thread-safe; `hand_over` is called off the event loop.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/clipboard.hpp"

namespace sorvel::platform {

// A holder first says it is ready (one byte, '+'). What it is sent then: `Hold`: take the clipboard now with `snapshot` when the window
// `window` holds it (any owner for 0), answer "1" or "0", and serve it. `Arm`: keep
// `snapshot` (no answer) and wait for one word: `Take` (as `Hold`, with the content kept),
// `Drop` (leave), or the socket's end (this process gone: take the clipboard with it).
struct HolderMessage {
  enum class Kind : std::uint64_t { Hold = 1, Arm = 2, Take = 3, Drop = 4 };
  Kind kind = Kind::Hold;
  std::uint64_t window = 0;
  ClipboardSnapshot snapshot;
};
std::string encode_holder_message(const HolderMessage& message);
// None when `bytes` is not one whole message.
std::optional<HolderMessage> decode_holder_message(std::string_view bytes);
// The length of the whole message that `bytes` starts with, once its length is there.
std::optional<std::size_t> holder_message_size(std::string_view bytes);

class ClipboardKeeper {
 public:
  // The holder program beside the running executable; none when it is not there (a test
  // program, say).
  static std::optional<std::filesystem::path> holder_beside_this_program();
  explicit ClipboardKeeper(std::filesystem::path holder);
  ~ClipboardKeeper();
  ClipboardKeeper(const ClipboardKeeper&) = delete;
  ClipboardKeeper& operator=(const ClipboardKeeper&) = delete;

  // Gives `snapshot` to the waiting holder (`wait`: one still starting too) and waits (a few
  // seconds at most) until it holds the clipboard; false when it could not take it (the
  // window `window` no longer holds the clipboard, or no holder was ready). A new holder is
  // started meanwhile, off this thread.
  bool hand_over(std::uint64_t window, const ClipboardSnapshot& snapshot, bool wait = true);

  // A holder keeping a content, ready to take the clipboard with it: at `take`, or should
  // this process end first. Dropping it lets the holder go.
  class Armed {
   public:
    ~Armed();
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
    const ClipboardSnapshot& snapshot() const { return snapshot_; }
    // The holder takes the clipboard now when `window` holds it (any owner for 0): whether it
    // did; none when the holder is gone.
    std::optional<bool> take(std::uint64_t window);

   private:
    friend class ClipboardKeeper;
    Armed(int socket, ClipboardSnapshot snapshot) : socket_(socket), snapshot_(std::move(snapshot)) {}
    int socket_;
    ClipboardSnapshot snapshot_;
  };
  // None when no holder is ready in time (one still starting is waited for).
  std::unique_ptr<Armed> arm(const ClipboardSnapshot& snapshot);

  // Runs `work` on the keeper's own thread as soon as a holder is ready, in place of any
  // earlier work not yet run. A null `work` takes that back, and waits for one running to end.
  void when_ready(std::function<void()> work);

 private:
  // The waiting holder's socket, taken for one use (a new one is started); -1 for none.
  int take_ready(std::chrono::milliseconds wait);
  void start_holders();
  // A new waiting holder: the socket to it, or -1.
  int spawn_holder();

  const std::filesystem::path holder_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int ready_ = -1;         // the socket to the waiting holder
  bool wanted_ = true;     // a new holder is to be started
  bool failed_ = false;    // the last start failed: hand-overs do not wait for one
  bool stopping_ = false;
  std::function<void()> pending_;  // run once a holder is ready
  bool working_ = false;           // `pending_`'s work runs
  std::thread starter_;    // last
};

}  // namespace sorvel::platform
