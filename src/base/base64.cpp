/*
 * Converts bytes to and from standard padded Base64 through OpenSSL's block functions. Decoding
 * first checks length, padding and alphabet itself, then lets OpenSSL decode, then trims the
 * padding bytes OpenSSL still counts, and finally re-encodes padded input to require the one
 * canonical text.
 */
#include "base/base64.hpp"

#include <openssl/evp.h>

namespace sorvel::platform {
namespace {

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Four characters per started group of three bytes, padding included; for example, 5 bytes give
  // (5 + 2) / 3 = 2 groups, so 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_of(bytes),
                          static_cast<int>(bytes.size()));
  // Trims the buffer to the count the encoder reports.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  // A length that is not a multiple of four is refused before any character is looked at, which
  // also rules out missing padding.
  if (text.size() % 4 != 0) return fail("texte Base64 invalide");
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // Only the characters before the counted '=' signs are checked, so a '=' anywhere else, white
  // space or a URL-safe character fails here.
  for (std::size_t i = 0; i + padding < text.size(); ++i) {
    if (!is_base64_char(text[i])) return fail("texte Base64 invalide");
  }
  // An upper bound: three bytes per four characters, padding included.
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_of(text),
                          static_cast<int>(text.size()));
  if (n < 0) return fail("texte Base64 invalide");
  // The decoder counts padded positions as output bytes; for example, 8 characters with two '='
  // give n = 6, and 6 - 2 = 4 bytes are kept.
  out.resize(static_cast<std::size_t>(n) - padding);
  // The decoder drops the bits past the last byte: only the one text of these bytes, with
  // those bits zero, is read.
  if (padding > 0 && base64_encode(out) != text) return fail("texte Base64 invalide");
  return out;
}

}  // namespace sorvel::platform
