#pragma once
// The application on the user's desktop: summoning it over the window the user works in
// (copying that window's selection into the popup), the popup window's modes and place, and
// pasting a result back where the user was typing.
//
// Locks: `summon_mutex_` guards the double-press clock and the generation; `foreground_mutex_`
// the remembered window; `bar_mutex_` the bar height. `clipboard_turn_` is held for the whole
// of a capture (save, copy, read, give back) and of an insertion (save, paste, give back), so
// that one never takes the other's text for the user's clipboard. `popup_turn_` spans a
// summon's look at the generation and its showing of the bar, and a double press's swap of the
// windows, so that an older summon never shows the bar over the main window a double press has
// just opened. The two turns are never taken on the event-loop thread, so window requests are
// made while holding them; no other lock is held during one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "os/popup_geometry.hpp"
#include "os/terminals.hpp"
#include "os/window_ops.hpp"
#include "platform/clipboard.hpp"
#include "platform/desktop_windows.hpp"
#include "platform/keyboard.hpp"
#include "platform/monitors.hpp"

namespace sorvel::os {

struct DesktopServices {
  WindowOps& windows;
  platform::Clipboard& clipboard;
  platform::Keyboard& keyboard;
  platform::DesktopWindows& desktop;
  platform::Monitors& monitors;
  platform::Runtime& runtime;
  // Whether translucent windows show what lies behind them (read at every showing).
  std::function<bool()> transparency;
  // Whether the computer has a real graphics adapter (asked at most once).
  std::function<bool()> graphics_adapter;
  // The selection terminals copy to and paste from (PRIMARY); none where there is no such
  // selection, and a terminal's selection is then not read.
  platform::Clipboard* primary = nullptr;
};

class Desktop {
 public:
  explicit Desktop(DesktopServices services);

  // ---- summon ----

  // Runs `summon` on a thread of its own and returns at once.
  void start_summon();
  // Remembers the foreground window, copies its selection, opens the bar with it and sends
  // "sorvel-summon"; two calls within 600 ms open the main window instead. Over sorvel's own
  // popup it only gives the popup the keyboard: what it shows and the remembered window stay.
  void summon();
  // Remembers the window that has the keyboard now (a summon, or a dictation starting), unless
  // that is sorvel's own popup: the window remembered before stays.
  void remember_foreground_window();
  std::optional<platform::WindowId> foreground_window() const;

  // ---- the popup and the main window ----

  void show_popup(PopupMode mode);
  void hide_popup_window();
  void show_main_window();
  // The page's content height; kept for the bar and the dictation overlay.
  [[nodiscard]] Status resize_bar(double height);
  bool bar_glass() const { return glass_active_.load(); }
  // Ends toast mode; true when the popup was showing a toast.
  bool take_toast_shown() { return toast_shown_.exchange(false); }

  // ---- insertion ----

  // Puts `text` on the clipboard, gives the keyboard back to the remembered window, hides the
  // popup and pastes; then gives the user's clipboard back unless `keep_in_clipboard`. Fails
  // (pasting nothing) when the remembered window has been closed, or the text could not be
  // put on the clipboard.
  [[nodiscard]] Status paste_text(const std::string& text, bool keep_in_clipboard);

 private:
  // Copies the foreground window's selection and gives the user's clipboard back; no text when
  // the application copied nothing, and a notice for the bar when the user's clipboard could
  // not be kept (its owner too slow to give it) and now holds the selection.
  // `on_copied` runs as soon as the copy is seen, while the copied text settles.
  struct Captured {
    std::optional<std::string> text;
    std::optional<std::string> clipboard_notice;
  };
  Captured copy_selection(const std::function<void()>& on_copied);
  // A terminal's selection, read from PRIMARY; nothing is sent to the terminal.
  std::optional<std::string> terminal_selection(platform::WindowId window);
  // Sends the paste chord of the remembered window; true once it has fetched `text` (held
  // under `ticket` on the clipboard, and put in PRIMARY for a terminal that pastes that).
  bool press_paste(platform::ClipboardTicket ticket, const std::string& text);
  bool is_popup(platform::WindowId window);
  std::optional<Terminal> terminal_of_window(platform::WindowId window);
  void remember(platform::WindowId window);
  bool is_newest(std::uint64_t generation);
  // Shows the bar unless a newer summon has started; false when it has.
  bool show_bar_if_newest(std::uint64_t generation);
  std::optional<platform::Monitor> popup_monitor();
  void place_popup(double width, double height);
  bool gpu_present();

  DesktopServices s_;

  std::mutex summon_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_trigger_;
  std::uint64_t generation_ = 0;
  std::mutex popup_turn_;

  mutable std::mutex foreground_mutex_;
  std::optional<platform::WindowId> foreground_;

  std::mutex clipboard_turn_;

  mutable std::mutex bar_mutex_;
  std::optional<double> bar_height_;
  std::atomic<bool> toast_shown_{false};
  std::atomic<bool> glass_active_{false};
  std::once_flag gpu_once_;
  bool gpu_present_ = false;
};

}  // namespace sorvel::os
