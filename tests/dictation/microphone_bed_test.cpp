// Microphones on the real sound server of the test bed: a null sink whose monitor is remapped
// as a virtual microphone, French speech made with espeak-ng played into it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "dictation/capture.hpp"
#include "dictation/mic_test.hpp"
#include "dictation/microphone.hpp"
#include "dictation/segmenter.hpp"
#include "dictation/sound_bed.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_end.hpp"

namespace sorvel::dictation {
namespace {

using namespace std::chrono_literals;
using testing::VirtualMicrophone;

// What one virtual microphone delivered, chunk by chunk, as it came.
class Capture {
 public:
  explicit Capture(const std::string& id) : chunks_(std::make_shared<Chunks>()) {
    auto opened = open_microphone(id, chunks_);
    EXPECT_TRUE(opened) << opened.error();
    if (!opened) return;
    stream_ = std::move(opened->stream);
    consumer_ = std::thread([this] {
      while (auto chunk = chunks_->recv()) {
        std::lock_guard lock(mutex_);
        samples_ += chunk->size();
        received_.push_back(std::move(*chunk));
        grew_.notify_all();
      }
    });
  }
  ~Capture() { (void)stop(); }

  bool opened() const { return consumer_.joinable(); }
  std::size_t samples() {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  // Whether `done` held of the chunks received so far before the microphone had delivered
  // `limit` of audio after this call: the bound is in samples, not in time, so a slow or late
  // server only makes the wait longer.
  template <class Pred>
  bool wait_until(Pred done, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mutex_);
    const std::size_t bound = samples_ + static_cast<std::size_t>(limit.count()) * 16000;
    // Time matters only for a server that stopped sending altogether.
    grew_.wait_for(lock, 4 * limit, [&] { return done(received_) || samples_ >= bound; });
    return done(received_);
  }
  // Closes the microphone; every chunk it delivered, in order.
  std::vector<Chunk> stop() {
    stream_.reset();  // closes the channel: the consumer drains it and ends
    if (consumer_.joinable()) consumer_.join();
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  std::shared_ptr<Chunks> chunks_;
  std::unique_ptr<platform::AudioStream> stream_;
  std::mutex mutex_;
  std::condition_variable grew_;
  std::vector<Chunk> received_;
  std::size_t samples_ = 0;
  std::thread consumer_;
};

std::size_t total_size(const std::vector<Chunk>& chunks) {
  std::size_t n = 0;
  for (const Chunk& c : chunks) n += c.size();
  return n;
}

// What a capture gave the segmenter.
struct Segmented {
  std::vector<Segment> segments;
  bool speech_seen = false;
};

Segmented segment(const std::vector<Chunk>& chunks) {
  Segmenter segmenter;
  Segmented out;
  for (const Chunk& chunk : chunks) {
    for (Segment& s : segmenter.push(chunk)) out.segments.push_back(std::move(s));
  }
  out.speech_seen = segmenter.speech_seen();
  if (auto last = std::move(segmenter).finish()) out.segments.push_back(std::move(*last));
  return out;
}

// Every "mic-test" event, as sent.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Json> events;
  pid_t sender = 0;  // the thread that sent the last event
  Emitter emitter() {
    return [this](std::string_view label, std::string_view name, const OrderedJson& payload) {
      EXPECT_EQ(label, "main");
      EXPECT_EQ(name, "mic-test");
      std::lock_guard lock(mutex);
      sender = ::gettid();
      events.push_back(parse_json(dump_json(payload)).value());
      changed.notify_all();
    };
  }
  template <class Pred>
  bool wait_for_event(Pred pred, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] {
      for (const Json& e : events) {
        if (pred(e)) return true;
      }
      return false;
    });
  }
};

class MicrophoneBed : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::sound_server_present()) GTEST_SKIP() << "pas de serveur de son (hors du banc de test)";
  }
  testing::TempDir dir;
};

TEST_F(MicrophoneBed, TheVirtualMicrophoneIsListedByItsDescription) {
  VirtualMicrophone mic("list", "Micro virtuel « essai »");
  ASSERT_TRUE(mic.loaded());
  auto listed = list_microphones();
  EXPECT_NE(std::find(listed.begin(), listed.end(), Microphone{mic.id(), "Micro virtuel « essai »"}),
            listed.end());
  for (const Microphone& m : listed) EXPECT_FALSE(m.id.ends_with(".monitor")) << m.id;
}

// Two phrases separated by 2 s of digital silence are two segments, each spanning its phrase:
// from at most the 7-frame pre-roll before it to at most the pause kept after it.
TEST_F(MicrophoneBed, TwoPhrasesAreTwoSegmentsSpanningThem) {
  double first = testing::speak("Bonjour à tous, je voulais vous parler du projet.", dir / "p1.wav");
  double second = testing::speak("La réunion de demain est reportée à jeudi.", dir / "p2.wav");
  testing::silence(1.0, dir / "lead.wav");
  testing::silence(2.0, dir / "gap.wav");
  testing::concatenate({dir / "lead.wav", dir / "p1.wav", dir / "gap.wav", dir / "p2.wav", dir / "lead.wav"},
                       dir / "speech.wav");
  VirtualMicrophone mic("speech", "Micro parole");
  ASSERT_TRUE(mic.loaded());
  Capture capture(mic.id());
  ASSERT_TRUE(capture.opened());
  // The capture is taken past the file's end and a little more, counted in samples: what came
  // before the player started, the file, 400 ms.
  const std::size_t until =
      capture.samples() + static_cast<std::size_t>((testing::duration(dir / "speech.wav") + 0.4) * 16000);
  mic.play(dir / "speech.wav");
  EXPECT_TRUE(capture.wait_until([&](const std::vector<Chunk>& c) { return total_size(c) >= until; }));
  std::vector<Chunk> chunks = capture.stop();
  // Blocks of tens of milliseconds, not the seconds the server sends by default.
  std::size_t largest = 0;
  for (const Chunk& c : chunks) largest = std::max(largest, c.size());
  EXPECT_LE(largest, 4800u);
  Segmented captured = segment(chunks);
  ASSERT_EQ(captured.segments.size(), 2u);
  const double spoken[] = {first, second};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    double seconds = static_cast<double>(captured.segments[i].size()) / 16000.0;
    EXPECT_GT(seconds, spoken[i] - 0.3);
    EXPECT_LT(seconds, spoken[i] + 1.3);
  }
}

// The samples of `chunks` from the first whole frame of the tone on, `count` at most: the
// moment the tone starts is the moment a silent room starts to sound, which is speech.
std::vector<float> inside_the_tone(const std::vector<Chunk>& chunks, std::size_t count) {
  std::vector<float> all;
  for (const Chunk& c : chunks) all.insert(all.end(), c.begin(), c.end());
  auto onset = std::find_if(all.begin(), all.end(), [](float x) { return std::abs(x) > 0.1f; });
  if (all.end() - onset <= static_cast<std::ptrdiff_t>(kFrameSamples)) return {};
  auto from = onset + kFrameSamples;
  return {from, from + std::min<std::ptrdiff_t>(all.end() - from, static_cast<std::ptrdiff_t>(count))};
}

TEST_F(MicrophoneBed, AConstantToneIsNeverSpeech) {
  ASSERT_EQ(testing::run_command("sox -D -n -r 16000 -c 1 -b 16 " + (dir / "tone.wav").string() +
                                 " synth 4 sine 440 vol 0.3").status, 0);
  VirtualMicrophone mic("tone", "Micro tonalité");
  ASSERT_TRUE(mic.loaded());
  Capture capture(mic.id());
  ASSERT_TRUE(capture.opened());
  mic.play_in_background(dir / "tone.wav");
  // 1.5 s of the tone as the microphone gave it, however late it started to flow.
  constexpr std::size_t kSteady = 24000;
  EXPECT_TRUE(capture.wait_until(
      [](const std::vector<Chunk>& c) { return inside_the_tone(c, kSteady).size() == kSteady; }));
  std::vector<float> tone = inside_the_tone(capture.stop(), kSteady);
  mic.wait_played();
  ASSERT_EQ(tone.size(), kSteady);
  // Its first frame sets the floor: a steady sound never rises above it.
  Segmented captured = segment({tone});
  EXPECT_FALSE(captured.speech_seen);
  EXPECT_TRUE(captured.segments.empty());
}

// A microphone unplugged while it is listened to ends the chunks, and a line says why: the
// listening would otherwise just stop with nothing in the log.
TEST_F(MicrophoneBed, AMicrophoneLostWhileListeningEndsTheChunksWithALine) {
  VirtualMicrophone mic("lost", "Micro perdu");
  ASSERT_TRUE(mic.loaded());
  auto chunks = std::make_shared<Chunks>();
  auto opened = open_microphone(mic.id(), chunks);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(chunks->recv()) << "the microphone gave nothing before it was taken away";
  ::testing::internal::CaptureStderr();
  mic.unplug();
  while (chunks->recv_for(10s)) {
  }
  EXPECT_TRUE(chunks->closed()) << "the chunks go on after the microphone was taken away";
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(log.starts_with("Micro : le micro ne donne plus de son (") && log.find('\n') == log.size() - 1)
      << log;
  opened->stream.reset();
}

TEST_F(MicrophoneBed, AFormatThatIsNotReadFailsWithItsName) {
  VirtualMicrophone mic("s24", "Micro 24 bits", "s24le");
  ASSERT_TRUE(mic.loaded());
  auto chunks = std::make_shared<Chunks>();
  auto opened = open_microphone(mic.id(), chunks);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Format de micro non pris en charge : i24");
  EXPECT_TRUE(chunks->closed());
}

// The test answers once the microphone is open, reports sound, and ends when the device is
// taken away instead of spinning on a closed channel.
TEST_F(MicrophoneBed, MicrophoneTestOpensReportsAndEndsWhenUnplugged) {
  double spoken = testing::speak("Un, deux, trois, quatre, cinq, six, sept.", dir / "count.wav");
  ASSERT_GT(spoken, 1.0);
  VirtualMicrophone mic("test", "Micro du test");
  ASSERT_TRUE(mic.loaded());
  Recorder recorder;
  MicTest test(recorder.emitter());
  ASSERT_TRUE(test.start(mic.id()));
  mic.play_in_background(dir / "count.wav");
  EXPECT_TRUE(recorder.wait_for_event([](const Json& e) { return e["open"] == true; }));
  {
    std::lock_guard lock(recorder.mutex);
    ASSERT_FALSE(recorder.events.empty());
    const Json& first = recorder.events.front();
    EXPECT_EQ(first["name"], "Micro du test");
    EXPECT_TRUE(first["problem"].is_null());
    EXPECT_GE(first["level"].get<double>(), 0.0);
  }
  mic.unplug();
  // The test's thread ends, well before the 60 s after which a test spinning on the closed
  // channel would end.
  pid_t sender = 0;
  {
    std::lock_guard lock(recorder.mutex);
    sender = recorder.sender;
  }
  EXPECT_TRUE(testing::thread_ended(sender, 20s));
  test.stop();
}

TEST_F(MicrophoneBed, ASilentMicrophoneIsReportedMute) {
  VirtualMicrophone mic("mute", "Micro muet");
  ASSERT_TRUE(mic.loaded());
  Recorder recorder;
  MicTest test(recorder.emitter());
  ASSERT_TRUE(test.start(mic.id()));
  ASSERT_TRUE(recorder.wait_for_event([](const Json& e) { return !e["problem"].is_null(); }));
  test.stop();
  std::lock_guard lock(recorder.mutex);
  std::size_t first_problem = 0;
  while (recorder.events[first_problem]["problem"].is_null()) ++first_problem;
  // 99 frames are 2.97 s of audio, some 49 windows of 60 ms: never reported in the first ones.
  EXPECT_GT(first_problem, 30u);
  for (std::size_t i = first_problem; i < recorder.events.size(); ++i) {
    EXPECT_EQ(recorder.events[i]["problem"], problem_message(MicProblem::Mute, "Micro muet"));
    EXPECT_EQ(recorder.events[i]["open"], false);
  }
}

// The events of one dictation's capture loop, run on a thread of its own.
class CaptureRun {
 public:
  CaptureRun(std::string microphone, bool holding) {
    flags_.holding->store(holding);
    hooks_.emit = [this](std::string_view, std::string_view, const OrderedJson& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(parse_json(dump_json(payload)).value());
      changed_.notify_all();
    };
    hooks_.microphone_setting = [microphone] { return std::optional<std::string>(microphone); };
    hooks_.start_task = [this](std::shared_ptr<Segments> segments, Flag) { segments_ = std::move(segments); };
    thread_ = std::thread([this] { run_capture(hooks_, flags_); });
  }
  ~CaptureRun() {
    raise(flags_.stop);
    thread_.join();
  }
  void stop() { raise(flags_.stop); }
  // Whether an event of that type came within `limit`.
  bool wait_for(const std::string& type, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return find(type) != nullptr; });
  }
  std::vector<std::string> types() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    // Levels come at every turn; a mute report depends on how long the server took.
    for (const Json& e : events_) {
      if (e["type"] != "level" && e["type"] != "micProblem") out.push_back(e["type"]);
    }
    return out;
  }
  Json event(const std::string& type) {
    std::lock_guard lock(mutex_);
    const Json* found = find(type);
    return found != nullptr ? *found : Json();
  }

 private:
  const Json* find(const std::string& type) const {
    for (const Json& e : events_) {
      if (e["type"] == type) return &e;
    }
    return nullptr;
  }

  SessionFlags flags_;
  CaptureHooks hooks_;
  std::shared_ptr<Segments> segments_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> events_;
  std::thread thread_;
};

// The sound server dies while the user holds the key: the overlay is told that the microphone
// stopped (not that nothing was heard), and once the server is back the next dictation opens
// the microphone again.
TEST_F(MicrophoneBed, ASoundServerKilledWhileListeningStopsTheMicrophoneUntilItIsBack) {
  testing::PrivateSoundServer server(dir / "serveur");
  ASSERT_TRUE(server.start());
  std::optional<VirtualMicrophone> mic;
  mic.emplace("tue", "Micro du serveur tué");
  ASSERT_TRUE(mic->loaded());
  const std::string id = mic->id();
  {
    CaptureRun held(id, true);
    ASSERT_TRUE(held.wait_for("level")) << ::testing::PrintToString(held.types());
    server.kill();
    ASSERT_TRUE(held.wait_for("stopped")) << ::testing::PrintToString(held.types());
    EXPECT_EQ(held.types(), (std::vector<std::string>{"start", "microphone", "error", "stopped"}));
    const std::string message = held.event("error").value("message", "");
    EXPECT_TRUE(message.starts_with("Le micro s'est arrêté : ") && message.ends_with(").")) << message;
  }
  mic.reset();  // its modules went with the server

  ASSERT_TRUE(server.start());
  VirtualMicrophone back("tue", "Micro du serveur tué");
  ASSERT_TRUE(back.loaded());
  CaptureRun next(id, true);
  ASSERT_TRUE(next.wait_for("level")) << ::testing::PrintToString(next.types());
  next.stop();
  ASSERT_TRUE(next.wait_for("stopped"));
  EXPECT_EQ(next.types(), (std::vector<std::string>{"start", "microphone", "stopped"}));
  EXPECT_EQ(next.event("microphone")["name"], "Micro du serveur tué");
}

TEST_F(MicrophoneBed, WithoutASoundServerThereIsNoMicrophone) {
  const char* server = std::getenv("PULSE_SERVER");
  std::string saved = server != nullptr ? server : "";
  ::setenv("PULSE_SERVER", ("unix:" + (dir / "no-server").string()).c_str(), 1);
  EXPECT_TRUE(list_microphones().empty());
  EXPECT_EQ(dump_json(microphones_json(list_microphones())), "[]");
  MicTest test(nullptr);
  auto started = test.start(std::nullopt);
  ::setenv("PULSE_SERVER", saved.c_str(), 1);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Aucun micro trouvé.");
}

}  // namespace
}  // namespace sorvel::dictation
