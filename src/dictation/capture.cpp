/*
 * `run_capture` wires one session together. It creates the segment and chunk channels, starts the
 * transcription task, opens the microphone, and hands references to all of these to a `Listening`.
 * `Listening` feeds chunks into its `Segmenter`, which yields segments and tracks frames, speech,
 * trailing silence and mute frames; `silence_ended` and `report` read those counts. Once `listen`
 * returns, the stream is released, the remaining chunks are drained and the segmenter is finished.
 * The segment channel is closed on every path, including a failed open, so the task always sees
 * the end.
 */
#include "dictation/capture.hpp"

#include <chrono>
#include <fmt/format.h>

#include "base/diag.hpp"

namespace sorvel::dictation {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both `listen`'s receive wait and the minimum gap between two level events.
constexpr auto kTurn = 60ms;
// Past this limit, listening ends as `Asked`, exactly like a user stop.
constexpr auto kListenLimit = 120s;
// Counts in segmenter frames. Before any speech, the total frame count is compared with this;
// after speech, the trailing silence is compared with the smaller value below.
constexpr std::uint64_t kSilenceBeforeSpeech = 267;
constexpr std::uint64_t kSilenceAfterSpeech = 67;

// What one listening keeps between turns.
struct Listening {
  // References to objects owned by `run_capture`, so a `Listening` must not outlive that call.
  const CaptureHooks& hooks;
  const SessionFlags& flags;
  Chunks& chunks;
  Segments& segments;
  const Microphone& microphone;
  Segmenter segmenter;
  // Set at construction, so the first level event waits at least one turn.
  Clock::time_point last_level = Clock::now();
  bool mic_open_sent = false;
  bool problem_reported = false;

  void feed(const Chunk& chunk) {
    for (Segment& segment : segmenter.push(chunk)) (void)segments.send(std::move(segment));
  }

  bool silence_ended() const {
    // While the hold flag is set, silence never ends listening; only a stop, the limit or the
    // device can.
    if (flags.holding->load()) return false;
    return segmenter.speech_seen() ? segmenter.trailing_silence() >= kSilenceAfterSpeech
                                   : segmenter.frames() >= kSilenceBeforeSpeech;
  }

  void report() {
    if (Clock::now() - last_level >= kTurn) {
      last_level = Clock::now();
      emit_dictation_event(hooks.emit, event::Level{level_of(segmenter.recent_rms())});
    }
    // Sent once, the first time the segmenter has counted a frame that is not mute.
    if (!mic_open_sent && segmenter.mute_frames() < segmenter.frames()) {
      mic_open_sent = true;
      emit_dictation_event(hooks.emit, event::MicOpen{});
    }
    // At most one problem is reported per session, even if the segmenter later detects another.
    if (problem_reported) return;
    if (auto problem = detect_problem(segmenter)) {
      problem_reported = true;
      diag::line("dictée : {}", problem_name(*problem));
      emit_dictation_event(hooks.emit, event::MicProblem{problem_message(*problem, microphone.name)});
    }
  }

  enum class End { Asked, Silence, DeviceGone };

  // Turns until listening ends.
  End listen() {
    const auto started = Clock::now();
    if (flags.stop->load()) return End::Asked;
    while (true) {
      // Checked at the top of each turn, so the limit can be overrun by at most one turn's wait.
      if (Clock::now() - started >= kListenLimit) return End::Asked;
      if (silence_ended()) {
        diag::write_line("dictée : silence, fin de l'écoute");
        return End::Silence;
      }
      // A timeout on an open channel falls through to `report` and loops again. Only a closed,
      // empty channel means the device went away.
      if (auto chunk = chunks.recv_for(kTurn)) {
        feed(*chunk);
      } else if (chunks.closed()) {
        return End::DeviceGone;
      }
      report();
      // The stop flag is checked after each turn as well as on entry.
      if (flags.stop->load()) return End::Asked;
    }
  }
};

}  // namespace

void run_capture(const CaptureHooks& hooks, const SessionFlags& flags) {
  if (hooks.remember_foreground_window) hooks.remember_foreground_window();
  if (hooks.show_popup) hooks.show_popup();
  emit_dictation_event(hooks.emit, event::Start{flags.holding->load()});
  auto segments = std::make_shared<Segments>();
  // The task starts before the microphone opens, so it already holds the segment channel when the
  // first segment arrives.
  if (hooks.start_task) hooks.start_task(segments, flags.cancelled);
  auto chunks = std::make_shared<Chunks>();
  std::optional<std::string> setting = hooks.microphone_setting ? hooks.microphone_setting() : std::nullopt;
  auto opened = hooks.open_microphone(setting, chunks);
  if (!opened) {
    emit_dictation_event(hooks.emit, event::Error{opened.error()});
    // Closing the segments ends the task that was already started.
    segments->close();
    return;
  }
  diag::line("dictée : micro « {} » ({})", opened->microphone.name, opened->microphone.id);
  emit_dictation_event(hooks.emit, event::Microphone{opened->microphone.name});
  // The segmenter starts default-constructed for every session.
  Listening listening{hooks, flags, *chunks, *segments, opened->microphone, {}};
  Listening::End end = listening.listen();
  // A microphone that stopped by itself is not silence: the user may still be speaking.
  if (end == Listening::End::DeviceGone && opened->end) {
    if (auto why = opened->end->why()) {
      emit_dictation_event(hooks.emit, event::Error{fmt::format("Le micro s'est arrêté : {}.", *why)});
    }
  }
  opened->stream.reset();  // the microphone is released; what it sent is still drained
  while (auto chunk = chunks->try_recv()) listening.feed(*chunk);
  // `finish` consumes the segmenter and yields the unfinished segment, if there is one.
  if (auto last = std::move(listening.segmenter).finish()) (void)segments->send(std::move(*last));
  // `silence` is true only when silence ended listening; a stop, the limit or a lost device report
  // false.
  emit_dictation_event(hooks.emit, event::Stopped{end == Listening::End::Silence, flags.insert->load()});
  // Closed last, after the final segment, so the task receives every segment before the end.
  segments->close();
}

}  // namespace sorvel::dictation
