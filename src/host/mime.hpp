#pragma once
// The MIME type a page file is served with, chosen from its name's extension. Module scripts
// must be "text/javascript": the web view refuses to run a module served as anything else.

#include <string_view>

namespace sorvel::host {

// "application/octet-stream" for an extension this table does not know.
std::string_view mime_type_for(std::string_view path);

}  // namespace sorvel::host
