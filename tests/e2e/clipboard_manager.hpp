#pragma once
// A clipboard manager as X11 desktops run one: it owns CLIPBOARD_MANAGER and, when the
// clipboard's owner is about to end and asks it to (SAVE_TARGETS), reads the clipboard's text
// before that owner goes. It serves on a connection and a thread of its own.

#include <mutex>
#include <optional>
#include <string>

namespace sorvel::testing {

class ClipboardManagerStandIn {
 public:
  ClipboardManagerStandIn();
  ~ClipboardManagerStandIn();
  ClipboardManagerStandIn(const ClipboardManagerStandIn&) = delete;
  ClipboardManagerStandIn& operator=(const ClipboardManagerStandIn&) = delete;

  // How many save requests came, and the text read for the last one.
  int requests();
  std::optional<std::string> saved_text();

 private:
  struct Impl;
  std::mutex mutex_;
  int requests_ = 0;
  std::optional<std::string> saved_;
  Impl* impl_;  // last: its thread ends before the above go
};

}  // namespace sorvel::testing
