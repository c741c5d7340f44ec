// The update package's bytes as they come, after the signature: a gzip-compressed tar archive.
#include "support/fuzz.hpp"
#include "support/package_check.hpp"

SORVEL_FUZZ_TARGET {
  sorvel::fuzz::check_package(sorvel::fuzz::as_text(data, size));
  return 0;
}
