#pragma once
// Writing to a stream socket whose peer may be gone: no SIGPIPE, partial sends completed.

#include <string_view>

namespace sorvel::platform {

// Sends all of `bytes` on the socket `fd`; false when the peer is gone or the send fails.
bool send_all(int fd, std::string_view bytes);

}  // namespace sorvel::platform
