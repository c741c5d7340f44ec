// The shortcut text as the settings hold it and the settings page sends it, and the key names
// under it. An accepted shortcut has a modifier that makes it a hot key, a key in its canonical
// form that has a place on the keyboard (a letter of the layout or a position), and its
// canonical text reads back as the same hot key; the letter case of the text changes nothing;
// a refused text gets a reason. A refused chord is fine: the same key is refused again.
#include <string>

#include "os/shortcuts.hpp"
#include "platform/hot_keys.hpp"
#include "platform/key_names.hpp"
#include "support/fuzz.hpp"

using namespace sorvel;

namespace {

std::string canonical_text(const platform::HotKey& key) {
  std::string text;
  for (auto [bit, name] : {std::pair{platform::kCtrl, "Ctrl"}, {platform::kAlt, "Alt"},
                           {platform::kShift, "Shift"}, {platform::kSuper, "Super"}}) {
    if (key.modifiers & bit) text += std::string(name) + "+";
  }
  return text + key.code;
}

std::string with_case(std::string_view text, bool upper) {
  std::string out(text);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void check_same(const Result<platform::HotKey>& a, const Result<platform::HotKey>& b, const char* property) {
  fuzz::check(a.has_value() == b.has_value() && (!a || *a == *b), property);
}

}  // namespace

SORVEL_FUZZ_TARGET {
  const std::string_view text = fuzz::as_text(data, size);

  // Any name the key table knows has one canonical form, itself canonical.
  if (auto code = platform::canonical_key_code(text)) {
    fuzz::check(platform::canonical_key_code(*code) == code, "un nom de touche canonique le reste");
    fuzz::check(platform::layout_letter(*code).has_value() || platform::xkb_key_name(*code).has_value(),
                "une touche connue a une place sur le clavier");
    fuzz::check(platform::canonical_key_code(with_case(text, true)) == code, "la casse ne change pas la touche");
  }

  auto key = os::parse_shortcut(text);
  check_same(key, os::parse_shortcut(with_case(text, true)), "la casse ne change pas le raccourci");
  check_same(key, os::parse_shortcut(with_case(text, false)), "la casse ne change pas le raccourci");
  if (!key) {
    fuzz::check(!key.error().empty(), "un raccourci refusé dit pourquoi");
    return 0;
  }
  const std::uint8_t m = key->modifiers;
  fuzz::check((m & (platform::kCtrl | platform::kAlt | platform::kSuper)) != 0, "un raccourci a Ctrl, Alt ou Super");
  fuzz::check(platform::canonical_key_code(key->code) == key->code, "la touche est canonique");
  fuzz::check(platform::layout_letter(key->code).has_value() || platform::xkb_key_name(key->code).has_value(),
              "la touche a une place sur le clavier");
  auto again = os::parse_shortcut(canonical_text(*key));
  fuzz::check(again.has_value() && *again == *key, "le texte canonique se relit à l'identique");
  return 0;
}
