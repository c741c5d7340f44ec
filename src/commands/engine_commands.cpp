/*
 * Registers the commands that report on and drive the local engine, and computes the two JSON
 * views they answer with. engine_placement and machine_info take plain settings and a memory
 * figure, so they can be called apart from a command; memory_gb supplies that figure from the
 * context's override or the system. The commands reload the settings on each call.
 */
#include "commands/engine_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "commands/settings_commands.hpp"
#include "llm/choice.hpp"
#include "llm/download.hpp"
#include "llm/engine.hpp"
#include "settings/settings_store.hpp"
#include "skills/catalogue.hpp"

namespace sorvel::commands {
namespace {

void start_engine(const Context& context) {
  context.engine.spawn_start(context.runtime);
}

// Only a named skill found in the registry with prefer_remote set asks for the cloud; no skill or
// an unknown id gives false.
bool prefers_remote(const Context& context, const std::optional<std::string>& skill) {
  if (!skill) return false;
  auto list = context.skills.skill_registry();
  auto it = std::find_if(list->begin(), list->end(),
                         [&](const skills::Skill& s) { return s.id == *skill; });
  return it != list->end() && it->prefer_remote;
}

}  // namespace

double memory_gb(const Context& context) {
  // A set total_ram_gb wins, so a test can fix the figure that the thresholds see.
  return context.total_ram_gb ? context.total_ram_gb() : llm::total_ram_gb();
}

OrderedJson engine_placement(const settings::Settings& settings, bool prefer_remote, double memory_gb) {
  OrderedJson out = OrderedJson::object();
  auto choice = llm::choose_engine(settings, prefer_remote, memory_gb);
  // An error result means no engine can run, its text becoming the reason; a value that tests
  // false means local, otherwise remote.
  if (!choice) {
    out["kind"] = "unavailable";
    out["reason"] = choice.error();
  } else if (!*choice) {
    out["kind"] = "local";
    out["reason"] = "Sur cet ordinateur : le texte ne quitte pas le poste.";
  } else {
    // The same tests as the choice, in the same order, say why the cloud was chosen.
    const char* detail = "meilleur pour la rédaction";
    if (settings.engine_mode == settings::EngineMode::Remote) {
      detail = "choisi dans les réglages";
    } else if (memory_gb < llm::kComfortableRamGb) {
      detail = "ce poste est trop juste pour l'IA locale";
    } else if (llm::measured_slow(settings)) {
      detail = "l'IA locale serait trop lente sur ce poste";
    }
    out["kind"] = "remote";
    out["reason"] =
        fmt::format("IA cloud, en France (Scaleway, Paris) : {}. Rien n'est conservé.", detail);
  }
  return out;
}

OrderedJson machine_info(const settings::Settings& settings, double memory_gb) {
  OrderedJson out = OrderedJson::object();
  // Rounded to one decimal: 15.73 gives 157.3, then 157, then 15.7.
  out["ramGb"] = std::round(memory_gb * 10.0) / 10.0;
  out["localAllowed"] = memory_gb >= llm::kLocalMinRamGb;
  out["autoLocal"] = memory_gb >= llm::kComfortableRamGb && !llm::measured_slow(settings);
  OrderedJson speed = nullptr;
  // A speed measured for another model file is not shown, and a non-finite rounded speed becomes
  // null.
  if (settings.local_speed && settings.local_speed->model == llm::MAIN_MODEL.file) {
    const double rounded = std::round(settings.local_speed->tokens_per_second);
    if (std::isfinite(rounded)) speed = rounded;
  }
  out["localSpeed"] = speed;
  out["localModel"] = llm::MAIN_MODEL.label;
  return out;
}

void register_engine_commands(Registry& r) {
  r.add({"engine_status", Runs::Inline, {{"engine", Kind::Engine}},
         [](const Invocation& call) -> Answer { return call.args.engine().status().serialize(); }});
  r.add({"engine_placement", Runs::Inline, {{"skill", Kind::TextOrNull}},
         [](const Invocation& call) -> Answer {
           const bool prefer = prefers_remote(call.context, call.args.text_or_null("skill"));
           return engine_placement(call.context.settings.load_settings(), prefer,
                                   memory_gb(call.context));
         }});
  r.add({"engine_prepare", Runs::Inline, {}, [](const Invocation& call) -> Answer {
           start_engine(call.context);
           return OrderedJson(nullptr);
         }});
  r.add({"set_keep_local_ready", Runs::Inline, {{"engine", Kind::Engine}, {"enabled", Kind::Boolean}},
         [](const Invocation& call) -> Answer {
           llm::Engine& engine = call.args.engine();
           const bool enabled = call.args.boolean("enabled");
           // Saved first: if the settings cannot be written, the engine is neither started nor
           // stopped and the save error is the answer.
           Answer saved =
               update_settings(call, [&](settings::Settings& s) { s.keep_local_ready = enabled; });
           if (!saved) return saved;
           if (enabled) {
             start_engine(call.context);
           } else {
             // Waits until a running server has ended; a start still on its way is told to
             // stop its server at its hand-over.
             engine.stop();
           }
           return saved;
         }});
  r.add({"machine_info", Runs::Inline, {}, [](const Invocation& call) -> Answer {
           return machine_info(call.context.settings.load_settings(), memory_gb(call.context));
         }});
}

}  // namespace sorvel::commands
