#pragma once
// Plain text rules that turn raw transcriptions into the dictated text, before the model puts
// it into shape: a segment's transcription is dropped when it holds what models produce on
// noise, and its words are joined by single spaces; the session's texts are joined, spoken
// breaks ("point à la ligne", "nouveau paragraphe", "retour à la ligne") are applied and each
// line is tidied. Pure functions, safe on any thread.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel::dictation {

// Texts that transcription models produce on silence or noise, tested as plain substrings.
inline constexpr std::array<std::string_view, 4> kHallucinationMarkers = {
    "Transcribe the following", "Amara.org", "Sous-titres réalisés", "Sous-titrage"};

// Empty when the transcription holds a marker; else its words joined by one space.
std::string clean_segment_text(std::string_view transcription);

// Replaces the spoken breaks, whatever their case. A row is left out for a text in which
// lower-casing changes the byte length of any character: the match positions found in the
// lower-cased copy would not be those of the text.
std::string apply_spoken_punctuation(std::string_view text);

// The dictated text of a session from its kept segment texts, in arrival order.
std::string clean_dictation(const std::vector<std::string>& segment_texts);

}  // namespace sorvel::dictation
