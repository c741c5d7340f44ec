// A user skill file, read from the skills folder as the catalogue reads it, and the draft
// reader under it. A file that reads is what the draft reader accepts and the draft limits let
// through; the file the editor writes for a draft reads back as that draft; validating a
// validated draft changes nothing but the white space a cut left at the end of a text.
#include <fcntl.h>
#include <unistd.h>

#include "base/files.hpp"
#include "skills/draft.hpp"
#include "skills/user_skills.hpp"
#include "support/draft_check.hpp"
#include "support/fuzz.hpp"

using namespace sorvel;

SORVEL_FUZZ_TARGET {
  const std::string_view text = fuzz::as_text(data, size);
  auto draft = skills::parse_draft_json(text);

  const auto& folder = fuzz::scratch_folder();
  fuzz::check(files::write_atomic(folder / "mienne.json", text, 0600).has_value(), "fichier écrit");
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  fuzz::check(dir >= 0, "dossier ouvert");
  auto skill = skills::read_user_skill(dir, "mienne.json");
  ::close(dir);
  const bool valid_draft = draft && skills::validate_draft(*draft).has_value();
  fuzz::check(skill.has_value() == valid_draft, "le fichier se lit comme son brouillon validé");
  if (!draft) return 0;

  auto back = skills::parse_draft_json(skills::write_skill_file(*draft));
  fuzz::check(back.has_value() && *back == *draft, "le fichier écrit se relit à l'identique");
  if (auto valid = skills::validate_draft(*draft)) fuzz::check_validated_again(*valid);
  return 0;
}
