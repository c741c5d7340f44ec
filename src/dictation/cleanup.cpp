/*
 * Cleans dictated text in two stages. `clean_segment_text` filters one segment and normalizes its
 * spacing. `clean_dictation` joins the segment texts, then `apply_spoken_punctuation` finds each
 * spoken break in a lower-cased copy made by `lower_same_offsets` and splices the replacement into
 * the original text at the same offsets. Every line is then tidied, and three `replace_all` passes
 * fix the punctuation left around the breaks.
 */
#include "dictation/cleanup.hpp"

#include <optional>

#include "base/unicode.hpp"

namespace sorvel::dictation {
namespace {

struct SpokenBreak {
  std::string_view phrase;  // lower case
  std::string_view replacement;
};

// The phrases are stored in lower case because they are matched only against the lower-cased copy.
constexpr std::array<SpokenBreak, 3> kSpokenPunctuation = {{
    {"point à la ligne", ".\n"},
    {"nouveau paragraphe", "\n\n"},
    {"retour à la ligne", "\n"},
}};

// Every non-overlapping occurrence of `from`, left to right, in one pass.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  // The search resumes past the end of each match, so overlapping occurrences are not replaced.
  // For example, "a..\n" with "..\n" to ".\n" gives "a.\n".
  for (std::size_t found = text.find(from); found != std::string_view::npos;
       found = text.find(from, at)) {
    out.append(text.substr(at, found - at)).append(to);
    at = found + from.size();
  }
  out.append(text.substr(at));
  return out;
}

// The lower-cased copy, when every character keeps its byte length in it.
std::optional<std::string> lower_same_offsets(std::string_view text) {
  std::string lower;
  lower.reserve(text.size());
  bool same = true;
  unicode::for_each_code_point(text, [&](char32_t cp, std::size_t offset, std::size_t n) {
    // After the first length change, the remaining code points are skipped, because the result
    // will be discarded anyway.
    if (!same) return;
    // ASCII is lowered by hand. Any other code point goes through `unicode::to_lower`, and one
    // byte-length change anywhere empties the whole result.
    if (cp < 0x80) {
      lower.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp));
      return;
    }
    std::string piece = unicode::to_lower(text.substr(offset, n));
    same = piece.size() == n;
    lower += piece;
  });
  if (!same) return std::nullopt;
  return lower;
}

// Copies `text` with each occurrence of `phrase` in `lower` replaced; both share offsets.
std::string splice(std::string_view text, std::string_view lower, const SpokenBreak& row) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  // The offsets found in `lower` are used on `text`, which is valid only because
  // `lower_same_offsets` guaranteed equal byte lengths.
  for (std::size_t found = lower.find(row.phrase); found != std::string_view::npos;
       found = lower.find(row.phrase, at)) {
    out.append(text.substr(at, found - at)).append(row.replacement);
    at = found + row.phrase.size();
  }
  out.append(text.substr(at));
  return out;
}

// Trim, then the leading run of "," and ".", then the white space after it.
std::string_view tidy_line(std::string_view line) {
  line = unicode::trim(line);
  // Example: "  ., bonjour" is trimmed to "., bonjour", loses the two leading marks to become "
  // bonjour", and ends as "bonjour". A line made only of commas and periods becomes empty.
  std::size_t skip = line.find_first_not_of(",.");
  line = skip == std::string_view::npos ? std::string_view() : line.substr(skip);
  return unicode::trim_start(line);
}

// Splits on Unicode white space and appends each word, with a single space before it whenever
// `out` already holds text. For example, "  a\t b " appends "a b".
void append_words(std::string& out, std::string_view text) {
  std::size_t word_start = std::string_view::npos;
  auto flush = [&](std::size_t end) {
    if (word_start == std::string_view::npos) return;
    if (!out.empty()) out.push_back(' ');
    out.append(text.substr(word_start, end - word_start));
    word_start = std::string_view::npos;
  };
  unicode::for_each_code_point(text, [&](char32_t cp, std::size_t offset, std::size_t) {
    if (unicode::is_white_space(cp)) {
      flush(offset);
    } else if (word_start == std::string_view::npos) {
      word_start = offset;
    }
  });
  flush(text.size());
}

}  // namespace

std::string clean_segment_text(std::string_view transcription) {
  // A marker found anywhere drops the whole segment. The test is case-sensitive.
  for (std::string_view marker : kHallucinationMarkers) {
    if (transcription.find(marker) != std::string_view::npos) return {};
  }
  std::string out;
  append_words(out, transcription);
  return out;
}

std::string apply_spoken_punctuation(std::string_view text) {
  std::string current(text);
  for (const SpokenBreak& row : kSpokenPunctuation) {
    // The lower copy is rebuilt for each row, because the previous splice changed `current`. A
    // text that fails the check fails it for every row.
    std::optional<std::string> lower = lower_same_offsets(current);
    if (!lower) continue;
    if (lower->find(row.phrase) == std::string::npos) continue;
    current = splice(current, *lower, row);
  }
  return current;
}

std::string clean_dictation(const std::vector<std::string>& segment_texts) {
  std::string joined;
  for (const std::string& text : segment_texts) {
    // Elements are compared by address, so only the first text lacks a leading space. An empty
    // text still adds its separator: {"a", "", "b"} joins to "a  b".
    if (&text != &segment_texts.front()) joined.push_back(' ');
    joined += text;
  }
  std::string spoken = apply_spoken_punctuation(joined);
  std::string tidied;
  tidied.reserve(spoken.size());
  std::string_view rest = spoken;
  while (true) {
    // When no newline is left, `substr` takes the rest as the last line and the loop stops.
    std::size_t end = rest.find('\n');
    tidied.append(tidy_line(rest.substr(0, end)));
    if (end == std::string_view::npos) break;
    tidied.push_back('\n');
    rest.remove_prefix(end + 1);
  }
  std::string out = replace_all(tidied, "..\n", ".\n");
  out = replace_all(out, ",.", ".");
  // Traced example: "Bonjour point à la ligne merci" becomes "Bonjour .\n merci". The lines tidy
  // to "Bonjour ." and "merci", and this pass gives "Bonjour.\nmerci".
  return replace_all(out, " .", ".");
}

}  // namespace sorvel::dictation
