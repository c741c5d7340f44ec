#pragma once
// The microphone test: `start` opens a microphone on a thread of its own and answers once it
// is open (or could not be); while it runs, the thread measures the sound as a dictation does
// and sends "mic-test" to the main window every 60 ms ({name, level, open, problem}); `stop`
// ends it. It ends by itself after 60 s, or when its device goes away.
//
// Threads and locks: `start` and `stop` may be called from any thread; `mutex_` guards the
// slot (the current test's token and stop flag) and the list of test threads, and is never
// held while waiting for a thread. Each start carries a token: a stop, or a newer start, raises
// the older test's flag, and a test whose flag is raised emits nothing more. The destructor
// stops every test and joins its thread.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "base/result.hpp"
#include "dictation/events.hpp"

namespace sorvel::dictation {

inline constexpr std::string_view kMicTestEvent = "mic-test";

// The payload of one "mic-test" event.
OrderedJson mic_test_event(const std::string& name, float level, bool open,
                           const std::optional<std::string>& problem);

class MicTest {
 public:
  explicit MicTest(Emitter emit);
  ~MicTest();
  MicTest(const MicTest&) = delete;
  MicTest& operator=(const MicTest&) = delete;

  // Stops the current test, then opens `microphone` (nothing: the default device) and runs a
  // new test. Fails with the opening's text, or "Micro indisponible." when its thread ended
  // without a word.
  [[nodiscard]] Status start(std::optional<std::string> microphone);
  void stop();

 private:
  struct Test {
    std::uint64_t token = 0;
    std::shared_ptr<std::atomic<bool>> stop;
  };
  struct Runner {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  void reap_finished_locked();

  Emitter emit_;
  std::mutex mutex_;
  std::optional<Test> current_;
  std::uint64_t next_token_ = 0;
  std::list<Runner> runners_;
};

}  // namespace sorvel::dictation
