#include "os/desktop.hpp"

#include <cmath>
#include <thread>

#include "base/diag.hpp"
#include "base/unicode.hpp"
#include "os/terminals.hpp"

namespace sorvel::os {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDoublePress = 600ms;
constexpr auto kModifierWait = 600ms;
constexpr auto kFirstWatch = 450ms;
constexpr auto kSecondWatch = 700ms;
constexpr auto kSettle = 30ms;
constexpr auto kBeforePaste = 80ms;
// A paste is pulled by the target: the user's clipboard comes back once it has fetched the
// text, or after this bound for a target that never asks.
constexpr auto kFetchBound = 3000ms;
// Room for a target that asks for the text in a second form right after the first.
constexpr auto kAfterFetch = 50ms;

constexpr std::string_view kSelectionTooLong = "La sélection est trop longue pour sorvel.";

}  // namespace

Desktop::Desktop(DesktopServices services) : s_(std::move(services)) {}

// ---------------------------------------------------------------- summon

void Desktop::start_summon() {
  if (auto started = s_.runtime.spawn("summon", [this](std::stop_token) { summon(); }); !started) {
    diag::line("Barre : {}", started.error());
  }
}

bool Desktop::is_popup(platform::WindowId window) {
  if (window == 0) return false;
  auto popup = s_.windows.native_window(kPopupWindow);
  return popup && *popup == window;
}

void Desktop::remember(platform::WindowId window) {
  std::lock_guard lock(foreground_mutex_);
  foreground_ = window;  // a present value even when no window had the keyboard
}

void Desktop::remember_foreground_window() {
  platform::WindowId window = s_.desktop.active_window();
  // Nothing is ever copied from or pasted into sorvel's own popup.
  if (!is_popup(window)) remember(window);
}

std::optional<platform::WindowId> Desktop::foreground_window() const {
  std::lock_guard lock(foreground_mutex_);
  return foreground_;
}

void Desktop::summon() {
  const platform::WindowId active = s_.desktop.active_window();
  // A press while the popup has the keyboard (the bar with its run and answer, or a dictation)
  // changes nothing of it: the popup keeps the keyboard.
  const bool over_popup = is_popup(active);
  std::uint64_t mine = 0;
  bool double_press = false;
  {
    std::lock_guard lock(summon_mutex_);
    auto now = Clock::now();
    if (last_trigger_) {
      auto since = now > *last_trigger_ ? now - *last_trigger_ : Clock::duration::zero();
      double_press = since < kDoublePress;
    }
    // A capture still under way for the bar stays the newest.
    if (double_press || !over_popup) mine = ++generation_;
    last_trigger_ = double_press ? std::nullopt : std::optional(now);
  }
  if (double_press) {
    std::lock_guard turn(popup_turn_);
    hide_popup_window();
    show_main_window();
    return;
  }
  if (over_popup) {
    s_.desktop.activate(active);
    s_.windows.focus(kPopupWindow);
    return;
  }

  remember(active);

  // The user may still hold the shortcut: Ctrl+C must not arrive as Alt+Ctrl+C.
  if (!s_.keyboard.wait_modifiers_released(kModifierWait)) s_.keyboard.release_held();

  // Putting the bar's window on screen and giving it the keyboard takes about as long as the
  // copied text is left to settle, so it is done meanwhile; the page hears of the summon once
  // the text has been read.
  bool shown = false;
  Captured captured = terminal_of_window(active)
                          ? Captured{terminal_selection(active), std::nullopt}
                          : copy_selection([&] { shown = show_bar_if_newest(mine); });
  std::optional<std::string> text = std::move(captured.text);
  if (!is_newest(mine)) return;  // a newer summon shows its own result
  if (text && unicode::trim(*text).empty()) text.reset();
  if (!shown && !show_bar_if_newest(mine)) return;

  OrderedJson payload = OrderedJson::object();
  payload["text"] = text ? OrderedJson(*text) : OrderedJson(nullptr);
  payload["canInsert"] = true;
  payload["missingPermission"] = nullptr;
  if (captured.clipboard_notice) payload["notice"] = *captured.clipboard_notice;
  if (!s_.windows.emit(kPopupWindow, "sorvel-summon", payload)) {
    // Never the previous selection: the bar opens without text, and says why.
    diag::line("Barre : la sélection ({} octets) est trop grande pour la barre, elle s'ouvre sans texte",
               text ? text->size() : 0);
    payload["text"] = nullptr;
    payload["notice"] = std::string(kSelectionTooLong);
    (void)s_.windows.emit(kPopupWindow, "sorvel-summon", payload);
  }
}

std::optional<std::string> Desktop::terminal_selection(platform::WindowId window) {
  if (s_.primary == nullptr || !s_.desktop.holds_primary_selection(window)) return std::nullopt;
  auto text = s_.primary->read_text();
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool Desktop::is_newest(std::uint64_t generation) {
  std::lock_guard lock(summon_mutex_);
  return generation_ == generation;
}

bool Desktop::show_bar_if_newest(std::uint64_t generation) {
  std::lock_guard turn(popup_turn_);
  if (!is_newest(generation)) return false;
  show_popup(PopupMode::Summon);
  return true;
}

Desktop::Captured Desktop::copy_selection(const std::function<void()>& on_copied) {
  std::lock_guard turn(clipboard_turn_);
  // Bounded: however slow the clipboard's owner, the summon goes on after a few seconds.
  std::optional<platform::ClipboardSnapshot> saved = s_.clipboard.save();
  const std::uint64_t before = s_.clipboard.change_count();
  // Woken by the clipboard's own change notice, so the copy is seen the moment it lands.
  s_.keyboard.send_ctrl_chord('c');
  bool changed = s_.clipboard.wait_changed(before, kFirstWatch);
  if (!changed) {
    s_.keyboard.send_ctrl_chord('c');
    changed = s_.clipboard.wait_changed(before, kSecondWatch);
  }
  // Unchanged: the clipboard was never touched and the saved copy is simply dropped.
  if (!changed) {
    s_.clipboard.drop_saved();
    return {};
  }
  const auto settled = Clock::now() + kSettle;
  on_copied();
  std::this_thread::sleep_until(settled);
  Captured captured;
  if (auto copied = s_.clipboard.read_text()) captured.text = std::move(*copied);
  if (saved && saved->cut_short) {
    captured.clipboard_notice = "Ton presse-papiers n'a pas pu être gardé : il contient maintenant ta sélection.";
  } else if (saved) {
    (void)s_.clipboard.restore(*saved);
  }
  return captured;
}

// ---------------------------------------------------------------- popup

bool Desktop::gpu_present() {
  std::call_once(gpu_once_, [this] {
    gpu_present_ = s_.graphics_adapter && s_.graphics_adapter();
    diag::line("barre : {}", gpu_present_ ? "carte graphique, verre natif possible"
                                          : "pas de carte graphique, carte opaque");
  });
  return gpu_present_;
}

void Desktop::show_popup(PopupMode mode) {
  if (!s_.windows.exists(kPopupWindow)) return;
  toast_shown_.exchange(mode == PopupMode::Toast);
  // A toast never takes the keyboard from the application the user types in.
  s_.windows.set_focusable(kPopupWindow, mode != PopupMode::Toast);

  // Glass is the translucent look; the page draws it itself, which only shows right on a
  // screen that composites windows, and is kept to computers with a real graphics adapter.
  const bool composited = s_.transparency && s_.transparency();
  bool glass = composited ? gpu_present() : false;
  glass_active_.exchange(glass);
  s_.windows.emit(kPopupWindow, "sorvel-glass", OrderedJson(glass));
  // Glass fills the window. The opaque card has a margin round it: without a compositor it
  // cannot be see-through, and the window is cut to the card itself; with one, the window
  // shows nothing there but the card's shadow.
  std::optional<CardShape> card;
  if (!glass) card = CardShape{.inset = kOpaqueMargin / 2, .radius = kCardRadius, .cut = !composited};
  s_.windows.set_card_shape(kPopupWindow, card);

  std::optional<double> bar;
  {
    std::lock_guard lock(bar_mutex_);
    bar = bar_height_;
  }
  LogicalSize size = popup_size(mode, bar);
  place_popup(size.width, size.height);
  s_.windows.show(kPopupWindow);
  if (mode == PopupMode::Toast) return;

  s_.windows.set_always_on_top(kPopupWindow, true);
  if (auto native = s_.windows.native_window(kPopupWindow)) s_.desktop.activate(*native);
  s_.windows.focus(kPopupWindow);
}

void Desktop::hide_popup_window() {
  if (s_.windows.exists(kPopupWindow)) s_.windows.hide(kPopupWindow);
}

void Desktop::show_main_window() {
  if (!s_.windows.exists(kMainWindow)) return;
  s_.windows.show(kMainWindow);
  s_.windows.unminimize(kMainWindow);
  s_.windows.focus(kMainWindow);
}

// The monitor the user works on: the remembered window's, else the mouse's, else the primary.
std::optional<platform::Monitor> Desktop::popup_monitor() {
  if (auto window = foreground_window()) {
    if (auto rect = s_.desktop.window_rect(*window)) {
      platform::Point centre{truncate_to_i32((2.0 * rect->x + rect->width) * 0.5),
                             truncate_to_i32((2.0 * rect->y + rect->height) * 0.5)};
      if (auto monitor = s_.monitors.monitor_at(centre)) return monitor;
    }
  }
  if (auto cursor = s_.monitors.cursor_position()) {
    if (auto monitor = s_.monitors.monitor_at(*cursor)) return monitor;
  }
  return s_.monitors.primary();
}

void Desktop::place_popup(double width, double height) {
  LogicalSize size = with_margin({width, height}, glass_active_.load());
  s_.windows.set_size(kPopupWindow, size.width, size.height);
  auto monitor = popup_monitor();
  if (!monitor) return;  // the window keeps its place
  platform::Point at = popup_position(*monitor, size);
  s_.windows.set_position(kPopupWindow, at.x, at.y);
}

Status Desktop::resize_bar(double height) {
  if (!std::isfinite(height)) return fail("Hauteur de barre invalide.");
  if (toast_shown_.load()) return {};
  bool has_popup = s_.windows.exists(kPopupWindow);
  double kept = clamp_bar_height(height, has_popup ? popup_monitor() : std::nullopt);
  {
    std::lock_guard lock(bar_mutex_);
    bar_height_ = kept;
  }
  if (has_popup) place_popup(kBarWidth, kept);
  return {};
}

// ---------------------------------------------------------------- insertion

Status Desktop::paste_text(const std::string& text, bool keep_in_clipboard) {
  std::lock_guard turn(clipboard_turn_);
  std::optional<platform::ClipboardSnapshot> former = s_.clipboard.save();
  auto ticket = s_.clipboard.write_text(text);
  if (!ticket) {
    s_.clipboard.drop_saved();  // untouched
    // Ctrl+V would paste whatever the clipboard held before: not the user's result.
    return fail("Impossible de mettre le texte dans le presse-papiers : " + ticket.error());
  }
  {
    std::lock_guard lock(foreground_mutex_);
    if (foreground_ && *foreground_ != 0) {
      if (!s_.desktop.window_exists(*foreground_)) {
        s_.clipboard.drop_saved();
        s_.clipboard.keep_beyond_process(*ticket);
        return fail(
            "La fenêtre où tu écrivais a été fermée : le texte est resté dans le "
            "presse-papiers.");
      }
      s_.desktop.activate(*foreground_);
    }
  }
  hide_popup_window();
  std::this_thread::sleep_for(kBeforePaste);
  // The insertion is over once the target has fetched the text (or never will).
  if (press_paste(*ticket, text)) {
    std::this_thread::sleep_for(kAfterFetch);
  }
  // When someone copied something new meanwhile, that newer content stays.
  if (!former || former->cut_short || keep_in_clipboard) {
    s_.clipboard.drop_saved();
    s_.clipboard.keep_beyond_process(*ticket);  // the text stays: on after this process too
  } else {
    s_.clipboard.restore_if_held(*ticket, *former);
  }
  return {};
}

bool Desktop::press_paste(platform::ClipboardTicket ticket, const std::string& text) {
  const std::optional<Terminal> terminal = terminal_of_window(foreground_window().value_or(0));
  platform::Clipboard* source = &s_.clipboard;
  if (terminal && terminal->pastes_primary) {
    auto held = s_.primary != nullptr ? s_.primary->write_text(text) : fail("pas de sélection PRIMARY");
    if (!held) {
      diag::line("Insertion : le texte n'a pas pu être mis dans la sélection du terminal : {}", held.error());
      return false;
    }
    source = s_.primary;
    ticket = *held;
  }
  // Fetches before the paste (a clipboard manager keeping a copy) are not the target's.
  const std::uint64_t fetched_before = source->fetch_count();
  s_.keyboard.send_chord(terminal ? terminal->paste : kPasteChord);
  return source->wait_fetched(ticket, fetched_before, kFetchBound);
}

std::optional<Terminal> Desktop::terminal_of_window(platform::WindowId window) {
  auto names = s_.desktop.window_class(window);
  return names ? terminal_of(*names) : std::nullopt;
}

}  // namespace sorvel::os
