/*
 * Registers the desktop commands: the two global shortcuts, the bar and popup windows, and pasting
 * a result. Both shortcut commands share set_shortcut, parameterised by a ShortcutRole that names
 * the settings field being changed and the one it must not collide with. Commands needing a
 * desktop-session service check the context pointer: most answer null without it, while a shortcut
 * change fails.
 */
#include "commands/desktop_commands.hpp"

#include "base/runtime.hpp"
#include "commands/settings_commands.hpp"
#include "os/desktop.hpp"
#include "os/shortcuts.hpp"
#include "settings/settings_store.hpp"
#include "stats/stats.hpp"

namespace sorvel::commands {
namespace {

// The same combination, however it is written ("alt+m" and "Alt+M").
bool same_shortcut(const std::string& a, const std::string& b) {
  // Identical text is equal without parsing; otherwise both must parse and compare equal, so two
  // different unparsable texts count as different.
  if (a == b) return true;
  auto ka = os::parse_shortcut(a);
  auto kb = os::parse_shortcut(b);
  return ka && kb && *ka == *kb;
}

// Member pointers let one routine serve both shortcuts: own is the field changed, other the field
// it must differ from, and register_op is handed to change_shortcut.
struct ShortcutRole {
  std::string settings::Settings::*own;
  std::string settings::Settings::*other;
  const char* taken_by_other;
  os::Shortcuts::Register register_op;
};

Answer set_shortcut(const Invocation& call, const ShortcutRole& role) {
  const std::string& next = call.args.text("shortcut");
  settings::Settings settings = call.context.settings.load_settings();
  const std::string& current = settings.*role.own;
  // Only exactly the same text is a no-op; a rewrite such as "Alt+M" for "alt+m" still goes
  // through the change below.
  if (next == current) return OrderedJson(nullptr);
  if (same_shortcut(next, settings.*role.other)) return fail(role.taken_by_other);
  if (call.context.shortcuts == nullptr) return fail("Les raccourcis globaux sont indisponibles.");
  // The system registration is changed before the settings are saved, so a refused combination
  // leaves the stored shortcut as it was.
  if (auto changed = call.context.shortcuts->change_shortcut(current, next, role.register_op); !changed) {
    return fail(changed.error());
  }
  return update_settings(call, [&](settings::Settings& s) { s.*role.own = next; });
}

// A key combination is a few names joined by "+"; a text far longer is none.
constexpr std::size_t kShortcutMax = 256;

void show_pending_toast(const Invocation& call) {
  call.context.stats.show_milestone_toast();
}

}  // namespace

void register_desktop_commands(Registry& r) {
  // The argument is read as text of at most kShortcutMax bytes; a longer one is answered as an
  // argument error before the body runs.
  r.add({"set_shortcut", Runs::Inline, {stored_text("shortcut", Kind::Text, kShortcutMax)}, [](const Invocation& call) {
           return set_shortcut(call, {&settings::Settings::shortcut, &settings::Settings::dictation_shortcut,
                                      "Ce raccourci sert déjà à la dictée.",
                                      &os::Shortcuts::register_main_shortcut});
         }});
  r.add({"set_dictation_shortcut", Runs::Inline, {stored_text("shortcut", Kind::Text, kShortcutMax)},
         [](const Invocation& call) {
           return set_shortcut(call, {&settings::Settings::dictation_shortcut, &settings::Settings::shortcut,
                                      "Ce raccourci sert déjà à écrire, corriger, demander.",
                                      &os::Shortcuts::register_dictation_shortcut});
         }});
  // While the settings page records a shortcut, a press of either shortcut must reach it.
  r.add({"set_shortcuts_paused", Runs::Inline, {{"paused", Kind::Boolean}}, [](const Invocation& call) -> Answer {
           if (call.context.shortcuts != nullptr) call.context.shortcuts->set_paused(call.args.boolean("paused"));
           return OrderedJson(nullptr);
         }});
  r.add({"resize_bar", Runs::Inline, {{"height", Kind::Number}}, [](const Invocation& call) -> Answer {
           if (call.context.desktop != nullptr) {
             if (auto resized = call.context.desktop->resize_bar(call.args.number("height")); !resized) {
               return fail(resized.error());
             }
           }
           return OrderedJson(nullptr);
         }});
  r.add({"bar_glass", Runs::Inline, {}, [](const Invocation& call) -> Answer {
           return OrderedJson(call.context.desktop != nullptr && call.context.desktop->bar_glass());
         }});
  r.add({"hide_popup", Runs::Inline, {}, [](const Invocation& call) -> Answer {
           if (call.context.desktop != nullptr) call.context.desktop->hide_popup_window();
           // The pending milestone toast is shown even when no desktop session is open.
           show_pending_toast(call);
           return OrderedJson(nullptr);
         }});
  r.add({"open_main", Runs::Inline, {}, [](const Invocation& call) -> Answer {
           if (call.context.desktop != nullptr) {
             call.context.desktop->hide_popup_window();
             call.context.desktop->show_main_window();
           }
           return OrderedJson(nullptr);
         }});
  // Registered as a task, so the wait on the paste below happens in a runtime task rather than on
  // the thread that dispatched the call.
  r.add({"insert_result", Runs::Task, {{"text", Kind::Text}, {"keepInClipboard", Kind::Boolean}},
         [](const Invocation& call) -> Answer {
           os::Desktop* desktop = call.context.desktop;
           if (desktop == nullptr) return OrderedJson(nullptr);
           std::string text = call.args.text("text");
           bool keep = call.args.boolean("keepInClipboard");
           // The paste sleeps and drives the keyboard: it runs on the blocking pool, and the
           // answer waits for its end.
           auto pasted = call.context.runtime.blocking(
               [desktop, text = std::move(text), keep] { return desktop->paste_text(text, keep); });
           Status outcome;
           try {
             // get() waits for the paste and rethrows an exception raised inside it; such an
             // exception is answered as null, not as a failure.
             outcome = pasted.get();
           } catch (const std::exception&) {
             return OrderedJson(nullptr);  // a paste that ended abnormally is not the page's concern
           }
           if (!outcome) return fail(outcome.error());
           // The toast follows only a paste that succeeded.
           show_pending_toast(call);
           return OrderedJson(nullptr);
         }});
}

}  // namespace sorvel::commands
