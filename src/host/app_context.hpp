#pragma once
// The application's built-in configuration, built once at start-up from the definitions in
// config/ (compiled into the executable, never read from a file at run time). Immutable once
// built; read from any thread without locking.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "host/assets.hpp"
#include "host/permissions.hpp"
#include "host/window_config.hpp"

namespace sorvel::host {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width x height x 4, rows from the top, R G B A
};

struct PackageInfo {
  std::string name;
  std::string package_name;
  std::string description;
  std::vector<std::string> authors;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;  // "main" first
  Json plugins = Json::object();      // plugin name -> its configuration
  const AssetTable* assets = nullptr;
  std::optional<RgbaImage> default_window_icon;  // absent when the icon could not be decoded
  PackageInfo package;
  Permissions permissions;

  const WindowConfig* window(std::string_view label) const;
};

// The built-in texts the context is read from.
struct ConfigTexts {
  std::string_view app;          // config/app.json
  std::string_view windows;      // config/windows.json
  std::string_view permissions;  // config/permissions.json
  std::string_view icon_png;     // icons/128x128.png
};

ConfigTexts builtin_config();

// Fails with a message naming the file and key when a constant does not read; a failed icon
// decode only leaves the icon out.
[[nodiscard]] Result<AppContext> build_app_context(const AssetTable& assets, const ConfigTexts& texts = builtin_config());

}  // namespace sorvel::host
