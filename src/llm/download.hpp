#pragma once
// The published model files, where they live, and their download: resumed from a ".part"
// file beside the destination, verified against the expected SHA-256 digest, installed by a
// rename, and older model files beside it deleted.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "base/result.hpp"

namespace sorvel::llm {

struct ModelFile {
  std::string label;   // for display
  std::string file;    // name on disk
  std::string url;     // where it is published
  std::string sha256;  // digest of the whole file, 64 lower-case hexadecimal characters
  std::uint64_t size = 0;
};

// The main language model, in "models" of the application-data folder.
extern const ModelFile MAIN_MODEL;
// Its audio projector (the "module de dictée"), in "audio" inside "models".
extern const ModelFile AUDIO_PROJECTOR;

std::filesystem::path model_path();
std::filesystem::path audio_projector_path();

// The same path with ".part" appended to its last component.
std::filesystem::path part_path(const std::filesystem::path& path);

// The file's SHA-256 digest in lower-case hexadecimal, read through one 1 MiB buffer; or the
// system's description of the failed open or read.
[[nodiscard]] Result<std::string> sha256_file(const std::filesystem::path& path);

// Deletes every other file named "*.gguf" (exactly that lower-case extension) directly in
// `folder`, keeping `keep`. Never fails: what cannot be listed or deleted stays.
void remove_other_models(const std::filesystem::path& folder, const std::filesystem::path& keep);

// Called with the number of bytes of this file that the partial file holds so far.
using DownloadProgress = std::function<void(std::uint64_t)>;

// Downloads `model` into `folder`, resuming a partial file left by an earlier attempt, and
// installs it once its digest matches. On failure the partial file keeps every byte received
// (except after a digest mismatch, which deletes it) and the installed file is untouched.
// Raising `stop` abandons the transfer as a broken-off download. More bytes than the file's
// known size (or than the answer announced) stop the transfer as a corrupted file.
// One download of a given destination runs at a time in the process: a call made while another
// runs for the same file sends no request of its own; it reports that download's progress and
// returns its outcome (a stop raised for it ends only its own wait).
[[nodiscard]] Status download_model(const ModelFile& model, const std::filesystem::path& folder,
                      const DownloadProgress& progress, std::stop_token stop = {});

}  // namespace sorvel::llm
