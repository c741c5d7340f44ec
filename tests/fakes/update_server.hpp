#pragma once
// A release host over loopback: "latest.json" and the packages it names, signed with a key
// made for the test (its public key is what the program under test trusts). Packages are made
// by the same release code as the release tool. Thread-safe like the file server below it.

#include <filesystem>
#include <string>

struct archive;

#include "fakes/file_server.hpp"

namespace sorvel::fakes {

// A tar.gz written entry by entry (types are libarchive's AE_IF* values), to make the
// archives a hostile publisher would.
class ArchiveWriter {
 public:
  ArchiveWriter();
  ~ArchiveWriter();
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // A symbolic link when `link` is set, a hard link to it with `hard`.
  ArchiveWriter& add(const std::string& name, unsigned type, const std::string& body = "",
                     const std::string& link = "", bool hard = false);
  std::string bytes();

 private:
  archive* a_;
  std::string out_;
};

class UpdateServer {
 public:
  UpdateServer();

  const std::string& public_key() const { return public_key_; }
  const std::string& private_key() const { return private_key_; }
  std::string manifest_url() const { return files_.url("/latest.json"); }
  std::string package_path(const std::string& version) const { return "/sorvel-" + version + ".tar.gz"; }

  // Packs `folder` as `version`, signs it, and publishes it as the latest version.
  void publish(const std::filesystem::path& folder, const std::string& version);
  // The same with a version folder holding one small program file.
  void publish(const std::string& version);
  // Serves `package` as `version`'s package with a manifest carrying `signature` (raw bytes).
  void serve(const std::string& version, const std::string& package, const std::string& signature);

  // Packs a version folder with one small program file (for tests that tamper with it).
  std::string package_of(const std::string& version) const;
  std::string sign(const std::string& bytes) const;

  std::size_t requests_for(const std::string& path) const;
  FileServer& files() { return files_; }

 private:
  FileServer files_;
  std::string private_key_;
  std::string public_key_;
};

}  // namespace sorvel::fakes
