/*
 * Runs one session's transcription. A Task holds the settings read once at the start, the engine
 * in use, the cleaned texts and the index of the next segment. choose picks the engine, transcribe
 * handles each segment with at most one retry on the other engine, and finish builds, formats and
 * delivers the final text. Delta and Segment events carry the segment index, so the page can place
 * the pieces.
 */
#include "dictation/task.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "dictation/cleanup.hpp"
#include "llm/choice.hpp"

namespace sorvel::dictation {
namespace {

using Kind = llm::ChatError::Kind;

struct Task {
  const TaskHooks& hooks;
  settings::Settings settings;
  // Starts unusable, so a failed choice leaves every segment skipped.
  EngineChoice choice = EngineChoice::Unusable;
  std::vector<std::string> texts;
  std::uint64_t next_index = 0;

  void emit(DictationEvent event) const { emit_dictation_event(hooks.emit, event); }

  void engine_event(EngineChoice now) const {
    emit(event::Engine{now == EngineChoice::Cloud ? "remote" : "local"});
  }

  void choose() {
    auto chosen = hooks.choose_engine(settings, hooks.total_ram_gb());
    if (!chosen) {
      emit(event::Error{chosen.error()});
      return;
    }
    // A true result means the cloud.
    choice = *chosen ? EngineChoice::Cloud : EngineChoice::Local;
    engine_event(choice);
    if (choice != EngineChoice::Local) return;
    auto ready = hooks.ensure_module();
    if (ready) return;
    // Automatic mode means the cloud takes over whenever the local model is not there, from
    // the first segment on, as it does for a segment that the local engine could not take.
    if (settings.engine_mode == settings::EngineMode::Auto && llm::cloud_configured(settings)) {
      // The notice joins the local failure's text with where transcription now happens.
      return switch_to(EngineChoice::Cloud, ready.error());
    }
    unusable(ready.error());
  }

  void unusable(const std::string& reason) {
    emit(event::Error{reason});
    choice = EngineChoice::Unusable;
  }

  void switch_to(EngineChoice target, const std::string& reason) {
    std::string place = target == EngineChoice::Local ? "sur cet ordinateur" : "par l'IA cloud, en France";
    emit(event::Notice{fmt::format("{} Transcription {}.", reason, place)});
    choice = target;
    engine_event(choice);
  }

  std::expected<std::string, llm::ChatError> attempt(const Segment& segment) const {
    std::uint64_t index = next_index;
    // index is copied, so the deltas keep this segment's index even after next_index moves.
    return hooks.transcribe(settings, segment, choice == EngineChoice::Cloud,
                            [&](std::string_view piece) { emit(event::Delta{index, std::string(piece)}); });
  }

  // The other engine after an unavailable one, in automatic mode; nothing when there is none.
  std::optional<EngineChoice> switch_target() const {
    if (settings.engine_mode != settings::EngineMode::Auto) return std::nullopt;
    if (choice == EngineChoice::Cloud) {
      // From the cloud, the target is local only on a machine with enough RAM; from the local
      // engine, only when the cloud is configured.
      if (hooks.total_ram_gb() >= llm::kLocalMinRamGb) return EngineChoice::Local;
    } else if (llm::cloud_configured(settings)) {
      return EngineChoice::Cloud;
    }
    return std::nullopt;
  }

  void failed(const llm::ChatError& error) {
    // choice becomes Unusable, so the loop skips every later segment.
    unusable(error.text);
    ++next_index;
  }

  void succeeded(const std::string& transcription) {
    std::string text = clean_segment_text(transcription);
    // The Segment event is sent even for empty text, but only non-empty texts are kept for the
    // final result.
    emit(event::Segment{next_index, text});
    if (!text.empty()) texts.push_back(std::move(text));
    ++next_index;
  }

  void transcribe(const Segment& segment) {
    auto result = attempt(segment);
    if (result) return succeeded(*result);
    std::optional<EngineChoice> target;
    // Only an Unavailable error leads to a retry; any other error ends the engine's use.
    if (result.error().kind == Kind::Unavailable) target = switch_target();
    if (!target) return failed(result.error());
    switch_to(*target, result.error().text);
    if (choice == EngineChoice::Local) {
      // If the local module cannot be made ready, this segment gets no Segment event.
      if (auto ready = hooks.ensure_module(); !ready) return unusable(ready.error());  // the segment is dropped
    }
    auto retried = attempt(segment);
    if (retried) return succeeded(*retried);
    failed(retried.error());
  }

  void finish(const Flag& cancelled) {
    if (cancelled->load()) return;
    std::string dictated = clean_dictation(texts);
    Formatted final_text{dictated, false};
    // Formatting runs only on a usable engine with some text; otherwise Done carries the cleaned
    // text unformatted.
    if (choice != EngineChoice::Unusable && !dictated.empty()) {
      bool cloud = choice == EngineChoice::Cloud;
      final_text = format_paragraphs(
          hooks.emit, dictated, [&] { return hooks.endpoint(cloud, settings); }, hooks.chat);
    }
    if (choice != EngineChoice::Unusable && !final_text.text.empty() && hooks.record_usage) {
      // Usage is counted in words of the final text.
      hooks.record_usage(count_words(final_text.text), choice == EngineChoice::Cloud);
    }
    emit(event::Done{final_text.text, final_text.formatted});
  }
};

}  // namespace

std::uint64_t count_words(std::string_view text) {
  std::uint64_t words = 0;
  bool in_word = false;
  unicode::for_each_code_point(text, [&](char32_t cp, std::size_t, std::size_t) {
    bool space = unicode::is_white_space(cp);
    // A word starts at each non-space code point that follows white space or the start, so "  a
    // bc\n" counts 2.
    if (!space && !in_word) ++words;
    in_word = !space;
  });
  return words;
}

void transcribe_and_format(const TaskHooks& hooks, Segments& segments, const Flag& cancelled,
                           std::stop_token stop) {
  Task task{hooks, hooks.load_settings()};
  task.choose();
  while (auto segment = segments.recv(stop)) {
    // Skipped segments are still received, so the loop ends only when the channel closes or a stop
    // is requested.
    if (task.choice == EngineChoice::Unusable || cancelled->load()) continue;
    task.transcribe(*segment);
  }
  // After a shutdown nothing is delivered, but end_session still runs.
  if (!stop.stop_requested()) task.finish(cancelled);
  if (hooks.end_session) hooks.end_session();
}

}  // namespace sorvel::dictation
