/*
 * Serves the page files embedded in the executable. normalize_request_path cleans a request path,
 * and resolve tries that path and its fallbacks against the sorted entry table using find's binary
 * search. decompress then streams the matching entry's Brotli bytes back out. lookup does the same
 * for one exact key, with no fallback.
 */
#include "host/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace sorvel::host {
namespace {

// The input slice and the stack output buffer are both this size, and decompressed bytes are
// appended to `out` one buffer at a time.
constexpr std::size_t kBlock = 4096;

std::optional<std::string> decompress(std::string_view compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  unsigned char buffer[kBlock];
  const auto* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  std::size_t remaining = compressed.size();
  for (;;) {
    // The input is handed over in blocks of at most 4096 bytes, the output taken the same way.
    std::size_t available_in = std::min(remaining, kBlock);
    const uint8_t* block_start = next_in;
    std::size_t available_out = kBlock;
    uint8_t* next_out = buffer;
    BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // The decoder moves next_in past what it consumed, so the difference is subtracted, and any
    // unconsumed bytes of the block are offered again on the next pass.
    remaining -= static_cast<std::size_t>(next_in - block_start);
    // kBlock minus available_out is the number of bytes the decoder wrote on this pass.
    out.append(reinterpret_cast<const char*>(buffer), kBlock - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (remaining != 0) return std::nullopt;  // trailing bytes after the stream
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (remaining == 0) return std::nullopt;  // truncated
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // The output buffer was full, so the loop goes round again to drain the rest.
        break;
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

}  // namespace

// "/a/./b//../c?x=1" loses its query, leaving segments a, ., b, empty, .., c, which become "/a/c".
std::string normalize_request_path(std::string_view path) {
  path = path.substr(0, std::min(path.find('?'), path.find('#')));
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    // With no further '/', the last segment runs to the end, start then passes size(), and the
    // loop stops.
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      // A ".." at the root has nothing to drop and is ignored, so "/../x" gives "/x".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  if (parts.empty()) return "/index.html";
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out;
}

// Requires entries_ sorted by key: lower_bound finds the first key not less than the one asked
// for, and the equality check rejects a near miss.
const AssetEntry* AssetTable::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries_.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> AssetTable::lookup(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (entry == nullptr) return std::nullopt;
  return decompress(entry->compressed);
}

std::optional<Asset> AssetTable::resolve(std::string_view request_path) const {
  std::string path = normalize_request_path(request_path);
  // "/docs" tries "/docs", then "/docs.html", then "/docs/index.html", and finally "/index.html".
  for (const std::string& key : {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
    if (const AssetEntry* entry = find(key)) {
      auto bytes = decompress(entry->compressed);
      // The first key found decides: if its bytes fail to decompress, the later candidates are not
      // tried.
      if (!bytes) return std::nullopt;
      return Asset{entry->key, entry->mime, std::move(*bytes)};
    }
  }
  return std::nullopt;
}

}  // namespace sorvel::host
