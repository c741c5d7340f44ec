/*
 * Builds signed update releases and serves them through an owned file server, so update tests can
 * fetch a manifest and a package over loopback. Each server makes its own ed25519 key; a publish
 * builds or takes a package, signs it, and routes both the package and "/latest.json" to it.
 * `ArchiveWriter` builds a gzip tar in memory for tests that need hand-made archives.
 */
#include "fakes/update_server.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

#include "support/temp_dir.hpp"
#include "update/release.hpp"
#include "update/signature.hpp"
#include "update/update_package.hpp"

namespace sorvel::fakes {
namespace {

template <class T>
T must(Result<T> r, const char* what) {
  // Turns a failed result into an exception carrying `what`, so a broken setup stops the test at
  // once.
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error());
  return std::move(*r);
}

}  // namespace

ArchiveWriter::ArchiveWriter() : a_(archive_write_new()) {
  archive_write_add_filter_gzip(a_);
  archive_write_set_format_pax_restricted(a_);
  // No open or close callback; every compressed block is appended to `out_`.
  archive_write_open(
      a_, &out_, nullptr,
      [](archive*, void* out, const void* data, std::size_t n) -> la_ssize_t {
        static_cast<std::string*>(out)->append(static_cast<const char*>(data), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
}

ArchiveWriter::~ArchiveWriter() { archive_write_free(a_); }

ArchiveWriter& ArchiveWriter::add(const std::string& name, unsigned type, const std::string& body,
                                  const std::string& link, bool hard) {
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_filetype(e, type);
  archive_entry_set_perm(e, 0644);
  // Only regular files carry a size; other entry types are written with a header alone.
  if (type == AE_IFREG) archive_entry_set_size(e, static_cast<la_int64_t>(body.size()));
  if (!link.empty()) hard ? archive_entry_set_hardlink(e, link.c_str()) : archive_entry_set_symlink(e, link.c_str());
  archive_write_header(a_, e);
  // Nothing is written for an empty body, so links and folders get a header only.
  if (!body.empty()) archive_write_data(a_, body.data(), body.size());
  archive_entry_free(e);
  return *this;
}

std::string ArchiveWriter::bytes() {
  // Closing writes the gzip trailer; `out_` is complete only after it.
  archive_write_close(a_);
  return out_;
}

UpdateServer::UpdateServer()
    : private_key_(must(platform::generate_ed25519_key(), "key")),
      public_key_(must(platform::public_key_of(private_key_), "public key")) {}

void UpdateServer::publish(const std::filesystem::path& folder, const std::string& version) {
  auto made = must(platform::make_release(folder, version, private_key_, files_.url(package_path(version))), "release");
  // A later publish replaces both routes, so the manifest always names the newest package.
  files_.route(package_path(version), {.body = made.package});
  files_.route("/latest.json", {.body = made.manifest});
}

void UpdateServer::publish(const std::string& version) {
  std::string package = package_of(version);
  // The package holds one script that prints the version, signed with this server's key.
  serve(version, package, sign(package));
}

// The signature is taken as given and need not belong to `package`.
void UpdateServer::serve(const std::string& version, const std::string& package, const std::string& signature) {
  files_.route(package_path(version), {.body = package});
  files_.route("/latest.json",
               {.body = platform::manifest_text(version, files_.url(package_path(version)), signature)});
}

std::string UpdateServer::package_of(const std::string& version) const {
  testing::TempDir dir;
  testing::write_file(dir / "sorvel", "#!/bin/sh\necho " + version + "\n");
  return must(platform::make_package(dir.path(), version), "package");
}

std::string UpdateServer::sign(const std::string& bytes) const {
  return must(platform::sign_ed25519(private_key_, bytes), "signature");
}

std::size_t UpdateServer::requests_for(const std::string& path) const {
  std::size_t n = 0;
  // Counts requests whose path matches exactly, including those answered 404.
  for (const auto& r : files_.requests()) n += r.path == path ? 1 : 0;
  return n;
}

}  // namespace sorvel::fakes
