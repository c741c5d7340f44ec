/*
 * Turns a RunEvent into a JSON object whose "type" names the variant in lower case, plus that
 * variant's own field when it has one: Delta{"Bon"} gives type "delta" and text "Bon".
 */
#include "llm/run_event.hpp"

#include <type_traits>

namespace sorvel::llm {

OrderedJson RunEvent::serialize() const {
  OrderedJson out = OrderedJson::object();
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Engine>) {
          out["type"] = "engine";
          out["kind"] = e.kind;
        } else if constexpr (std::is_same_v<T, Notice>) {
          out["type"] = "notice";
          out["message"] = e.message;
        } else if constexpr (std::is_same_v<T, Delta>) {
          out["type"] = "delta";
          out["text"] = e.text;
        } else {
          out["type"] = "done";
        }
      },
      value);
  return out;
}

}  // namespace sorvel::llm
