#include "platform/graphics_probe.hpp"

#include <fstream>
#include <regex>
#include <string>
#include <system_error>

namespace sorvel::platform {
namespace {

// The display devices of virtual machines (QEMU's standard VGA, Hyper-V, virtio): a card of
// theirs draws in software on the host's side.
constexpr unsigned kVirtualVendors[] = {0x1234, 0x1414, 0x1AF4};

}  // namespace

bool has_graphics_adapter(const std::filesystem::path& drm_root) {
  static const std::regex card(R"(card[0-9]+)");
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(drm_root, error)) {
    if (!std::regex_match(entry.path().filename().string(), card)) continue;
    // Cards without a PCI vendor (virtual kernel devices, software renderers) do not count.
    std::ifstream file(entry.path() / "device" / "vendor");
    std::string text;
    if (!(file >> text)) continue;
    unsigned vendor = 0;
    try {
      std::size_t used = 0;
      vendor = static_cast<unsigned>(std::stoul(text, &used, 16));
      if (used != text.size()) continue;
    } catch (const std::exception&) {
      continue;
    }
    bool is_virtual = false;
    for (unsigned v : kVirtualVendors) is_virtual = is_virtual || v == vendor;
    if (!is_virtual) return true;
  }
  return false;
}

}  // namespace sorvel::platform
