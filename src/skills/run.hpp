#pragma once
// A skill run: a skill, a skill being tried, or a free request on the selected text, streamed
// to the page as `RunEvent` messages while the model writes, with one fallback to the other
// engine in automatic mode, and the use recorded in the statistics.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/message.hpp"
#include "base/result.hpp"
#include "llm/run_event.hpp"
#include "skills/prompts.hpp"

namespace sorvel::settings {
struct Settings;
class SettingsStore;
}  // namespace sorvel::settings
namespace sorvel::llm {
class Engine;
}
namespace sorvel::platform {
class Runtime;
}
namespace sorvel::stats {
class Stats;
}

namespace sorvel::skills {

using llm::RunEvent;
// Where a run's messages go; a sink that can no longer deliver simply drops them.
using EventSink = std::function<void(const RunEvent&)>;

struct RunParams {
  float temperature = 0.3f;
  std::uint32_t max_tokens = 512;
};

// The sampling temperature and token limit of a request. `listed` is the skill of the list
// that the request names (none for a free request or a tried draft): a skill that shows a diff
// runs at 0.0, everything else at 0.3. The limit is 512 plus half the text's characters.
RunParams run_params(const Request& request, const std::optional<Skill>& listed);

// Maximal runs of characters that are not white space; 0 for no text.
std::uint64_t count_words(std::optional<std::string_view> text);

struct EngineAnswer {
  std::string text;
  bool cloud = false;  // the engine that produced it
};

// One attempt on the chosen engine and, in automatic mode, one more on the other engine when
// the first was unavailable before any text arrived: to the local model only with at least
// 7 GiB of memory, to the cloud only when it is configured. A "notice" goes to the sink
// before that second attempt. The error is the French text of the last attempt.
[[nodiscard]] Result<EngineAnswer> call_engine_with_fallback(llm::Engine& engine, platform::Runtime& runtime,
                                               const settings::Settings& settings,
                                               const std::vector<Message>& messages,
                                               const RunParams& params, bool cloud,
                                               const EventSink& sink, double memory_gb,
                                               std::stop_token stop = {});

// What a run uses of the application.
struct RunServices {
  settings::SettingsStore& settings;
  const SkillRegistry& skills;
  llm::Engine& engine;
  platform::Runtime& runtime;
  stats::Stats* stats = nullptr;  // null: nothing is recorded
  double memory_gb = 0;           // total memory, for the engine choice
};

// Runs one request: "engine" (and "notice"), the "delta" messages, then "done"; a first run
// (no earlier turns, no draft) is recorded. Reads the settings once and looks the skill up
// once, so a reload during the run changes nothing of it.
[[nodiscard]] Status run(const RunServices& services, const Request& request, const EventSink& sink,
           std::stop_token stop = {});

}  // namespace sorvel::skills
