#pragma once
// The desktop clipboard: its text, its whole content (every form a program offered), and a
// counter of its changes.
//
// Content that this process puts on the clipboard is held here and handed to each program
// that asks for it, for as long as nobody else takes the clipboard. What it gives back to the
// user (a restore) goes on to a process of our own that serves it after this one ends, a
// crash included; what it still holds when it ends goes to the desktop's clipboard manager,
// when one runs, and to that process otherwise.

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
  // Its owner did not give the user's content (its text, or its picture when it has no text)
  // in time, or refused it: giving these entries back does not give the clipboard back.
  bool cut_short = false;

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

  // Everything the clipboard offers now, read within a few seconds however slow its owner
  // (other encodings of its picture are left out); none when it is empty or offers nothing
  // that could be read, and `cut_short` when the user's content could not be read. Not from
  // the event-loop thread. Until it is restored or dropped, the saved content is also kept
  // by a process of our own, which puts it back should this process end first.
  virtual std::optional<ClipboardSnapshot> save() = 0;
  // The last saved content will not be restored: nothing puts it back any more.
  virtual void drop_saved() = 0;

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

  // What `ticket` holds is served from now on by a process of our own that outlives this one
  // (a restore does this itself); nothing when another program took the clipboard meanwhile.
  virtual void keep_beyond_process(ClipboardTicket ticket) = 0;
};

}  // namespace sorvel::platform
