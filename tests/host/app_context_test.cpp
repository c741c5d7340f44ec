// The built-in configuration: what the windows, the permissions and the identity come out as,
// and how a broken constant stops the build of the context.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "host/app_context.hpp"

namespace sorvel::host {
// Every test here uses this one shared table, so the identity test can compare the context's
// `assets` pointer against its address.
const AssetTable& fixture_assets();

namespace {

// EXPECT_TRUE is used rather than ASSERT_TRUE because gtest's ASSERT macros only work in functions
// returning void; the build error is printed when the built-in configuration fails.
AppContext built() {
  auto context = build_app_context(fixture_assets());
  EXPECT_TRUE(context.has_value()) << context.error();
  return std::move(*context);
}

TEST(AppContext, IdentityAndPackage) {
  AppContext c = built();
  EXPECT_EQ(c.product_name, "sorvel");
  EXPECT_EQ(c.version, "0.3.1");
  EXPECT_EQ(c.identifier, "io.sorvel.desktop");
  EXPECT_EQ(c.package.package_name, "sorvel-desktop");
  EXPECT_EQ(c.package.description, "Sorvel — assistant IA de bureau, local d’abord");
  // size() counts bytes: the description has 46 characters, but the dash and the apostrophe take
  // three UTF-8 bytes each, so 46 + 2 + 2 = 50.
  EXPECT_EQ(c.package.description.size(), 50u);
  // Compares addresses: the context must refer to the very table it was built from.
  EXPECT_EQ(c.assets, &fixture_assets());
}

TEST(AppContext, TwoWindowsBothHidden) {
  AppContext c = built();
  // ASSERT stops the test before windows[1] is indexed on a shorter list.
  ASSERT_EQ(c.windows.size(), 2u);
  EXPECT_EQ(c.windows[0].label, "main");
  EXPECT_EQ(c.windows[1].label, "popup");
  for (const auto& w : c.windows) {
    EXPECT_FALSE(w.visible) << w.label;
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "sorvel");
  }
  const WindowConfig& main = *c.window("main");
  EXPECT_EQ(main.width, 1120);
  EXPECT_EQ(main.height, 720);
  EXPECT_EQ(main.min_width, 420);
  EXPECT_EQ(main.min_height, 520);
  EXPECT_TRUE(main.center && main.resizable && main.decorations);
  EXPECT_FALSE(main.transparent || main.always_on_top || main.skip_taskbar);

  const WindowConfig& popup = *c.window("popup");
  EXPECT_EQ(popup.width, 600);
  EXPECT_EQ(popup.height, 360);
  // The popup has no minimum size at all, while the main window's is 420 by 520.
  EXPECT_FALSE(popup.min_width.has_value());
  EXPECT_FALSE(popup.decorations || popup.resizable || popup.center);
  EXPECT_TRUE(popup.transparent && popup.always_on_top && popup.skip_taskbar && popup.focusable);
}

TEST(AppContext, BothWindowsHoldTheSameRightsAndNoOtherWindowAny) {
  AppContext c = built();
  // Rights are checked against the page's address as well as the label and the command; see the
  // last check in the loop below.
  const std::string page = "sorvel://localhost/index.html";
  const auto& table = c.permissions.table();
  ASSERT_EQ(table.size(), 2u);
  // The table is keyed by window label, and both labels must hold equal command sets.
  EXPECT_EQ(table.at("main"), table.at("popup"));
  // The host's own two commands and the application's 40, nothing else.
  const auto& commands = table.at("main");
  EXPECT_EQ(commands.size(), 42u);
  std::set<std::string, std::less<>> host;
  for (const auto& name : commands) {
    // Picks out the host's commands by their "host:" prefix; the host must grant exactly two of
    // them.
    if (name.starts_with("host:")) host.insert(name);
  }
  EXPECT_EQ(host, (std::set<std::string, std::less<>>{"host:version", "host:write_text"}));
  for (const char* label : {"main", "popup"}) {
    EXPECT_TRUE(c.permissions.allows(label, page, "host:write_text"));
    EXPECT_TRUE(c.permissions.allows(label, page, "get_settings"));
    // The host also has commands outside the grant, such as read_text and hide_window, and they
    // stay refused.
    EXPECT_FALSE(c.permissions.allows(label, page, "host:read_text"));
    EXPECT_FALSE(c.permissions.allows(label, page, "host:hide_window"));
    // A granted command is still refused to a page at another address, here a local development
    // server.
    EXPECT_FALSE(c.permissions.allows(label, "http://localhost:1420/", "get_settings"));
  }
  // Labels are compared case-sensitively, and an unknown label holds no rights.
  EXPECT_FALSE(c.permissions.allows("Popup", page, "get_settings"));
  EXPECT_FALSE(c.permissions.allows("other", page, "get_settings"));
}

TEST(AppContext, DefaultIconIsDecodedToRgba) {
  AppContext c = built();
  ASSERT_TRUE(c.default_window_icon.has_value());
  const RgbaImage& icon = *c.default_window_icon;
  EXPECT_EQ(icon.width, 128u);
  EXPECT_EQ(icon.height, 128u);
  // 128 × 128 pixels × 4 bytes (RGBA) = 65536 bytes.
  ASSERT_EQ(icon.pixels.size(), 128u * 128u * 4u);
  // Byte 3 is the alpha of the top-left pixel.
  EXPECT_EQ(icon.pixels[3], 0);  // the rounded corner is transparent
  // Row 64, column 64: (64 × 128 + 64) × 4 = 33024. The alpha at offset 33027 must be fully
  // opaque.
  std::size_t centre = (64 * 128 + 64) * 4;
  EXPECT_EQ(icon.pixels[centre + 3], 255);
}

TEST(AppContext, AnIconThatDoesNotDecodeIsLeftOut) {
  ConfigTexts texts = builtin_config();
  // Tries both empty icon bytes and bytes that are damaged after the header.
  for (std::string_view icon : {std::string_view(), std::string_view("\x89PNG\r\n\x1a\n garbage")}) {
    texts.icon_png = icon;
    auto c = build_app_context(fixture_assets(), texts);
    ASSERT_TRUE(c.has_value()) << c.error();
    // A bad icon does not fail the build. The context simply has no default icon.
    EXPECT_FALSE(c->default_window_icon.has_value());
  }
}

TEST(AppContext, BrokenConstantsStopTheBuildNamingTheirFile) {
  struct Case {
    std::string app, windows, permissions, expected;
  };
  const ConfigTexts good = builtin_config();
  const std::string app(good.app), windows(good.windows), permissions(good.permissions);
  // Replaces only the first match. If `from` is absent, find gives npos and std::string::replace
  // throws std::out_of_range, so each pattern must occur in the built-in text.
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // The broken constants are a two-part version, a pre-release suffix, a miscased key, an unknown
  // window key, a width given as a string, a duplicated window label, a key doubled in the
  // permissions, and permissions text cut to ten characters of another file. `expected` is the
  // file the error must name first.
  const std::vector<Case> cases = {
      {replaced(app, "\"0.3.1\"", "\"0.3\""), windows, permissions, "app.json"},
      {replaced(app, "\"0.3.1\"", "\"0.3.1-beta\""), windows, permissions, "app.json"},
      {replaced(app, "\"productName\"", "\"productname\""), windows, permissions, "app.json"},
      {app, replaced(windows, "\"alwaysOnTop\"", "\"alwaysOnTopp\""), permissions, "windows.json"},
      {app, replaced(windows, "\"width\": 1120", "\"width\": \"1120\""), permissions, "windows.json"},
      {app, replaced(windows, "\"label\": \"popup\"", "\"label\": \"main\""), permissions, "windows.json"},
      {app, windows, replaced(permissions, "\"windows\"", "\"windows\": [], \"windows\""), "permissions.json"},
      {app, windows, app.substr(0, 10), "permissions.json"},
  };
  for (const auto& c : cases) {
    // Each case starts from the good texts, so only the one broken text differs.
    ConfigTexts texts = good;
    texts.app = c.app;
    texts.windows = c.windows;
    texts.permissions = c.permissions;
    auto context = build_app_context(fixture_assets(), texts);
    ASSERT_FALSE(context.has_value()) << c.expected;
    EXPECT_TRUE(context.error().starts_with(c.expected)) << context.error();
  }
}

// A popup sized from a bar height that nothing bounded (no monitor found) still gets a size
// the window system takes.
TEST(WindowExtent, WholePixelsBetweenOneAndTheLargestWindowSide) {
  // window_extent truncates toward whole pixels (600.7 → 600, 32767.9 → 32767) and clamps to
  // 1..32767. NaN, negatives, values under one and −inf all give 1; huge values and +inf give
  // 32767.
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, int> cases[] = {{600.7, 600}, {1.0, 1},          {0.4, 1},
                                          {-5.0, 1},    {1e300, 32767},    {inf, 32767},
                                          {-inf, 1},    {std::nan(""), 1}, {32767.9, 32767}};
  for (const auto& [pixels, expected] : cases) EXPECT_EQ(window_extent(pixels), expected) << pixels;
}

}  // namespace
}  // namespace sorvel::host
