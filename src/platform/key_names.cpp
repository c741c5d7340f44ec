/*
 * Builds, once, a table pairing each canonical W3C key code with the XKB name of its position and
 * the short forms a shortcut text may use. Three lookups read that table: the canonical form of a
 * typed key name, whether a code is a layout letter, and the XKB name of a position. Names match
 * whatever their ASCII letter case, and a single letter stays a letter rather than becoming its
 * KeyX position.
 */
#include "platform/key_names.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "platform/hot_keys.hpp"

namespace sorvel::platform {
namespace {

struct KeyPosition {
  std::string code;                  // canonical W3C `code`
  std::string xkb;                   // XKB key name of its position
  std::vector<std::string> aliases;  // short forms accepted in a shortcut text
};

// Appends one entry per letter, numbered from 01 in the order given: "ASDFGHJKL" on row "AC" gives
// KeyA at AC01 up to KeyL at AC09.
void add_row(std::vector<KeyPosition>& keys, std::string_view letters, std::string_view row) {
  for (std::size_t i = 0; i < letters.size(); ++i) {
    keys.push_back({fmt::format("Key{}", letters[i]), fmt::format("{}{:02}", row, i + 1), {}});
  }
}

const std::vector<KeyPosition>& positions() {
  // A function-local static, built on first use and kept until exit, so the views that
  // xkb_key_name returns into it stay valid.
  static const std::vector<KeyPosition> keys = [] {
    std::vector<KeyPosition> k;
    add_row(k, "QWERTYUIOP", "AD");
    add_row(k, "ASDFGHJKL", "AC");
    add_row(k, "ZXCVBNM", "AB");
    for (int i = 1; i <= 10; ++i) {
      // The digit row runs 1 to 9, then 0: i = 10 gives Digit0 at AE10. Each digit is also
      // accepted as its bare character.
      const int digit = i % 10;
      k.push_back({fmt::format("Digit{}", digit), fmt::format("AE{:02}", i), {std::to_string(digit)}});
    }
    for (int i = 0; i <= 9; ++i) k.push_back({fmt::format("Numpad{}", i), fmt::format("KP{}", i), {}});
    for (int i = 1; i <= 24; ++i) k.push_back({fmt::format("F{}", i), fmt::format("FK{:02}", i), {}});
    // Keys whose XKB name follows no counted row; the punctuation entries (AE11, AD11, AC10,
    // AB08…) continue the rows filled above.
    const std::vector<KeyPosition> named = {
        {"Space", "SPCE", {}},
        {"Enter", "RTRN", {"Return"}},
        {"Tab", "TAB", {}},
        {"Escape", "ESC", {"Esc"}},
        {"Backspace", "BKSP", {}},
        {"Delete", "DELE", {"Del"}},
        {"Insert", "INS", {}},
        {"Home", "HOME", {}},
        {"End", "END", {}},
        {"PageUp", "PGUP", {}},
        {"PageDown", "PGDN", {}},
        {"ArrowUp", "UP", {"Up"}},
        {"ArrowDown", "DOWN", {"Down"}},
        {"ArrowLeft", "LEFT", {"Left"}},
        {"ArrowRight", "RGHT", {"Right"}},
        {"Backquote", "TLDE", {"`"}},
        {"Minus", "AE11", {"-"}},
        {"Equal", "AE12", {"="}},
        {"BracketLeft", "AD11", {"["}},
        {"BracketRight", "AD12", {"]"}},
        {"Backslash", "BKSL", {"\\"}},
        {"Semicolon", "AC10", {";"}},
        {"Quote", "AC11", {"'"}},
        {"Comma", "AB08", {","}},
        {"Period", "AB09", {"."}},
        {"Slash", "AB10", {"/"}},
        {"IntlBackslash", "LSGT", {}},
        {"NumpadAdd", "KPAD", {}},
        {"NumpadSubtract", "KPSU", {}},
        {"NumpadMultiply", "KPMU", {}},
        {"NumpadDivide", "KPDV", {}},
        {"NumpadDecimal", "KPDL", {}},
        {"NumpadEnter", "KPEN", {}},
        {"PrintScreen", "PRSC", {}},
        {"ScrollLock", "SCLK", {}},
        {"Pause", "PAUS", {}},
    };
    k.insert(k.end(), named.begin(), named.end());
    return k;
  }();
  return keys;
}

// ASCII only: bytes outside a to z, including every byte of a UTF-8 sequence, are left as they
// are.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

// Linear search in table order, first match wins, trying each entry's code and then its aliases:
// "esc" finds Escape through its alias, and "keyk" finds KeyK through its code.
const KeyPosition* position_named(std::string_view name) {
  for (const auto& key : positions()) {
    if (same_letters(name, key.code)) return &key;
    for (const auto& alias : key.aliases) {
      if (same_letters(name, alias)) return &key;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> canonical_key_code(std::string_view name) {
  // A single letter in either case is checked before the table and kept as a letter ("k" gives
  // "K"), so it follows the layout. Only a longer name such as "KeyK" is mapped to a position.
  if (name.size() == 1 && upper(name[0]) >= 'A' && upper(name[0]) <= 'Z') return std::string(1, upper(name[0]));
  const KeyPosition* key = position_named(name);
  if (key == nullptr) return std::nullopt;
  return key->code;
}

std::optional<char> layout_letter(std::string_view code) {
  // Only a single upper-case letter counts, as canonical_key_code produces it; "k" and "KeyK" give
  // none.
  if (code.size() == 1 && code[0] >= 'A' && code[0] <= 'Z') return code[0];
  return std::nullopt;
}

std::optional<std::string_view> xkb_key_name(std::string_view code) {
  for (const auto& key : positions()) {
    // Exact, case-sensitive match, so `code` must already be canonical. A letter such as "K" has
    // no entry and gives none.
    if (key.code == code) return key.xkb;
  }
  return std::nullopt;
}

}  // namespace sorvel::platform
