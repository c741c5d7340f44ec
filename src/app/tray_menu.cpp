#include "app/tray_menu.hpp"

#include "base/diag.hpp"
#include "host/main_thread.hpp"

namespace sorvel::app {

std::vector<platform::TrayItem> tray_items(bool autostart_on) {
  using Kind = platform::TrayItem::Kind;
  return {
      {"open", Kind::Item, "Ouvrir sorvel", true, false},
      {"autostart", Kind::Check, "Lancer à l'ouverture de session", true, autostart_on},
      {"update", Kind::Item, "sorvel est à jour", false, false},
      {"", Kind::Separator, "", true, false},
      {"quit", Kind::Item, "Quitter sorvel", true, false},
  };
}

Result<std::unique_ptr<platform::Tray>> build_tray(const host::AppContext& context,
                                                   os::AutostartControl& autostart, TrayActions actions,
                                                   const std::filesystem::path& icon_folder) {
  // The handler needs the tray it belongs to, which exists only once it is built.
  auto tray_slot = std::make_shared<platform::Tray*>(nullptr);
  platform::TraySpec spec;
  spec.id = "sorvel";
  spec.title = context.product_name;
  spec.items = tray_items(autostart.enabled());
  if (const auto& icon = context.default_window_icon) {
    spec.icon = platform::TrayImage{icon->width, icon->height, icon->pixels};
  }
  spec.icon_folder = icon_folder;
  // No left-click action exists for such an icon: a middle click opens the main window.
  spec.middle_click = "open";
  spec.on_item = [tray_slot, &autostart, actions = std::move(actions)](const std::string& id) {
    if (id == "open") {
      if (actions.show_main_window) actions.show_main_window();
    } else if (id == "quit") {
      if (actions.quit) actions.quit();
    } else if (id == "update") {
      if (actions.install_pending_update) {
        if (auto done = actions.install_pending_update(); !done) diag::write_line(done.error());
      }
    } else if (id == "autostart" && *tray_slot != nullptr) {
      // The menu has already switched the mark; its error leaves the mark as the click set it.
      (void)autostart.apply((*tray_slot)->checked("autostart"));
    }
  };
  auto tray = platform::Tray::create(std::move(spec));
  if (!tray) return tray;
  *tray_slot = tray->get();
  autostart.attach_check_mark([tray_slot](bool on) {
    // Menu items change on the main thread only; another caller waits for it there.
    host::call([&] {
      if (*tray_slot != nullptr) (*tray_slot)->set_checked("autostart", on);
    });
  });
  return tray;
}

}  // namespace sorvel::app
