#include "commands/settings_commands.hpp"

#include "base/unicode.hpp"
#include "commands/context.hpp"
#include "llm/engine.hpp"
#include "settings/settings_store.hpp"

namespace sorvel::commands {
namespace {

// What the settings keep of a page's texts: an address, a token or a device name is far below
// these, and the whole record must still fit in one answer to the settings page.
constexpr std::size_t kAddressMax = 4096;
constexpr std::size_t kTokenMax = 4096;
constexpr std::size_t kDeviceMax = 1024;
constexpr std::size_t kBarEntryMax = 256;
constexpr std::size_t kBarEntriesMax = 512;

}  // namespace

Answer update_settings(const Invocation& call, const std::function<void(settings::Settings&)>& change) {
  if (auto saved = call.context.settings.update_settings(change); !saved) {
    return fail(saved.error());
  }
  return OrderedJson(nullptr);
}

OrderedJson settings_view(const Context& context) {
  const settings::Settings settings = context.settings.load_settings();
  OrderedJson view = settings::settings_to_json(settings);
  // Shortcuts are changed inside the application, never in a system settings page.
  view["shortcutManagedBySystem"] = false;
  view["shortcutSettingsOpenable"] = false;
  auto problem = context.settings.storage_problem();
  view["storageProblem"] = problem ? OrderedJson(*problem) : OrderedJson(nullptr);
  view["remoteCodeRefused"] = context.engine.cloud_token_refused(settings::cloud_endpoint(settings).api_key);
  return view;
}

void register_settings_commands(Registry& r) {
  r.add({"get_settings", Runs::Inline, {}, [](const Invocation& call) -> Answer {
           return settings_view(call.context);
         }});
  r.add({"set_direct_insert", Runs::Inline, {{"enabled", Kind::Boolean}},
         [](const Invocation& call) {
           bool enabled = call.args.boolean("enabled");
           return update_settings(call, [&](settings::Settings& s) { s.direct_insert = enabled; });
         }});
  r.add({"set_dictation_hold", Runs::Inline, {{"enabled", Kind::Boolean}},
         [](const Invocation& call) {
           bool enabled = call.args.boolean("enabled");
           return update_settings(call, [&](settings::Settings& s) { s.dictation_hold = enabled; });
         }});
  r.add({"set_microphone", Runs::Inline, {stored_text("microphone", Kind::TextOrNull, kDeviceMax)},
         [](const Invocation& call) {
           const auto& microphone = call.args.text_or_null("microphone");
           return update_settings(call, [&](settings::Settings& s) { s.microphone = microphone; });
         }});
  r.add({"set_engine_mode", Runs::Inline, {{"mode", Kind::Names, {"auto", "local", "remote"}}},
         [](const Invocation& call) {
           auto mode = *settings::engine_mode_from(call.args.text("mode"));
           return update_settings(call, [&](settings::Settings& s) { s.engine_mode = mode; });
         }});
  r.add({"set_remote", Runs::Inline, {stored_text("url", Kind::Text, kAddressMax), stored_text("token", Kind::Text, kTokenMax)},
         [](const Invocation& call) -> Answer {
           std::string url(unicode::trim(call.args.text("url")));
           std::string token(unicode::trim(call.args.text("token")));
           // The page sends the stored address, which a run of a build without one left empty.
           if (url.empty()) url = unicode::trim(call.context.settings.build_defaults().api_url);
           // Without an address (a build that names no cloud service), a code would be kept
           // for nothing and the cloud would stay off without a word.
           if (url.empty() && !token.empty()) {
             return fail("Cette version de sorvel n'a pas d'adresse de service cloud : le code ne peut pas servir.");
           }
           return update_settings(call, [&](settings::Settings& s) {
             s.remote_url = url;
             s.remote_token = token;
           });
         }});
  r.add({"set_bar_skills", Runs::Inline, {stored_text("skills", Kind::TextList, kBarEntryMax, kBarEntriesMax)},
         [](const Invocation& call) {
           const auto& skills = call.args.texts("skills");
           return update_settings(call, [&](settings::Settings& s) { s.bar_skills = skills; });
         }});
  r.add({"set_onboarded", Runs::Inline, {}, [](const Invocation& call) {
           return update_settings(call, [](settings::Settings& s) { s.onboarded = true; });
         }});
  r.add({"open_shortcut_settings", Runs::Inline, {}, [](const Invocation&) -> Answer {
           return fail("Les raccourcis se changent ici, dans sorvel.");
         }});
}

}  // namespace sorvel::commands
