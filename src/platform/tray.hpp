#pragma once
// The icon in the notification area and its menu, on libayatana-appindicator (a
// StatusNotifier item, falling back to an XEmbed icon where no StatusNotifier host runs).
// Such an icon offers no left-click action and no tooltip of its own: the menu opens on a click,
// and a middle click activates the item named as `middle_click` instead. Main thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace sorvel::platform {

struct TrayItem {
  enum class Kind { Item, Check, Separator };
  std::string id;
  Kind kind = Kind::Item;
  std::string text;
  bool enabled = true;
  bool checked = false;
};

struct TrayImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;  // width x height x 4, rows from the top
};

struct TraySpec {
  std::string id;
  std::string title;
  std::vector<TrayItem> items;
  std::optional<TrayImage> icon;
  std::filesystem::path icon_folder;  // where the icon's image file is written (a folder of the
                                      // user's own); empty: the icon has no image
  std::string middle_click;           // id of the item a middle click activates
  // Called with the item's id; a check item has already switched its mark.
  std::function<void(const std::string& id)> on_item;
};

class Tray {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Tray>> create(TraySpec spec);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Changes made by the program never call `on_item`. Unknown ids are ignored.
  void set_checked(const std::string& id, bool checked);
  bool checked(const std::string& id) const;
  void set_text(const std::string& id, const std::string& text);
  void set_enabled(const std::string& id, bool enabled);

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorvel::platform
