#pragma once
// The checks both update package targets make on a package's bytes (after the signature,
// which the targets do not need): what the version reader accepts is what unpacking accepts,
// a refused package writes nothing, and an unpacked one holds nothing that leads outside its
// folder.

#include <string_view>

namespace sorvel::fuzz {

void check_package(std::string_view package);

}  // namespace sorvel::fuzz
