#pragma once
// Loopback ports for tests: one that nobody listens on (bound for a moment by us, then let
// go), for what a client does when the server is not there; and a listening socket of the
// test's own on a chosen address and port, for a program that holds a port.

#include <cstdint>

namespace sorvel::testing {

int closed_port();

// A socket bound to `address` (IPv4 or IPv6 text; "::" also takes IPv4) on `port` (0: the
// system's choice), listening; -1 when this machine cannot make it (no IPv6, port taken).
int listening_socket(const char* address, std::uint16_t port = 0);
// The port a socket is bound to.
std::uint16_t socket_port(int fd);

}  // namespace sorvel::testing
