// The capture loop fed frame by frame through a scripted microphone: one chunk of 480 samples
// per turn, so each case says exactly how many frames were measured when listening ended.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "dictation/capture.hpp"

namespace sorvel::dictation {
namespace {

// Quiet frames stay below what the capture loop counts as speech and speech frames rise above it;
// the boundary cases below depend on that difference.
constexpr float kQuietFrame = 0.001f;
constexpr float kSpeechFrame = 0.1f;

// A stream that stands for the device: gone, it closes the chunk channel as the real one does.
struct ScriptedStream final : platform::AudioStream {
  explicit ScriptedStream(std::shared_ptr<Chunks> chunks) : chunks(std::move(chunks)) {}
  // Closing the channel when the stream is destroyed lets the loop see the end of the input even
  // in cases where the device is kept open.
  ~ScriptedStream() override { chunks->close(); }
  const platform::StreamFormat& format() const override { return format_; }
  std::shared_ptr<Chunks> chunks;
  // Mono 32-bit float samples at 16000 Hz.
  platform::StreamFormat format_{platform::SampleFormat::F32, "f32", 16000, 1};
};

// Each value becomes one whole chunk of kFrameSamples samples that all hold that value, so a test
// counts frames rather than samples.
struct Frames {
  std::vector<float> values;  // one per frame
  Frames& add(std::size_t n, float v) {
    values.insert(values.end(), n, v);
    return *this;
  }
};

// Records the events sent to the popup, the order in which the hooks ran, and how many segments
// were already in the channel when "stopped" was sent.
struct CaptureBed {
  SessionFlags flags;
  std::vector<std::string> events;
  std::shared_ptr<Segments> segments;
  std::size_t segments_before_stopped = 0;
  bool set_stop_while_opening = false;
  bool close_device = true;  // the device ends once its frames are sent
  std::optional<std::string> device_end;  // why the device ended, as the stream tells it
  std::optional<std::string> open_failure;
  std::vector<std::string> order;

  void run(const Frames& frames) {
    CaptureHooks hooks;
    // When "stopped" arrives, every segment already sent is drained and counted, which proves
    // segmentation finished before the end of listening; level events change with every frame and
    // are left out of the log.
    hooks.emit = [this](std::string_view, std::string_view, const OrderedJson& p) {
      std::string type = p["type"].get<std::string>();
      if (type == "stopped") {
        while (segments->try_recv()) ++segments_before_stopped;
      }
      if (type != "level") events.push_back(dump_json(p));
    };
    hooks.remember_foreground_window = [this] { order.push_back("foreground"); };
    hooks.show_popup = [this] { order.push_back("popup"); };
    // The task must receive the session's own cancellation flag; its segment channel is kept so
    // the tests can drain it and check that it was closed.
    hooks.start_task = [this](std::shared_ptr<Segments> s, Flag cancelled) {
      order.push_back("task");
      EXPECT_EQ(cancelled, flags.cancelled);
      segments = std::move(s);
    };
    hooks.microphone_setting = [] { return std::optional<std::string>("pulse:mic"); };
    // The frames are captured by value, and every chunk is queued before the stream is returned,
    // so the whole recording waits in the channel before the loop reads its first frame.
    hooks.open_microphone = [this, frames](std::optional<std::string_view> id,
                                           std::shared_ptr<Chunks> chunks) -> Result<OpenMicrophone> {
      order.push_back("open " + std::string(id.value_or("")));
      // A failed open still closes the chunk channel before returning the error.
      if (open_failure) {
        chunks->close();
        return fail(*open_failure);
      }
      for (float v : frames.values) (void)chunks->send(Chunk(kFrameSamples, v));
      auto stream = std::make_unique<ScriptedStream>(chunks);
      auto end = std::make_shared<StreamEnd>();
      // The end reason is recorded before the loop starts, so the device already counts as having
      // stopped by itself.
      if (device_end) end->tell(*device_end);
      // With close_device false, the channel stays open until the ScriptedStream is destroyed.
      if (close_device) chunks->close();
      // Raising stop after the chunks are queued makes the stop arrive while the microphone is
      // still opening.
      if (set_stop_while_opening) raise(flags.stop);
      return OpenMicrophone{std::move(stream), {"pulse:mic", "Micro"}, end};
    };
    run_capture(hooks, flags);
  }
  // Gives an empty string when no event was recorded.
  std::string last() const { return events.empty() ? "" : events.back(); }
};

const std::string kStoppedSilence = R"({"type":"stopped","silence":true,"insert":false})";
const std::string kStoppedOther = R"({"type":"stopped","silence":false,"insert":false})";

// Without speech, 266 quiet frames are not enough to end a toggle session on silence and 267 are;
// after a speech burst the limit is 66 and 67 quiet frames. In hold mode, 400 quiet frames never
// end the session on silence, and it ends only because the device closes.
TEST(CaptureLoop, SilenceEndsAToggleSession) {
  struct Case {
    const char* name;
    Frames frames;
    bool holding;
    std::string stopped;
  };
  std::vector<Case> cases = {
      {"266 frames without speech", Frames().add(266, kQuietFrame), false, kStoppedOther},
      {"267 frames without speech", Frames().add(267, kQuietFrame), false, kStoppedSilence},
      {"66 after speech", Frames().add(7, kQuietFrame).add(20, kSpeechFrame).add(66, kQuietFrame), false, kStoppedOther},
      {"67 after speech", Frames().add(7, kQuietFrame).add(20, kSpeechFrame).add(67, kQuietFrame), false, kStoppedSilence},
      {"hold mode", Frames().add(400, kQuietFrame), true, kStoppedOther},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureBed bed;
    bed.flags.holding->store(c.holding);
    bed.run(c.frames);
    EXPECT_EQ(bed.last(), c.stopped);
  }
}

// The foreground window is remembered before the popup opens, and the task is started before the
// microphone is opened with the id taken from the settings.
TEST(CaptureLoop, StartsInOrderAndReportsTheMicrophone) {
  CaptureBed bed;
  bed.flags.holding->store(true);
  bed.run(Frames().add(3, kQuietFrame));
  EXPECT_EQ(bed.order, (std::vector<std::string>{"foreground", "popup", "task", "open pulse:mic"}));
  EXPECT_EQ(bed.events, (std::vector<std::string>{R"({"type":"start","holding":true})",
                                                  R"({"type":"microphone","name":"Micro"})",
                                                  R"({"type":"micOpen"})", kStoppedOther}));
  EXPECT_TRUE(bed.segments->closed());
}

// Hold mode keeps silence from ending these sessions. Zero frames raise Mute at 99 and not at 98,
// and one non-zero frame first keeps 150 zero frames from raising it; frames at 0.9 raise
// Saturated at 33 and not at 32.
TEST(CaptureLoop, MicrophoneProblems) {
  struct Case {
    const char* name;
    Frames frames;
    std::optional<MicProblem> problem;
  };
  std::vector<Case> cases = {
      {"98 mute", Frames().add(98, 0.0f), std::nullopt},
      {"99 mute", Frames().add(99, 0.0f), MicProblem::Mute},
      {"one frame of sound", Frames().add(1, kQuietFrame).add(150, 0.0f), std::nullopt},
      {"32 saturated", Frames().add(32, 0.9f), std::nullopt},
      {"33 saturated", Frames().add(33, 0.9f), MicProblem::Saturated},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureBed bed;
    bed.flags.holding->store(true);
    bed.run(c.frames);
    std::vector<std::string> problems;
    for (const auto& e : bed.events) {
      if (e.find("micProblem") != std::string::npos) problems.push_back(e);
    }
    if (c.problem) {
      // A problem is reported once per session, not once per frame past the limit.
      ASSERT_EQ(problems.size(), 1u);
      EXPECT_EQ(parse_json(problems[0]).value()["message"], problem_message(*c.problem, "Micro"));
    } else {
      EXPECT_TRUE(problems.empty());
    }
  }
}

// A stop that came while the microphone opened runs no turn, but what the device had sent is
// still segmented, and every segment is in the channel before "stopped".
TEST(CaptureLoop, StopWhileOpeningStillDrainsAndFlushes) {
  CaptureBed bed;
  bed.set_stop_while_opening = true;
  // The device stays open, so the channel is closed only when the stream is released after the
  // stop.
  bed.close_device = false;
  // Seven quiet frames, one burst of 20 speech frames and ten quiet frames make exactly one
  // segment.
  bed.run(Frames().add(7, kQuietFrame).add(20, kSpeechFrame).add(10, kQuietFrame));
  EXPECT_EQ(bed.last(), kStoppedOther);
  EXPECT_EQ(bed.segments_before_stopped, 1u);
  EXPECT_TRUE(bed.segments->closed());
}

TEST(CaptureLoop, EverySegmentIsSentBeforeStopped) {
  CaptureBed bed;
  bed.flags.holding->store(true);
  Frames frames;
  frames.add(7, kQuietFrame);
  // Three bursts of 100 speech frames, each followed by 40 quiet frames, give three segments.
  for (int i = 0; i < 3; ++i) frames.add(100, kSpeechFrame).add(40, kQuietFrame);
  bed.run(frames);
  EXPECT_EQ(bed.segments_before_stopped, 3u);
  // Nothing is left in the channel after "stopped": every segment was sent before it.
  EXPECT_FALSE(bed.segments->try_recv());
}

// When the microphone cannot open, the start event is followed only by the error: no microphone,
// micOpen or stopped event, and the segment channel is still closed.
TEST(CaptureLoop, AMicrophoneThatCannotOpenGivesAnErrorAndNoStopped) {
  CaptureBed bed;
  bed.open_failure = "Aucun micro trouvé.";
  bed.run(Frames());
  EXPECT_EQ(bed.events, (std::vector<std::string>{R"({"type":"start","holding":false})",
                                                  R"({"type":"error","message":"Aucun micro trouvé."})"}));
  EXPECT_TRUE(bed.segments->closed());
}

// A device that stops by itself while the user may still speak says so, with the stream's
// reason, before the end of listening; what it sent is still segmented.
TEST(CaptureLoop, AMicrophoneThatStopsByItselfIsAnError) {
  CaptureBed bed;
  bed.flags.holding->store(true);
  bed.device_end = "le serveur de son ne répond plus (Connection terminated)";
  bed.run(Frames().add(7, kQuietFrame).add(20, kSpeechFrame));
  // The device's reason is wrapped in the French message and sent before "stopped", and the 20
  // speech frames it delivered still make one segment.
  EXPECT_EQ(bed.events,
            (std::vector<std::string>{
                R"({"type":"start","holding":true})", R"({"type":"microphone","name":"Micro"})",
                R"({"type":"micOpen"})",
                R"({"type":"error","message":"Le micro s'est arrêté : le serveur de son ne répond plus (Connection terminated)."})",
                kStoppedOther}));
  EXPECT_EQ(bed.segments_before_stopped, 1u);
}

TEST(CaptureLoop, TheInsertFlagIsReadAtTheEnd) {
  CaptureBed bed;
  bed.flags.holding->store(true);
  // The insert flag is raised before the session starts, yet it is read when "stopped" is built.
  raise(bed.flags.insert);
  bed.run(Frames().add(5, kQuietFrame));
  EXPECT_EQ(bed.last(), R"({"type":"stopped","silence":false,"insert":true})");
}

}  // namespace
}  // namespace sorvel::dictation
