#pragma once
// The dictation module: local transcription needs the local server to run with the audio
// projector. `ensure_dictation_module` installs the projector once when it is missing, waits
// for a start in progress until its hand-over, restarts a server that runs without the
// projector (after any streaming answer has ended), and waits until the engine is ready with
// it.
//
// Threads and locks: blocking, on the caller's thread. The engine's audio lock is held for the
// whole check, so two sessions never download or restart twice; it is released before the
// final notice. No wait is unbounded: a start that has not handed over a server with the
// projector is given up after the engine's own readiness deadline; the warm-up and speed
// measurement that follow a hand-over are not waited for.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "base/result.hpp"
#include "llm/download.hpp"

namespace sorvel::platform {
class Runtime;
}

namespace sorvel::llm {

class Engine;

// Progress texts for the user; an empty text clears the last one.
using NoticeSink = std::function<void(const std::string&)>;
// The moments against which the wait for a start in progress is bounded.
using ModuleClock = std::function<std::chrono::steady_clock::time_point()>;

// Ready with the projector, or the refusal text (nothing is undone: a downloaded projector
// stays, a restarted server keeps running).
[[nodiscard]] Status ensure_dictation_module(Engine& engine, platform::Runtime& runtime,
                                             const NoticeSink& notice,
                                             const ModelFile& projector = AUDIO_PROJECTOR,
                                             std::stop_token stop = {},
                                             const ModuleClock& clock = std::chrono::steady_clock::now);

}  // namespace sorvel::llm
