#include "platform/port_owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.hpp"

namespace sorvel::platform {
namespace {

constexpr std::string_view kListen = "0A";  // TCP_LISTEN in the tables' "st" column

std::optional<std::uint32_t> hex_word(std::string_view text) {
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// The table prints each 32-bit word of the address as the number it is in memory, so the
// words are copied back as they are, not converted.
bool takes_loopback(std::string_view address) {
  if (address.size() == 8) {
    auto word = hex_word(address);
    return word && (*word == htonl(INADDR_LOOPBACK) || *word == htonl(INADDR_ANY));
  }
  if (address.size() != 32) return false;
  in6_addr a{};
  for (int i = 0; i < 4; ++i) {
    auto word = hex_word(address.substr(static_cast<std::size_t>(i) * 8, 8));
    if (!word) return false;
    std::memcpy(reinterpret_cast<char*>(&a) + i * 4, &*word, 4);
  }
  if (IN6_IS_ADDR_UNSPECIFIED(&a)) return true;  // a dual-stack socket takes IPv4 too
  if (!IN6_IS_ADDR_V4MAPPED(&a)) return false;
  std::uint32_t v4 = 0;
  std::memcpy(&v4, reinterpret_cast<const char*>(&a) + 12, 4);
  return v4 == htonl(INADDR_LOOPBACK) || v4 == htonl(INADDR_ANY);
}

// Adds the inodes of the sockets in `table` that listen on `port` for the loopback address.
// False when the table cannot be read.
bool collect_listeners(const char* table, std::uint16_t port, std::set<std::string>& inodes) {
  std::ifstream in(table);
  if (!in) return false;
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    if (state != kListen) continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    auto listening_port = hex_word(std::string_view(local).substr(colon + 1));
    if (!listening_port || *listening_port != port) continue;
    if (takes_loopback(std::string_view(local).substr(0, colon))) inodes.insert(inode);
  }
  return true;
}

// The socket inodes among the descriptors of `pid`; empty when they cannot be listed (the
// process has ended, for one).
std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::filesystem::directory_iterator it(fds, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    char target[64];
    const ssize_t n = ::readlink(it->path().c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view link(target, static_cast<std::size_t>(n));
    constexpr std::string_view kSocket = "socket:[";
    if (!link.starts_with(kSocket) || !link.ends_with(']')) continue;
    link.remove_prefix(kSocket.size());
    link.remove_suffix(1);
    inodes.emplace(link);
  }
  return inodes;
}

}  // namespace

Result<PortListener> loopback_listener(std::uint16_t port, pid_t owner) {
  std::set<std::string> listeners;
  if (!collect_listeners("/proc/net/tcp", port, listeners)) return fail(files::errno_text(errno));
  // Without IPv6 the second table is absent, and nothing can listen there.
  (void)collect_listeners("/proc/net/tcp6", port, listeners);
  if (listeners.empty()) return PortListener::None;
  const std::set<std::string> owned = socket_inodes(owner);
  for (const auto& inode : listeners) {
    if (!owned.contains(inode)) return PortListener::Other;
  }
  return PortListener::Owner;
}

}  // namespace sorvel::platform
