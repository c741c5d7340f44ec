#include "app/run_app.hpp"

#include "app/settings_store.hpp"
#include "base/diag.hpp"
#include "base/paths.hpp"

namespace sorvel::app {

int run_app(int /*argc*/, char** /*argv*/) {
  platform::KvStores stores(paths::data_dir());
  platform::SecretBox secrets(paths::config_home() / paths::kAppId / "secret.key");
  SettingsStore settings(stores, secrets);
  Settings current = settings.load_settings();
  diag::line("sorvel : réglages chargés (raccourci {}, dictée {})", current.shortcut,
             current.dictation_shortcut);
  return 0;
}

}  // namespace sorvel::app
