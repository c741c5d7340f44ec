// The model's answer to a drafting request: the object from its first "{" to its last "}".
// Text around the object that holds no brace changes nothing, and a draft that reads and
// validates validates again unchanged.
#include "skills/drafting.hpp"
#include "support/fuzz.hpp"

using namespace sorvel;

SORVEL_FUZZ_TARGET {
  const std::string answer(fuzz::as_text(data, size));
  auto draft = skills::read_drafted(answer);
  auto wrapped = skills::read_drafted("Voici la skill demandée :\n" + answer + "\nBonne journée !");
  fuzz::check(wrapped.has_value() == draft.has_value(), "le texte autour ne change pas la lecture");
  if (!draft) return 0;
  fuzz::check(*wrapped == *draft, "le texte autour ne change pas le brouillon");
  if (auto valid = skills::validate_draft(*draft)) {
    auto again = skills::validate_draft(*valid);
    fuzz::check(again.has_value() && *again == *valid, "valider deux fois ne change rien");
  }
  return 0;
}
