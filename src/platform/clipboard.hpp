#pragma once
// The desktop clipboard: its text, its whole content (every form a program offered), and a
// counter of its changes.
//
// Content that this process puts on the clipboard is held here and handed to each program
// that asks for it, for as long as nobody else takes the clipboard; when the process ends it
// is handed to the desktop's clipboard manager, when one runs.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace sorvel::platform {

// Everything the clipboard offered at one moment: one entry per form (target) that could be
// read, with the data exactly as its owner gave it.
struct ClipboardSnapshot {
  struct Entry {
    std::string target;  // "UTF8_STRING", "image/png", "text/html"…
    std::string type;    // the type the owner tagged the data with
    int format = 8;      // 8, 16 or 32 bits per item
    std::string data;
  };
  std::vector<Entry> entries;

  std::size_t size() const;
};

// Names one taking of the clipboard by this process.
using ClipboardTicket = std::uint64_t;

class Clipboard {
 public:
  // The most a snapshot holds; forms that would pass it are left out.
  static constexpr std::size_t kSnapshotLimit = 64u << 20;

  virtual ~Clipboard() = default;

  // Grows by at least one at every change of the clipboard's owner (a program copying).
  virtual std::uint64_t change_count() = 0;

  // Waits until `change_count` is no longer `seen`, or `bound` passes; whether it changed.
  // Woken by the change itself, not by polling.
  virtual bool wait_changed(std::uint64_t seen, std::chrono::milliseconds bound) = 0;

  // The clipboard as text; an error when it is empty, holds no text, or its owner does not
  // answer. Not from the event-loop thread.
  [[nodiscard]] virtual Result<std::string> read_text() = 0;

  // Takes the clipboard with `text`.
  [[nodiscard]] virtual Result<ClipboardTicket> write_text(const std::string& text) = 0;

  // Everything the clipboard offers now; none when it is empty or nothing could be read.
  // Not from the event-loop thread.
  virtual std::optional<ClipboardSnapshot> save() = 0;

  // Takes the clipboard with the content of `snapshot`.
  [[nodiscard]] virtual Result<ClipboardTicket> restore(const ClipboardSnapshot& snapshot) = 0;

  // How many times another program has fetched the content this process holds now.
  virtual std::uint64_t fetch_count() = 0;

  // Waits until another program fetches the content of `ticket` once more than `after`
  // counted (or the clipboard is taken from us, or `bound` passes). True when it was fetched.
  virtual bool wait_fetched(ClipboardTicket ticket, std::uint64_t after, std::chrono::milliseconds bound) = 0;

  // Puts `snapshot` back only while `ticket` still holds the clipboard; false (and nothing
  // done) when another program took it in the meantime.
  virtual bool restore_if_held(ClipboardTicket ticket, const ClipboardSnapshot& snapshot) = 0;
};

}  // namespace sorvel::platform
