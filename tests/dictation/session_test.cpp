// Dictation sessions driven by the shortcut and the page's commands, on an injected clock.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "dictation/session.hpp"
#include "support/refuse_threads.hpp"

namespace sorvel::dictation {
namespace {

using namespace std::chrono_literals;

struct SessionBed {
  std::chrono::steady_clock::time_point now{};
  bool hold = false;
  bool capture_starts = true;
  int hidden = 0;
  std::vector<SessionFlags> captures;
  std::vector<std::string> events;
  Sessions sessions{{
      .emit = [this](std::string_view, std::string_view, const OrderedJson& p) { events.push_back(dump_json(p)); },
      .hold_mode = [this] { return hold; },
      .start_capture =
          [this](const SessionFlags& flags) {
            if (!capture_starts) return Status(fail("refusée"));
            captures.push_back(flags);
            return Status();
          },
      .hide_popup = [this] { ++hidden; },
      .clock = [this] { return now; },
  }};

  void press_at(std::chrono::milliseconds t) {
    now = std::chrono::steady_clock::time_point{} + t;
    sessions.on_shortcut(true);
  }
  void release_at(std::chrono::milliseconds t) {
    now = std::chrono::steady_clock::time_point{} + t;
    sessions.on_shortcut(false);
  }
  const SessionFlags& flags() { return captures.back(); }
};

TEST(DictationSessions, PressesStopFrom600msAfterThePreviousOne) {
  SessionBed bed;
  bed.press_at(0ms);
  ASSERT_EQ(bed.captures.size(), 1u);
  EXPECT_FALSE(bed.flags().holding->load());
  bed.press_at(599ms);
  EXPECT_FALSE(bed.flags().stop->load());
  bed.press_at(1198ms);  // 599 ms after the previous press: every press moves it
  EXPECT_FALSE(bed.flags().stop->load());
  bed.press_at(1798ms);
  EXPECT_TRUE(bed.flags().stop->load());
  EXPECT_FALSE(bed.flags().insert->load());
  // Toggle mode ignores releases, and presses never open a second session.
  bed.release_at(2000ms);
  bed.press_at(3000ms);
  EXPECT_EQ(bed.captures.size(), 1u);
  EXPECT_TRUE(bed.events.empty());
}

TEST(DictationSessions, HoldModeReleases) {
  struct Case {
    std::chrono::milliseconds release;
    bool stop, insert;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {399ms, false, false, {R"({"type":"holding","holding":false})"}},
      {400ms, true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release.count());
    SessionBed bed;
    bed.hold = true;
    bed.press_at(0ms);
    EXPECT_TRUE(bed.flags().holding->load());
    bed.release_at(c.release);
    EXPECT_FALSE(bed.flags().holding->load());
    EXPECT_EQ(bed.flags().stop->load(), c.stop);
    EXPECT_EQ(bed.flags().insert->load(), c.insert);
    EXPECT_EQ(bed.events, c.events);
    // A second release does nothing more.
    bed.release_at(5000ms);
    EXPECT_EQ(bed.flags().stop->load(), c.stop);
    EXPECT_EQ(bed.events, c.events);
  }
}

TEST(DictationSessions, CommandsWithAndWithoutASession) {
  SessionBed bed;
  bed.sessions.finish();
  bed.sessions.cancel();
  EXPECT_EQ(bed.hidden, 1);  // the popup hides even without a session
  EXPECT_FALSE(bed.sessions.running());

  bed.press_at(0ms);
  bed.sessions.finish();
  EXPECT_TRUE(bed.flags().stop->load());
  EXPECT_FALSE(bed.flags().cancelled->load());
  bed.sessions.cancel();
  EXPECT_TRUE(bed.flags().cancelled->load());
  EXPECT_EQ(bed.hidden, 2);
  // Finishing (the capture has ended, the task still works): a press opens nothing.
  bed.press_at(10000ms);
  EXPECT_EQ(bed.captures.size(), 1u);
  bed.sessions.end_session();
  bed.press_at(20000ms);
  EXPECT_EQ(bed.captures.size(), 2u);
  EXPECT_FALSE(bed.flags().stop->load());  // a new session has new flags
}

TEST(DictationSessions, ACaptureThatCannotStartLeavesTheSlotEmpty) {
  SessionBed bed;
  bed.capture_starts = false;
  bed.press_at(0ms);
  EXPECT_FALSE(bed.sessions.running());
  bed.capture_starts = true;
  bed.press_at(100ms);
  EXPECT_EQ(bed.captures.size(), 1u);
  EXPECT_TRUE(bed.sessions.running());
}

// The capture thread started on the runtime, as the application does, while the system
// refuses new threads: the press is over with the slot empty and one line that says why.
TEST(DictationSessions, APressWhoseThreadTheSystemRefusesLeavesTheSlotEmpty) {
  platform::Runtime runtime(0);
  std::promise<void> listened;
  Sessions sessions{{
      .emit = [](std::string_view, std::string_view, const OrderedJson&) {},
      .hold_mode = [] { return false; },
      .start_capture =
          [&](const SessionFlags&) {
            return runtime.spawn("dictée : écoute", [&](std::stop_token) { listened.set_value(); });
          },
  }};
  {
    testing::RefuseNewThreads refused;
    ::testing::internal::CaptureStderr();
    sessions.on_shortcut(true);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(sessions.running());
    EXPECT_NE(lines.find("dictée : l'écoute n'a pas pu démarrer : Le système n'a pas pu démarrer la tâche "
                         "« dictée : écoute » ("),
              std::string::npos)
        << lines;
  }
  EXPECT_EQ(runtime.running_tasks(), 0u);
  sessions.on_shortcut(true);
  EXPECT_TRUE(sessions.running());
  listened.get_future().wait();
}

}  // namespace
}  // namespace sorvel::dictation
