// Where each key of a shortcut text sits: a letter follows the layout, every other key is a
// place on the keyboard named as XKB names it.
#include <gtest/gtest.h>

#include "platform/hot_keys.hpp"
#include "platform/key_names.hpp"

namespace sorvel::platform {
namespace {

TEST(KeyNames, TheKeysThePageRecordsAndTheirPlaces) {
  struct Case {
    const char* name;   // in a shortcut text
    const char* code;   // canonical
    const char* place;  // XKB key name, "" for a letter
  };
  const Case cases[] = {
      // Letters, as the page records the keys that type them.
      {"K", "K", ""},
      {"m", "M", ""},
      // The keys whose character differs between a French and a US keyboard.
      {"Quote", "Quote", "AC11"},  // ù / '
      {"Semicolon", "Semicolon", "AC10"},  // m / ;
      {"Comma", "Comma", "AB08"},  // ; / ,
      {"Period", "Period", "AB09"},  // : / .
      {"Slash", "Slash", "AB10"},  // ! / /
      {"Minus", "Minus", "AE11"},  // ) / -
      {"Equal", "Equal", "AE12"},
      {"Backquote", "Backquote", "TLDE"},  // ² / `
      {"BracketLeft", "BracketLeft", "AD11"},
      {"BracketRight", "BracketRight", "AD12"},
      {"Backslash", "Backslash", "BKSL"},
      {"IntlBackslash", "IntlBackslash", "LSGT"},  // < / the ISO key
      // Letter places, recorded when the key types no letter (AltGr, a non-Latin layout).
      {"KeyQ", "KeyQ", "AD01"},
      {"keya", "KeyA", "AC01"},
      {"KeyM", "KeyM", "AB07"},
      {"KeyZ", "KeyZ", "AB01"},
      {"KeyP", "KeyP", "AD10"},
      {"KeyL", "KeyL", "AC09"},
      // Digits by their place in the top row, whatever the layout types there.
      {"1", "Digit1", "AE01"},
      {"Digit0", "Digit0", "AE10"},
      {"Numpad7", "Numpad7", "KP7"},
      {"F5", "F5", "FK05"},
      {"F24", "F24", "FK24"},
      {"Space", "Space", "SPCE"},
      {"Return", "Enter", "RTRN"},
      {"Up", "ArrowUp", "UP"},
      {"ArrowRight", "ArrowRight", "RGHT"},
      {",", "Comma", "AB08"},
      {"'", "Quote", "AC11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto code = canonical_key_code(c.name);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, c.code);
    auto place = xkb_key_name(*code);
    EXPECT_EQ(place.value_or(""), c.place);
    EXPECT_EQ(layout_letter(*code).has_value(), std::string_view(c.place).empty());
  }
  for (const char* unknown : {"Bogus", "", "KeyÉ", "Key", "ù"}) {
    EXPECT_FALSE(canonical_key_code(unknown)) << unknown;
  }
}

}  // namespace
}  // namespace sorvel::platform
