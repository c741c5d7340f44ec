#pragma once
// JSON conventions: `Json` keeps object keys sorted (stored files), `OrderedJson` keeps the order
// in which members were added (answers, events, user skill files). Parsing never throws and
// writing never throws, even on text that is not valid UTF-8.

#include <nlohmann/json.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace sorvel {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Arrays and objects may nest this deep at most. Our formats stay within a few levels, and a
// value nested deeper than this would overflow the stack of whoever copies, writes or compares
// it (every one of those recurses once per level).
inline constexpr std::size_t kMaxJsonDepth = 64;

// Strict parse: one JSON value, nothing after it but white space, valid UTF-8, nesting at most
// `kMaxJsonDepth` deep (refused before anything is built). With `refuse_duplicate_keys`, an
// object that names a member twice is an error naming that key.
[[nodiscard]] Result<Json> parse_json(std::string_view text, bool refuse_duplicate_keys = false);
[[nodiscard]] Result<OrderedJson> parse_ordered_json(std::string_view text, bool refuse_duplicate_keys = false);

// Compact text (indent < 0) or pretty-printed with `indent` spaces. Invalid UTF-8 inside a
// string is replaced by U+FFFD rather than aborting the write.
std::string dump_json(const Json& value, int indent = -1);
std::string dump_json(const OrderedJson& value, int indent = -1);

// The JSON type name used in reader messages ("une chaîne", "un nombre"…).
std::string json_type_name(const Json& value);
// "type invalide pour « key » : attendu <expected>, reçu <type of got>".
std::string wrong_field_type(std::string_view key, std::string_view expected, const Json& got);

}  // namespace sorvel
