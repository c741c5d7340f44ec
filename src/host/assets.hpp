#pragma once
// The page files carried inside the executable. Each entry holds the file's URL path from the
// site root ("/index.html"), its MIME type and its bytes compressed with Brotli. Entries are
// sorted by key (byte order), so a lookup is one binary search and one comparison of the key
// bytes. Every lookup decompresses anew; nothing is cached.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sorvel::host {

struct AssetEntry {
  std::string_view key;
  std::string_view mime;
  std::string_view compressed;
};

// What the scheme handler answers for one request.
struct Asset {
  std::string_view key;
  std::string_view mime;
  std::string bytes;
};

class AssetTable {
 public:
  // `entries` must outlive the table and be sorted by key.
  explicit AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {}

  // The decompressed bytes of the exact key; nothing when absent or undecodable.
  std::optional<std::string> lookup(std::string_view key) const;

  // A page request's path, as the web view asks for it: "" and "/" mean the document; the path
  // is made absolute and normalised (".", ".." and repeated "/" removed, a query or fragment
  // dropped), then tried as it is, with ".html", with "/index.html", and finally the document
  // itself, so that an unknown path under the pages never fails.
  std::optional<Asset> resolve(std::string_view request_path) const;

  std::span<const AssetEntry> entries() const { return entries_; }

 private:
  const AssetEntry* find(std::string_view key) const;

  std::span<const AssetEntry> entries_;
};

// The absolute, normalised form of a request path ("" and "/" give "/index.html").
std::string normalize_request_path(std::string_view path);

}  // namespace sorvel::host
