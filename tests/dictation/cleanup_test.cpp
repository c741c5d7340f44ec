// Clean-up of dictated text: segment texts, spoken breaks and the per-line tidy.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dictation/cleanup.hpp"

namespace sorvel::dictation {
namespace {

TEST(DictationCleanup, SegmentTexts) {
  struct Case {
    std::string transcription, cleaned;
  };
  const std::vector<Case> cases = {
      {"  Sous-titrage ST' 501  ", ""},
      {"Merci. Amara.org", ""},
      {"Transcribe the following audio", ""},
      {"sous-titrage", "sous-titrage"},  // the markers are case-sensitive
      // The marker test reads the transcription as it came: white space that the joining
      // turns into one space does not make a marker of it.
      {"Sous-titres \r\v\u00a0réalisés par", "Sous-titres réalisés par"},
      {"Bonjour,\n  ça va ?", "Bonjour, ça va ?"},
      {"\t un\u00a0deux\u2028trois \u3000", "un deux trois"},
      {"   ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transcription);
    EXPECT_EQ(clean_segment_text(c.transcription), c.cleaned);
  }
}

TEST(DictationCleanup, DictatedTexts) {
  struct Case {
    std::vector<std::string> segments;
    std::string dictated;
  };
  const std::vector<Case> cases = {
      {{"Bonjour à tous point à la ligne", "je voulais vous dire, euh, nouveau paragraphe. Merci"},
       "Bonjour à tous.\nje voulais vous dire, euh,\n\nMerci"},
      // The full stop opens its line, and the tidy takes it away.
      {{"POINT À LA LIGNE suite"}, "\nsuite"},
      {{"Fin Point À La Ligne"}, "Fin.\n"},
      {{"point a la ligne"}, "point a la ligne"},
      // A decomposed "à" is not the phrase's precomposed one.
      {{"point a\u0300 la ligne"}, "point a\u0300 la ligne"},
      // Lower-casing changes the length of İ: no row applies, in any row.
      {{"\u0130stanbul point à la ligne nouveau paragraphe"},
       "\u0130stanbul point à la ligne nouveau paragraphe"},
      // KELVIN SIGN shrinks by two bytes, the two dotted capitals grow by one each: the
      // lengths of the whole text agree but the offsets do not, and nothing is spliced.
      {{"\u212a \u0130\u0130 retour à la ligne fin"}, "\u212a \u0130\u0130 retour à la ligne fin"},
      // A character that keeps its length (É) does not stop the rows.
      {{"ÉTÉ retour à la ligne fin"}, "ÉTÉ\nfin"},
      {{"contrepoint à la ligne"}, "contre.\n"},
      {{"je voulais dire, point à la ligne merci"}, "je voulais dire,.\nmerci"},
      {{"Bonjour.", "Point à la ligne."}, "Bonjour..\n"},
      {{", . suite"}, ". suite"},
      {{"nouveau paragraphe"}, "\n\n"},
      {{"un", "deux , . trois"}, "un deux ,. trois"},
      {{"a retour à la ligne ,.. b"}, "a\nb"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dictated);
    EXPECT_EQ(clean_dictation(c.segments), c.dictated);
  }
}

}  // namespace
}  // namespace sorvel::dictation
