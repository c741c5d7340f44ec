// The model's answer to a drafting request: the object from its first "{" to its last "}".
// Text around the object that holds no brace changes nothing, and a draft that reads and
// validates changes, validated again, only by the white space a cut left at the end of a text.
#include "skills/drafting.hpp"
#include "support/draft_check.hpp"
#include "support/fuzz.hpp"

using namespace sorvel;

SORVEL_FUZZ_TARGET {
  const std::string answer(fuzz::as_text(data, size));
  auto draft = skills::read_drafted(answer);
  auto wrapped = skills::read_drafted("Voici la skill demandée :\n" + answer + "\nBonne journée !");
  fuzz::check(wrapped.has_value() == draft.has_value(), "le texte autour ne change pas la lecture");
  if (!draft) return 0;
  fuzz::check(*wrapped == *draft, "le texte autour ne change pas le brouillon");
  if (auto valid = skills::validate_draft(*draft)) fuzz::check_validated_again(*valid);
  return 0;
}
