#pragma once
// The transcription task of one dictation session: it chooses the engine, transcribes each
// speech segment as it arrives (retrying a segment once on the other engine in automatic mode
// when the first is unavailable), and once the capture has closed the segment channel, cleans
// the text, has each line formatted, records the use, sends "done" and empties the session
// slot. Nothing is delivered for a cancelled session, but the slot is emptied all the same.
//
// Threads: `transcribe_and_format` runs on a task of the runtime and blocks on each step; it
// is the only reader of the segment channel. The hooks are called on that task.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "dictation/capture.hpp"
#include "dictation/format.hpp"
#include "llm/chat.hpp"
#include "settings/settings.hpp"

namespace sorvel::dictation {

enum class EngineChoice { Local, Cloud, Unusable };

struct TaskHooks {
  Emitter emit;
  std::function<settings::Settings()> load_settings;
  std::function<double()> total_ram_gb;
  // true: the cloud; false: the local model; or the refusal text.
  std::function<Result<bool>(const settings::Settings&, double ram_gb)> choose_engine;
  // Makes the local engine ready with its audio module, reporting its progress as notices;
  // why it cannot.
  std::function<Status()> ensure_module;
  std::function<std::expected<std::string, llm::ChatError>(
      const settings::Settings&, const Segment&, bool cloud, const std::function<void(std::string_view)>& on_text)>
      transcribe;
  // Where the formatting requests go on the engine in force.
  std::function<std::expected<Endpoint, llm::ChatError>(bool cloud, const settings::Settings&)> endpoint;
  ChatSender chat;
  std::function<void(std::uint64_t words, bool cloud)> record_usage;
  std::function<void()> end_session;
};

// Words of a text: maximal runs of characters that are not white space.
std::uint64_t count_words(std::string_view text);

// `stop` (the runtime's shutdown) ends the task as a cancel does.
void transcribe_and_format(const TaskHooks& hooks, Segments& segments, const Flag& cancelled,
                           std::stop_token stop = {});

}  // namespace sorvel::dictation
