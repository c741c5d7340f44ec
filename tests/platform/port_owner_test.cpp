// Who listens on a loopback port, told from the system's socket tables.

#include "platform/port_owner.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/process.hpp"
#include "support/closed_port.hpp"

namespace sorvel::platform {
namespace {

TEST(LoopbackListener, TellsWhetherEverySocketThatTakesLoopbackIsTheOwners) {
  // A process of the test's own that holds no socket stands for "someone else".
  SpawnSpec spec{.program = "/bin/sleep", .args = {"100"}};
  auto other = ChildProcess::spawn(spec);
  ASSERT_TRUE(other) << other.error();

  for (const char* address : {"127.0.0.1", "0.0.0.0", "::", "::ffff:127.0.0.1"}) {
    SCOPED_TRACE(address);
    const int fd = testing::listening_socket(address);
    if (fd < 0) continue;  // no IPv6 here
    const std::uint16_t port = testing::socket_port(fd);
    EXPECT_EQ(loopback_listener(port, ::getpid()), PortListener::Owner);
    EXPECT_EQ(loopback_listener(port, other->pid()), PortListener::Other);
    ::close(fd);
    EXPECT_EQ(loopback_listener(port, ::getpid()), PortListener::None);
  }

  // A socket on another loopback address does not take connections to 127.0.0.1.
  const int unrelated = testing::listening_socket("127.0.0.2");
  if (unrelated >= 0) {
    EXPECT_EQ(loopback_listener(testing::socket_port(unrelated), other->pid()), PortListener::None);
    ::close(unrelated);
  }
}

}  // namespace
}  // namespace sorvel::platform
