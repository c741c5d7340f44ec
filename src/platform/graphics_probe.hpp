#pragma once
// Whether the computer has a real graphics adapter, as the kernel's DRM devices tell.

#include <filesystem>

namespace sorvel::platform {

// True when a DRM card under `drm_root` (normally /sys/class/drm) belongs to a PCI vendor
// that is not one of the virtual machine display devices. Reads the folder each call.
bool has_graphics_adapter(const std::filesystem::path& drm_root = "/sys/class/drm");

}  // namespace sorvel::platform
