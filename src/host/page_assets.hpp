#pragma once
// The built pages (ui/dist), packed at build time into the library sorvel_host_pages.

#include "host/assets.hpp"

namespace sorvel::host {

const AssetTable& page_assets();

}  // namespace sorvel::host
