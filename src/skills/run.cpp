/*
 * Carries one request from the bar to the model and back. `run` loads the settings and resolves
 * the skill once, then reuses that one copy for the messages, the sampling parameters, the engine
 * choice and the usage record. The answer streams to the sink through `call_engine_with_fallback`,
 * which may switch engines once. Only after a successful answer does `run` send Done and, for a
 * first turn, count the use. `run_params` and `count_words` derive the numbers that the call and
 * the statistics take.
 */
#include "skills/run.hpp"

#include <algorithm>
#include <limits>

#include "base/unicode.hpp"
#include "llm/choice.hpp"
#include "llm/engine.hpp"
#include "settings/settings_store.hpp"
#include "stats/stats.hpp"

namespace sorvel::skills {
namespace {

// The skill identifier under which free requests are counted.
constexpr std::string_view kFreeRequestId = "demande";

// A missing sink is allowed: events are dropped rather than calling an empty std::function, which
// would throw.
void send(const EventSink& sink, RunEvent event) {
  if (sink) sink(event);
}

}  // namespace

RunParams run_params(const Request& request, const std::optional<Skill>& listed) {
  RunParams params;
  params.temperature = listed && listed->show_diff ? 0.0f : 0.3f;
  // Example: a 2000-character selection gives 2000 / 2 + 512 = 1512 tokens; no text gives 512.
  const std::uint64_t characters = request.text ? unicode::length(*request.text) : 0;
  params.max_tokens = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(characters / 2 + 512, std::numeric_limits<std::uint32_t>::max()));
  return params;
}

// A word is counted at each step from white space (or the start) to a non-space code point, so "
// un  deux\n" gives 2 and an all-space text gives 0.
std::uint64_t count_words(std::optional<std::string_view> text) {
  if (!text) return 0;
  std::uint64_t words = 0;
  bool in_word = false;
  unicode::for_each_code_point(*text, [&](char32_t cp, std::size_t, std::size_t) {
    const bool space = unicode::is_white_space(cp);
    if (!space && !in_word) ++words;
    in_word = !space;
  });
  return words;
}

Result<EngineAnswer> call_engine_with_fallback(llm::Engine& engine, platform::Runtime& runtime,
                                               const settings::Settings& settings,
                                               const std::vector<Message>& messages,
                                               const RunParams& params, bool cloud,
                                               const EventSink& sink, double memory_gb,
                                               std::stop_token stop) {
  auto attempt = [&](bool on_cloud) {
    return engine.complete(runtime, settings, on_cloud, messages, params.temperature,
                           params.max_tokens, sink, stop);
  };
  auto first = attempt(cloud);
  // The flag records the engine that actually answered, which the usage record later uses.
  if (first) return EngineAnswer{std::move(*first), cloud};
  const llm::ChatError& error = first.error();
  // A refusal, or an answer that broke off after some text, is reported, never retried.
  if (error.kind != llm::ChatError::Kind::Unavailable || error.streamed ||
      settings.engine_mode != settings::EngineMode::Auto) {
    return fail(error.text);
  }
  std::string notice;
  if (cloud) {
    // The local model is tried only when the machine has at least llm::kLocalMinRamGb of memory.
    if (memory_gb < llm::kLocalMinRamGb) return fail(error.text);
    notice = error.text + " Traitement sur cet ordinateur.";
  } else {
    if (!llm::cloud_configured(settings)) return fail(error.text);
    notice = error.text + " Traitement par l'IA cloud, en France.";
  }
  // Sent before the second attempt, so the page learns why the engine changed before its text
  // arrives.
  send(sink, {RunEvent::Notice{std::move(notice)}});
  auto second = attempt(!cloud);
  if (second) return EngineAnswer{std::move(*second), !cloud};
  // Only the second error is returned; the first survives only inside the notice.
  return fail(second.error().text);
}

Status run(const RunServices& services, const Request& request, const EventSink& sink,
           std::stop_token stop) {
  const settings::Settings settings = services.settings.load_settings();
  // One lookup: the same copy gives the messages, the temperature, the preference and the
  // usage record.
  auto skill = resolve_skill(request, services.skills);
  if (!skill) return fail(skill.error());
  auto messages = build_messages(request, *skill);
  if (!messages) return fail(messages.error());
  std::optional<Skill> listed;
  // A tried draft is never "listed": it runs at 0.3, ignores the cloud preference and is never
  // recorded.
  if (!request.draft) listed = *skill;

  const RunParams params = run_params(request, listed);
  auto cloud = llm::choose_engine(settings, listed && listed->prefer_remote, services.memory_gb);
  if (!cloud) return fail(cloud.error());

  auto answer = call_engine_with_fallback(services.engine, services.runtime, settings, *messages,
                                          params, *cloud, sink, services.memory_gb, stop);
  if (!answer) return fail(answer.error());
  // Done is sent only on success; on any failure the error is returned and no Done follows.
  send(sink, {RunEvent::Done{}});

  if (request.history.empty() && !request.draft && services.stats != nullptr) {
    stats::Usage usage;
    if (!listed) {
      // A free request is counted as a new text under its own identifier, by the words of the
      // answer.
      usage = stats::NewText{std::string(kFreeRequestId), count_words(answer->text)};
    } else if (listed->new_text) {
      usage = stats::NewText{listed->id, count_words(answer->text)};
    } else {
      // A rewrite is counted by the words of the selection it was given, not of the answer.
      usage = stats::Rewrite{listed->id, count_words(request.text)};
    }
    services.stats->record_usage(usage, answer->cloud);
  }
  return {};
}

}  // namespace sorvel::skills
