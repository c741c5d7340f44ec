// Tasks, timers, channels and the blocking pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "support/refuse_threads.hpp"

namespace sorvel::platform {
namespace {
using namespace std::chrono_literals;

// Spawns three tasks that would each sleep an hour, then waits until all three are counted as
// running, so that shutdown arrives while every one is inside sleep_for; sleep_for returns false
// when a stop wakes it, so woke_early counts tasks ended by the stop.
TEST(Runtime, StopWakesATimerAndNoTaskOutlivesShutdown) {
  std::atomic<int> woke_early{0}, ended{0};
  {
    Runtime runtime(2);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(runtime.spawn("dort", [&](std::stop_token stop) {
        if (!sleep_for(stop, std::chrono::hours(1))) ++woke_early;
        ++ended;
      }));
    }
    while (runtime.running_tasks() < 3) std::this_thread::yield();
    runtime.shutdown();
    // Checked at once after shutdown returns, so shutdown must both request the stop and wait for
    // every task to finish.
    EXPECT_EQ(ended.load(), 3) << "shutdown returned before its tasks ended";
    EXPECT_FALSE(runtime.spawn("tard", [](std::stop_token) {}));
  }
  // Read after the runtime is destroyed: all three sleeps ended through the stop, not by running
  // the full hour.
  EXPECT_EQ(woke_early.load(), 3);
}

TEST(Runtime, TimerRunsItsFullTimeWithoutStop) {
  std::stop_source source;
  EXPECT_TRUE(sleep_for(source.get_token(), 5ms));
  // With the stop already requested, the second sleep must return false at once; if it did not,
  // the test would hang for an hour.
  source.request_stop();
  EXPECT_FALSE(sleep_for(source.get_token(), std::chrono::hours(1)));
}

TEST(Runtime, BlockingPoolCarriesResultsAndErrors) {
  Runtime runtime(2);
  auto a = runtime.blocking([] { return 41 + 1; });
  // The value or the exception of a blocking job reaches the caller only through get(), which
  // rethrows the job's exception.
  auto b = runtime.blocking([]() -> int { throw std::runtime_error("non"); });
  EXPECT_EQ(a.get(), 42);
  EXPECT_THROW(b.get(), std::runtime_error);
}

TEST(Runtime, ATaskThatThrowsDoesNotTakeTheProcessDown) {
  Runtime runtime(1);
  // Passes if shutdown returns and the process is still alive after the task throws.
  ASSERT_TRUE(runtime.spawn("casse", [](std::stop_token) { throw std::runtime_error("x"); }));
  runtime.shutdown();
}

TEST(Runtime, AThreadTheSystemRefusesIsAnErrorThatLeavesNoTask) {
  Runtime runtime(1);
  {
    // While this guard lives, the system refuses new threads, so spawn must fail with a message
    // that names the task.
    testing::RefuseNewThreads refused;
    auto spawned = runtime.spawn("refusée", [](std::stop_token) {});
    ASSERT_FALSE(spawned);
    EXPECT_TRUE(spawned.error().starts_with("Le système n'a pas pu démarrer la tâche « refusée » ("))
        << spawned.error();
  }
  // The refused spawn left no task counted, and once the guard is gone the same runtime still
  // accepts work.
  EXPECT_EQ(runtime.running_tasks(), 0u);
  std::atomic<bool> ran{false};
  ASSERT_TRUE(runtime.spawn("acceptée", [&](std::stop_token) { ran = true; }));
  runtime.shutdown();
  EXPECT_TRUE(ran.load());
  // After shutdown a spawn is refused with this fixed message rather than run.
  EXPECT_EQ(runtime.spawn("tard", [](std::stop_token) {}).error(), "L'application se ferme.");
}

TEST(Channel, ClosedChannelEndsItsReceiverAfterDraining) {
  Channel<int> channel;
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) channel.send(i);
    channel.close();
  });
  int expected = 0;
  while (auto item = channel.recv()) EXPECT_EQ(*item, expected++);
  producer.join();
  EXPECT_EQ(expected, 100);
  // A send after close is refused and reported as false.
  EXPECT_FALSE(channel.send(7));
}

TEST(Channel, ManySendersAndAStoppedReceiver) {
  Channel<int> channel;
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([&] {
      for (int i = 0; i < 250; ++i) channel.send(1);
    });
  }
  // All four senders, 250 sends each, are joined before draining, so try_recv must find all 1000
  // ones without waiting.
  for (auto& t : senders) t.join();
  int sum = 0;
  while (auto item = channel.try_recv()) sum += *item;
  EXPECT_EQ(sum, 1000);
  std::stop_source stop;
  std::thread stopper([&] {
    // Most often the stop then finds the receiver waiting; a stop that comes first must give
    // the same answer, so the test holds either way.
    std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  // The channel is empty but not closed, so only the stop token can end this receive, and it must
  // end with no value.
  EXPECT_FALSE(channel.recv(stop.get_token()).has_value());
  stopper.join();
  // A timed receive on the empty channel gives up after its delay with no value.
  EXPECT_FALSE(channel.recv_for(1ms).has_value());
}

}  // namespace
}  // namespace sorvel::platform
