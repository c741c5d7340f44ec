#pragma once
// Who listens on a TCP port of the loopback address. A program we start announces its port on
// its command line, which every local user can read, and anyone may bind that port first: a
// caller asks here whether the sockets that would take a connection to 127.0.0.1:port are all
// held by the process it started before it sends that port anything.
//
// Linux: the listening sockets come from /proc/net/tcp and /proc/net/tcp6 (127.0.0.1, the
// wildcard address and their IPv6 forms), their inodes are looked up among the descriptors in
// /proc/<pid>/fd.

#include <sys/types.h>

#include <cstdint>

#include "base/result.hpp"

namespace sorvel::platform {

enum class PortListener {
  None,   // nothing listens there yet
  Owner,  // something listens, and every such socket belongs to the given process
  Other,  // at least one socket listening there belongs to someone else
};

// The system's description of the failure when the socket tables cannot be read.
[[nodiscard]] Result<PortListener> loopback_listener(std::uint16_t port, pid_t owner);

}  // namespace sorvel::platform
