// The dictation's plain text rules on arbitrary bytes. Input: a dictated line, a NUL, the
// model's candidate; the line's parts between line feeds are also the session's segments.
// Clean-up keeps valid UTF-8 valid and is settled after one pass, except that a second pass
// empties a text in which the joining of words completed a noise marker (the marker test reads
// the transcription as it came); a line without hesitation words passes the word test against
// itself.
#include <string>
#include <vector>

#include "base/unicode.hpp"
#include "dictation/cleanup.hpp"
#include "dictation/format.hpp"
#include "support/fuzz.hpp"

using namespace sorvel;

namespace {

bool has_marker(std::string_view text) {
  for (auto marker : dictation::kHallucinationMarkers) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

bool has_filler(std::string_view line) {
  for (const auto& word : dictation::split_words(line)) {
    for (auto filler : dictation::kFillerWords) {
      if (word == filler) return true;
    }
  }
  return false;
}

void check_utf8_kept(std::string_view in, const std::string& out, const char* what) {
  if (unicode::is_valid_utf8(in)) fuzz::check(unicode::is_valid_utf8(out), what);
}

}  // namespace

SORVEL_FUZZ_TARGET {
  const auto [line, candidate] = fuzz::split_at(fuzz::as_text(data, size), '\0');

  const std::string cleaned = dictation::clean_segment_text(line);
  fuzz::check(dictation::clean_segment_text(cleaned) == (has_marker(cleaned) ? "" : cleaned),
              "le nettoyage est stable");
  check_utf8_kept(line, cleaned, "le nettoyage garde l'UTF-8 valide");

  const std::string spoken = dictation::apply_spoken_punctuation(line);
  check_utf8_kept(line, spoken, "la ponctuation dictée garde l'UTF-8 valide");

  std::vector<std::string> segments;
  for (std::string_view rest = line; !rest.empty();) {
    auto [segment, next] = fuzz::split_at(rest, '\n');
    segments.emplace_back(segment);
    rest = next;
  }
  check_utf8_kept(line, dictation::clean_dictation(segments), "la dictée garde l'UTF-8 valide");

  for (const auto& word : dictation::split_words(candidate)) fuzz::check(!word.empty(), "un mot n'est pas vide");
  (void)dictation::accept_formatting(line, candidate);
  (void)dictation::extract_formatted_text(candidate);
  if (!has_filler(line)) fuzz::check(dictation::accept_formatting(line, line), "une ligne sans hésitation s'accepte");
  return 0;
}
