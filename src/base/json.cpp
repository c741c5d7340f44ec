/*
 * Parses JSON text into key-sorted or insertion-ordered values, writes them back, and names value
 * types for French reader messages. A parse first runs a cheap bracket scan that refuses deep
 * nesting before the library builds anything, then parses with an optional callback that records
 * the first repeated key. Library exceptions are caught and returned as failures, so callers only
 * ever see a Result.
 */
#include "base/json.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace sorvel {
namespace {

// Whether some array or object of the text opens more than `kMaxJsonDepth` levels deep. Only
// brackets outside strings count; the text need not be valid, the parse judges the rest.
bool nested_too_deep(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so `\"` does not end the string; in `"a\"["` the bracket
        // stays inside it and is not counted.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With the limit of 64, the 65th unclosed opening bracket returns true at once, without
      // reading the rest of the text.
      if (++depth > kMaxJsonDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The guard keeps the unsigned depth from wrapping on stray closers: "]]" leaves it at 0.
      --depth;
    }
  }
  return false;
}

template <class J>
Result<J> parse_impl(std::string_view text, bool refuse_duplicate_keys) {
  if (nested_too_deep(text)) {
    return fail(fmt::format("JSON illisible : imbrication de plus de {} niveaux", kMaxJsonDepth));
  }
  // Holds only the first repeated key. The callback never stops the parse, so the key is reported
  // after the whole text has parsed.
  std::string duplicate;
  // One set of names per open object; the parser callback sees keys in document order.
  std::vector<std::set<std::string>> open_objects;
  typename J::parser_callback_t callback = nullptr;
  if (refuse_duplicate_keys) {
    // The stack mirrors object nesting, so a key is checked only against its own object:
    // {"a":{"a":1}} is not a duplicate.
    callback = [&](int depth, nlohmann::json::parse_event_t event, J& parsed) {
      (void)depth;
      using E = nlohmann::json::parse_event_t;
      if (event == E::object_start) {
        open_objects.emplace_back();
      } else if (event == E::object_end) {
        if (!open_objects.empty()) open_objects.pop_back();
      } else if (event == E::key && !open_objects.empty()) {
        const auto& name = parsed.template get_ref<const std::string&>();
        if (!open_objects.back().insert(name).second && duplicate.empty()) duplicate = name;
      }
      // Returning true keeps every value, so the callback never alters the parsed result.
      return true;
    };
  }
  try {
    // A null callback parses without one. With comments not ignored, a comment is a syntax error.
    J value = J::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                       /*ignore_comments=*/false);
    // Checked only after a successful parse, so a syntax error is reported in preference to a
    // duplicate key.
    if (!duplicate.empty()) return fail(fmt::format("clé en double : « {} »", duplicate));
    return value;
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("JSON illisible : {}", e.what()));
  }
}

template <class J>
std::string dump_impl(const J& value, int indent) {
  // `false` turns off ASCII escaping, so non-ASCII text is written as UTF-8; `replace` substitutes
  // U+FFFD for invalid bytes instead of throwing.
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<Json> parse_json(std::string_view text, bool refuse_duplicate_keys) {
  return parse_impl<Json>(text, refuse_duplicate_keys);
}

Result<OrderedJson> parse_ordered_json(std::string_view text, bool refuse_duplicate_keys) {
  return parse_impl<OrderedJson>(text, refuse_duplicate_keys);
}

std::string dump_json(const Json& value, int indent) { return dump_impl(value, indent); }
std::string dump_json(const OrderedJson& value, int indent) { return dump_impl(value, indent); }

std::string json_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "un booléen";
    case Json::value_t::string: return "une chaîne";
    case Json::value_t::array: return "un tableau";
    case Json::value_t::object: return "un objet";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "un nombre";
    // Reached by the library's remaining types (binary, discarded).
    default: return "une valeur";
  }
}

std::string wrong_field_type(std::string_view key, std::string_view expected, const Json& got) {
  return fmt::format("type invalide pour « {} » : attendu {}, reçu {}", key, expected, json_type_name(got));
}

}  // namespace sorvel
