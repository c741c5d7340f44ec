// The sealed token as the settings store keeps it, and the Base64 under it. Input: a plain
// value, then after a NUL a stored value as a settings file may hold it. A sealed value opens
// to what was sealed, under its key only; a change to its sealed bytes or to its text does not
// open it (a text that still reads the same bytes is the same token); Base64 gives one text
// for given bytes and reads back what it wrote; a stored value opens without harm, a plain one
// to itself.
#include <string>

#include "base/base64.hpp"
#include "platform/secret_box.hpp"
#include "support/fuzz.hpp"

using namespace sorvel;
using platform::SecretBox;

namespace {

// A keyring that holds `key` and takes nothing: the key file is never needed.
platform::Keyring holding(std::string key) {
  return {[key] { return std::optional<std::string>(key); }, [](const std::string&) { return false; }};
}

constexpr std::string_view kMarker = "sorvel-secret:v1:";

}  // namespace

SORVEL_FUZZ_TARGET {
  const auto [plain, stored] = fuzz::split_at(fuzz::as_text(data, size), '\0');
  const auto& folder = fuzz::scratch_folder();
  SecretBox box(folder / "clé", holding(std::string(32, 'k')));
  SecretBox other(folder / "autre", holding(std::string(32, 'o')));

  if (auto decoded = platform::base64_decode(stored)) {
    fuzz::check(platform::base64_encode(*decoded) == stored, "un texte Base64 lu est le seul de ses octets");
  }
  auto decoded = platform::base64_decode(platform::base64_encode(plain));
  fuzz::check(decoded.has_value() && *decoded == plain, "Base64 relit ce qu'il a écrit");

  auto opened = box.unseal(stored);
  if (!SecretBox::is_sealed(stored)) fuzz::check(opened.has_value() && *opened == stored, "une valeur en clair reste telle");

  auto sealed = box.seal(plain);
  fuzz::check(sealed.has_value(), "une valeur se scelle");
  if (plain.empty()) {
    fuzz::check(sealed->empty(), "une valeur vide reste vide");
    return 0;
  }
  fuzz::check(SecretBox::is_sealed(*sealed), "une valeur scellée porte sa marque");
  auto back = box.unseal(*sealed);
  fuzz::check(back.has_value() && *back == plain, "une valeur scellée s'ouvre sur ce qui fut scellé");
  fuzz::check(!other.unseal(*sealed).has_value(), "une autre clé n'ouvre pas la valeur");

  // One byte of the sealed bytes changed, where the stored value's length says.
  auto blob = platform::base64_decode(std::string_view(*sealed).substr(kMarker.size()));
  fuzz::check(blob.has_value(), "le texte scellé est du Base64");
  const std::size_t at = stored.size() % blob->size();
  std::string changed = *blob;
  changed[at] = static_cast<char>(changed[at] ^ (stored.empty() ? 1 : (stored[0] | 1)));
  fuzz::check(!box.unseal(std::string(kMarker) + platform::base64_encode(changed)).has_value(),
              "une valeur scellée changée ne s'ouvre pas");

  // One character of the text changed.
  std::string text = *sealed;
  const std::size_t where = kMarker.size() + stored.size() % (text.size() - kMarker.size());
  text[where] = stored.empty() ? 'A' : stored.back();
  if (text != *sealed) {
    auto read = platform::base64_decode(std::string_view(text).substr(kMarker.size()));
    if (!read || *read != *blob) fuzz::check(!box.unseal(text).has_value(), "un texte scellé changé ne s'ouvre pas");
  }
  return 0;
}
