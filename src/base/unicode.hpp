#pragma once
// Unicode rules in one place, on ICU: white space is the White_Space property, lengths count
// code points, lower-casing is full case mapping. Text is UTF-8 in std::string.

#include <cstddef>
#include <string>
#include <string_view>

namespace sorvel::unicode {

bool is_valid_utf8(std::string_view text);

// Removes Unicode white space from both ends. Invalid UTF-8 is kept as it stands.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

bool is_white_space(char32_t code_point);
// The Alphabetic property (letters of every script, letter numbers, vowel signs).
bool is_alphabetic(char32_t code_point);
// Numbers (Nd, Nl, No).
bool is_numeric(char32_t code_point);
// Alphabetic or numeric.
bool is_alphanumeric(char32_t code_point);

// Number of code points; an invalid byte counts as one.
std::size_t length(std::string_view text);

// Full lower-case mapping (root locale), as in "ÉCOLE" -> "école".
std::string to_lower(std::string_view text);

// Calls `fn(code_point, byte_offset, byte_length)` for each code point; an invalid byte is
// reported as U+FFFD with length 1.
template <class Fn>
void for_each_code_point(std::string_view text, Fn&& fn);

// Decodes one code point at `offset`; returns U+FFFD and length 1 on an invalid sequence.
char32_t decode_at(std::string_view text, std::size_t offset, std::size_t& length_out);

// Appends the UTF-8 form of `code_point`.
void append_utf8(std::string& out, char32_t code_point);

template <class Fn>
void for_each_code_point(std::string_view text, Fn&& fn) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = 0;
    char32_t cp = decode_at(text, i, n);
    fn(cp, i, n);
    i += n;
  }
}

}  // namespace sorvel::unicode
