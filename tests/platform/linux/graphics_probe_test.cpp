// The graphics adapter probe over a DRM device folder made for the test.
#include <gtest/gtest.h>

#include "platform/graphics_probe.hpp"
#include "support/temp_dir.hpp"

namespace sorvel::platform {
namespace {

// Each case builds a fresh drm folder in its own temporary directory, one subfolder per listed
// name; only an entry named like a card and carrying an accepted vendor id makes the answer true,
// and a trailing newline in the vendor file must not spoil the match.
TEST(GraphicsProbe, OnlyACardOfARealVendorCounts) {
  struct Card {
    std::string name;
    std::optional<std::string> vendor;  // none: no PCI device behind it
  };
  struct Case {
    const char* name;
    std::vector<Card> cards;
    bool expected;
  };
  const Case cases[] = {
      {"no folder at all", {}, false},
      {"virtual machine displays", {{"card0", "0x1234"}, {"card1", "0x1af4\n"}, {"card2", "0x1414"}}, false},
      {"kernel device without a vendor", {{"card0", std::nullopt}}, false},
      {"unreadable vendor", {{"card0", "intel"}}, false},
      {"connectors and render nodes are not cards", {{"card0-HDMI-A-1", "0x8086"}, {"renderD128", "0x8086"}}, false},
      {"a real card after a virtual one", {{"card0", "0x1af4"}, {"card1", "0x8086\n"}}, true},
      {"a real card", {{"card0", "0x10de"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto root = dir / "drm";
    for (const auto& card : c.cards) {
      std::filesystem::create_directories(root / card.name / "device");
      // With no vendor file, the entry stands for a kernel device with no PCI device behind it.
      if (card.vendor) testing::write_file(root / card.name / "device" / "vendor", *card.vendor);
    }
    EXPECT_EQ(has_graphics_adapter(root), c.expected);
  }
}

}  // namespace
}  // namespace sorvel::platform
