#pragma once
// What every fuzz target shares: the entry point's signature, the input as text, a check that
// stops the run on a broken property (libFuzzer records the input; the replay fails), and a
// private scratch folder for the targets that read or write files.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#define SORVEL_FUZZ_TARGET extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)

namespace sorvel::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Prints which property failed and aborts, so that both drivers report the input.
void check(bool holds, const char* property);

// A fresh empty folder, the same path for the whole process (emptied at every call).
const std::filesystem::path& scratch_folder();

// Cuts `text` at the first `separator`: the part before, and the rest after it (empty when the
// separator is missing).
std::pair<std::string_view, std::string_view> split_at(std::string_view text, char separator);

}  // namespace sorvel::fuzz
