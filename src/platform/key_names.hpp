#pragma once
// Where a hot key's key sits on the keyboard, without a display: the XKB name of the position
// that a W3C `code` names. XKB names each key by its place on a standard keyboard ("AC10" is
// the tenth key of the home row, "SPCE" the space bar), whatever the layout types there.

#include <optional>
#include <string_view>

namespace sorvel::platform {

// The XKB key name of a canonical `code` ("Quote" gives "AC11", "KeyM" "AB07", "Digit1"
// "AE01"); none for a letter, which follows the layout rather than a position (hot_keys.hpp).
std::optional<std::string_view> xkb_key_name(std::string_view code);

// The letter, upper case, when `code` is a canonical letter ("K"); none otherwise.
std::optional<char> layout_letter(std::string_view code);

}  // namespace sorvel::platform
