// One instance per session: the lock, the hand-over of a later launch's command line, and a
// start after a crash that left its socket behind.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "platform/single_instance.hpp"
#include "support/temp_dir.hpp"

namespace sorvel::platform {
namespace {

namespace fs = std::filesystem;

// Collects the launches that listen's callback passes on; the mutex guards the vector, and
// notify_all wakes the test, which waits for a given count.
struct Inbox {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Launch> launches;
  void add(Launch l) {
    std::lock_guard lock(mutex);
    launches.push_back(std::move(l));
    cv.notify_all();
  }
};

TEST(SingleInstance, OnlyTheFirstClaimHoldsTheLockUntilItEnds) {
  testing::TempDir dir;
  auto first = SingleInstance::claim(dir / "run");
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_NE(*first, nullptr);
  // The claimed run folder must be open to its owner only, 0700 once masked to the permission
  // bits.
  EXPECT_EQ(fs::status(dir / "run").permissions() & fs::perms::all, fs::perms::owner_all);

  auto second = SingleInstance::claim(dir / "run");
  ASSERT_TRUE(second.has_value());
  // A claim on a lock that is already held is not an error: it succeeds with a null guard, unlike
  // the failure a bad folder gives.
  EXPECT_EQ(*second, nullptr);

  // Destroying the guard removes the socket and frees the lock, so a fresh claim succeeds.
  first->reset();
  EXPECT_FALSE(fs::exists(dir / "run/instance.sock"));
  auto third = SingleInstance::claim(dir / "run");
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(*third, nullptr);
}

TEST(SingleInstance, AFolderOthersCanEnterIsRefused) {
  testing::TempDir dir;
  fs::create_directories(dir / "shared");
  fs::permissions(dir / "shared", fs::perms::all);
  // A folder that everyone can enter, or a symlink to a folder, gives an error instead of a guard.
  EXPECT_FALSE(SingleInstance::claim(dir / "shared").has_value());
  fs::create_directory_symlink(dir.path(), dir / "link");
  EXPECT_FALSE(SingleInstance::claim(dir / "link").has_value());
}

TEST(SingleInstance, ALaterLaunchHandsOverItsArgumentsAndFolder) {
  testing::TempDir dir;
  auto guard = SingleInstance::claim(dir.path());
  ASSERT_TRUE(guard && *guard);
  Inbox inbox;
  (*guard)->listen([&](Launch l) { inbox.add(std::move(l)); });

  // The arguments include an empty one, a space and non-ASCII characters such as U+2028, and the
  // folder has a space and accents, so all of them must come through unchanged.
  const Launch sent{{"/usr/bin/sorvel", "--correct", "", "deux mots", "é\u2028"}, "/home/dé jà"};
  ASSERT_TRUE(forward_launch(dir.path(), sent));
  ASSERT_TRUE(forward_launch(dir.path(), {{"/usr/bin/sorvel"}, "/"}));

  std::unique_lock lock(inbox.mutex);
  // The hand-over arrives on its own schedule, so the test waits up to 5 s for both launches,
  // which must arrive in sending order.
  ASSERT_TRUE(inbox.cv.wait_for(lock, std::chrono::seconds(5), [&] { return inbox.launches.size() == 2; }));
  EXPECT_EQ(inbox.launches[0].args, sent.args);
  EXPECT_EQ(inbox.launches[0].cwd, sent.cwd);
  EXPECT_EQ(inbox.launches[1].args, std::vector<std::string>{"/usr/bin/sorvel"});
}

TEST(SingleInstance, ASocketLeftByACrashDoesNotBlockTheNextStart) {
  testing::TempDir dir;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto guard = SingleInstance::claim(dir.path());
    // Dies without any clean-up, as a crash would.
    ::_exit(guard && *guard ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child never destroyed its guard, so its socket file stays behind with nobody listening on
  // it.
  ASSERT_TRUE(fs::exists(dir / "instance.sock"));  // stale

  auto guard = SingleInstance::claim(dir.path());
  ASSERT_TRUE(guard.has_value()) << guard.error();
  ASSERT_NE(*guard, nullptr);
  Inbox inbox;
  (*guard)->listen([&](Launch l) { inbox.add(std::move(l)); });
  // A forward that reaches the new listener shows that the stale socket was no obstacle.
  EXPECT_TRUE(forward_launch(dir.path(), {{"sorvel"}, "/"}));
}

}  // namespace
}  // namespace sorvel::platform
