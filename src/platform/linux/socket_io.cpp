/*
 * Writes every byte of the view with MSG_NOSIGNAL, retrying when a signal interrupts and giving up
 * when a send writes nothing.
 */
#include "platform/linux/socket_io.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace sorvel::platform {

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace sorvel::platform
