#pragma once
// A loopback port that nobody listens on (bound for a moment by us, then let go), for what a
// client does when the server is not there.

namespace sorvel::testing {

int closed_port();

}  // namespace sorvel::testing
