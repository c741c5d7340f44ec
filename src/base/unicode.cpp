/*
 * Decodes, checks, classifies, trims, counts and lower-cases UTF-8 text on top of ICU's UTF-8
 * macros and property lookups. decode_at is the forward decoder that for_each_code_point, length
 * and trim_start share, so each of them treats an invalid byte alike, as U+FFFD of length 1.
 * trim_end walks backwards with U8_PREV instead, and to_lower passes through UTF-16 for ICU's case
 * mapping.
 */
#include "base/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

namespace sorvel::unicode {

// U8_NEXT moves i past the sequence, so the length is how far it went (two for "é"); on an
// ill-formed sequence the length is forced to 1 so that callers resume at the very next byte.
char32_t decode_at(std::string_view text, std::size_t offset, std::size_t& length_out) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = static_cast<int32_t>(offset);
  const int32_t end = static_cast<int32_t>(text.size());
  UChar32 c = 0;
  U8_NEXT(bytes, i, end, c);
  if (c < 0) {
    length_out = 1;
    return U'\uFFFD';
  }
  length_out = static_cast<std::size_t>(i) - offset;
  return static_cast<char32_t>(c);
}

bool is_valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0;
  const int32_t end = static_cast<int32_t>(text.size());
  while (i < end) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, end, c);
    if (c < 0) return false;
  }
  return true;
}

bool is_white_space(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE) != 0;
}

bool is_alphabetic(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC) != 0;
}

bool is_numeric(char32_t cp) {
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_N_MASK) != 0;
}

bool is_alphanumeric(char32_t cp) { return is_alphabetic(cp) || is_numeric(cp); }

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = 0;
    char32_t cp = decode_at(text, i, n);
    // A one-byte U+FFFD decoded from a byte of 0x80 or more is an invalid byte, not white space:
    // trimming stops there so the invalid byte is kept.
    if (n == 1 && cp == U'\uFFFD' && static_cast<unsigned char>(text[i]) >= 0x80) break;
    if (!is_white_space(cp)) break;
    i += n;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t end = static_cast<int32_t>(text.size());
  // U8_PREV steps back one code point from end; a negative c (an ill-formed tail) or a non-space
  // ends the trim and keeps those bytes.
  while (end > 0) {
    int32_t i = end;
    UChar32 c = 0;
    U8_PREV(bytes, 0, i, c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    end = i;
  }
  return text.substr(0, static_cast<std::size_t>(end));
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::size_t length(std::string_view text) {
  std::size_t count = 0;
  for_each_code_point(text, [&](char32_t, std::size_t, std::size_t) { ++count; });
  return count;
}

void append_utf8(std::string& out, char32_t cp) {
  uint8_t buf[4];
  int32_t n = 0;
  UBool error = false;
  // error is set for a surrogate or a value above U+10FFFF; a fixed three-byte sequence is then
  // appended instead, so out always grows.
  U8_APPEND(buf, n, 4, static_cast<UChar32>(cp), error);
  if (error) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::string to_lower(std::string_view text) {
  // UTF-8 -> UTF-16 -> full lower-case mapping -> UTF-8.
  UErrorCode status = U_ZERO_ERROR;
  int32_t len16 = 0;
  // This first call only measures: len16 receives the UTF-16 length and status carries an overflow
  // code, hence the reset. Invalid bytes are substituted with 0xFFFD rather than failing the
  // conversion.
  u_strFromUTF8WithSub(nullptr, 0, &len16, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> src(static_cast<std::size_t>(len16) + 1);
  u_strFromUTF8WithSub(src.data(), len16 + 1, &len16, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(text);
  // Full lower-casing can lengthen text (U+0130 gives i plus a combining dot, one unit to two), so
  // the buffer allows three units per input unit plus slack.
  std::vector<UChar> lower(static_cast<std::size_t>(len16) * 3 + 4);
  status = U_ZERO_ERROR;
  int32_t len_lower = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), src.data(),
                                   len16, "", &status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  int32_t len8 = 0;
  status = U_ZERO_ERROR;
  // The UTF-8 size is measured the same way, then written into out with no room for a terminator,
  // so the not-terminated warning is expected and cleared; any real failure returns the input
  // unchanged.
  u_strToUTF8(nullptr, 0, &len8, lower.data(), len_lower, &status);
  out.resize(static_cast<std::size_t>(len8));
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), len8 + 1 > len8 ? len8 : len8, &len8, lower.data(), len_lower, &status);
  if (status == U_STRING_NOT_TERMINATED_WARNING) status = U_ZERO_ERROR;
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

}  // namespace sorvel::unicode
