#pragma once
// The capture loop of one dictation session, the body of its capture thread: it remembers the
// window the user was typing in, shows the popup, starts the session's transcription task,
// opens the microphone and then, in receive windows of at most 60 ms, feeds the audio to a
// segmenter, hands every speech segment to the task, reports the level, the first sound and a
// microphone problem, and decides when listening ends (the session's stop flag, silence in
// toggle mode, 120 s, or the device going away, which is an error that says why). At the end
// it drains what the microphone sent, flushes the last segment, sends "stopped" and closes the
// segment channel.
//
// Threads: `run_capture` runs on the session's capture thread and owns everything it makes;
// the flags are read with atomic loads. The hooks are called on that thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.hpp"
#include "dictation/events.hpp"
#include "dictation/microphone.hpp"
#include "dictation/segmenter.hpp"
#include "dictation/session.hpp"

namespace sorvel::dictation {

using Segments = platform::Channel<Segment>;

struct CaptureHooks {
  Emitter emit;
  std::function<void()> remember_foreground_window;
  std::function<void()> show_popup;  // in its dictation mode
  // Starts the session's transcription task on the segments; nobody waits for it.
  std::function<void(std::shared_ptr<Segments>, Flag cancelled)> start_task;
  std::function<std::optional<std::string>()> microphone_setting;
  std::function<Result<OpenMicrophone>(std::optional<std::string_view>, std::shared_ptr<Chunks>)>
      open_microphone = dictation::open_microphone;
};

void run_capture(const CaptureHooks& hooks, const SessionFlags& flags);

}  // namespace sorvel::dictation
