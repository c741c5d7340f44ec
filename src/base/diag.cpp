/*
 * Builds the full line with its newline before locking, then writes and flushes it under one
 * process-wide mutex.
 */
#include "base/diag.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace sorvel::diag {

void write_line(std::string_view line) {
  static std::mutex mutex;
  std::string text(line);
  text += '\n';
  std::lock_guard lock(mutex);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace sorvel::diag
