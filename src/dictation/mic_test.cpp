/*
 * Runs the microphone test: `start` creates one thread per test, which opens the device in
 * `run_mic_test`, reports the opening through a promise, then lets `measure` feed 60 ms windows of
 * chunks to a `Segmenter` and emit one "mic-test" payload after each. Each test's stop and
 * finished flags are shared between its thread and the `MicTest`; finished threads are joined by
 * the next `start`, the rest by the destructor.
 */
#include "dictation/mic_test.hpp"

#include <chrono>
#include <future>

#include "base/diag.hpp"
#include "dictation/microphone.hpp"
#include "dictation/segmenter.hpp"

namespace sorvel::dictation {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTestWindow = std::chrono::milliseconds(60);
constexpr auto kTestLimit = std::chrono::seconds(60);

// Takes chunks until `deadline`; false once the channel is closed and drained.
bool receive_window(Chunks& chunks, Segmenter& segmenter, Clock::time_point deadline) {
  // Each wait is bounded by the time left, so a quiet channel still returns true at the deadline;
  // a chunk does not end the window early.
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    std::optional<Chunk> chunk = chunks.recv_for(deadline - now);
    if (chunk) {
      (void)segmenter.push(*chunk);  // the test keeps no audio
    } else if (chunks.closed()) {
      return false;
    }
  }
  return true;
}

void measure(const Emitter& emit, Chunks& chunks, const Microphone& microphone,
             const std::atomic<bool>& stop) {
  Segmenter segmenter;
  const auto started = Clock::now();
  while (!stop.load() && Clock::now() - started < kTestLimit) {
    // A device that went away sends nothing more: the test ends instead of spinning.
    if (!receive_window(chunks, segmenter, Clock::now() + kTestWindow)) return;
    std::optional<std::string> problem;
    if (auto found = detect_problem(segmenter)) problem = problem_message(*found, microphone.name);
    float level = level_of(segmenter.recent_rms());
    // The microphone counts as open once at least one measured frame was not mute; with no frames
    // yet it does not.
    bool open = segmenter.mute_frames() < segmenter.frames();
    // Checked again just before emitting, so a test stopped during the window sends nothing more.
    if (stop.load()) return;
    emit("main", kMicTestEvent, mic_test_event(microphone.name, level, open, problem));
  }
}

void run_mic_test(const Emitter& emit, const std::optional<std::string>& identifier,
                  const std::atomic<bool>& stop, std::promise<Status> opened) {
  auto chunks = std::make_shared<Chunks>();
  auto microphone = open_microphone(identifier, chunks);
  if (!microphone) {
    opened.set_value(fail(microphone.error()));
    return;
  }
  // Fulfilled before measuring, so `start` returns as soon as the device is open.
  opened.set_value({});
  if (emit) measure(emit, *chunks, microphone->microphone, stop);
  microphone->stream.reset();  // the device is released before the thread says it is done
}

}  // namespace

OrderedJson mic_test_event(const std::string& name, float level, bool open,
                           const std::optional<std::string>& problem) {
  OrderedJson out = OrderedJson::object();
  out["name"] = name;
  serialize_level_entry(out, level);
  out["open"] = open;
  out["problem"] = problem ? OrderedJson(*problem) : OrderedJson(nullptr);
  return out;
}

MicTest::MicTest(Emitter emit) : emit_(std::move(emit)) {}

MicTest::~MicTest() {
  std::list<Runner> runners;
  {
    std::lock_guard lock(mutex_);
    if (current_) current_->stop->store(true);
    current_.reset();
    runners.swap(runners_);
  }
  // Joined after the lock is released; the threads use `emit_` through `this`, so they must end
  // before the members are destroyed.
  for (Runner& runner : runners) runner.thread.join();
}

void MicTest::stop() {
  std::lock_guard lock(mutex_);
  if (current_) current_->stop->store(true);
  // The thread is not joined here; it ends at its next check and a later `start` or the destructor
  // reaps it.
  current_.reset();
}

void MicTest::reap_finished_locked() {
  for (auto it = runners_.begin(); it != runners_.end();) {
    // The thread sets this flag as its last step, so the join waits at most for it to return.
    if (it->finished->load()) {
      it->thread.join();
      it = runners_.erase(it);
    } else {
      ++it;
    }
  }
}

Status MicTest::start(std::optional<std::string> microphone) {
  std::promise<Status> opened;
  std::future<Status> result = opened.get_future();
  std::uint64_t token = 0;
  {
    std::lock_guard lock(mutex_);
    reap_finished_locked();
    if (current_) current_->stop->store(true);
    // Tokens grow by one per start, so an older test's token never equals the current one.
    token = ++next_token_;
    current_ = Test{token, std::make_shared<std::atomic<bool>>(false)};
    auto flag = current_->stop;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    try {
      std::thread thread([this, flag, finished, microphone = std::move(microphone),
                          opened = std::move(opened)]() mutable {
        run_mic_test(emit_, microphone, *flag, std::move(opened));
        finished->store(true);
      });
      runners_.push_back({std::move(thread), finished});
    } catch (const std::system_error& error) {
      diag::line("Micro : le test ne peut pas démarrer ({})", error.what());
      // If the thread cannot be created the slot is emptied, leaving no test current.
      current_.reset();
      return fail("Micro indisponible.");
    }
  }
  try {
    // Waits outside the lock until the thread reports the opening.
    Status status = result.get();
    if (!status) {
      // A failed opening leaves nothing running under this start's token.
      std::lock_guard lock(mutex_);
      // Only a slot still holding this token is cleared; a newer start may have replaced it
      // meanwhile.
      if (current_ && current_->token == token) current_.reset();
    }
    return status;
  } catch (const std::future_error&) {
    return fail("Micro indisponible.");
  }
}

}  // namespace sorvel::dictation
