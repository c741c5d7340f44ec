#include "base/json.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace sorvel {
namespace {

template <class J>
Result<J> parse_impl(std::string_view text, bool refuse_duplicate_keys) {
  std::string duplicate;
  // One set of names per open object; the parser callback sees keys in document order.
  std::vector<std::set<std::string>> open_objects;
  typename J::parser_callback_t callback = nullptr;
  if (refuse_duplicate_keys) {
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
      return true;
    };
  }
  try {
    J value = J::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                       /*ignore_comments=*/false);
    if (!duplicate.empty()) return fail(fmt::format("clé en double : « {} »", duplicate));
    return value;
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("JSON illisible : {}", e.what()));
  }
}

template <class J>
std::string dump_impl(const J& value, int indent) {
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
    default: return "une valeur";
  }
}

std::string wrong_field_type(std::string_view key, std::string_view expected, const Json& got) {
  return fmt::format("type invalide pour « {} » : attendu {}, reçu {}", key, expected, json_type_name(got));
}

}  // namespace sorvel
