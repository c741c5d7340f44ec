#pragma once
// Standard Base64 text (with padding), on OpenSSL's libcrypto. Stateless; any thread.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace sorvel::platform {

std::string base64_encode(std::string_view bytes);
// Strict: the standard alphabet, padding where it belongs, no white space, zero bits past the
// last byte (one text for given bytes).
[[nodiscard]] Result<std::string> base64_decode(std::string_view text);

}  // namespace sorvel::platform
