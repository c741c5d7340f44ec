#pragma once
// The settings record in the store file "settings.json", key "settings".
//
// Every writer goes through `update_settings`, which holds one lock from the load to the save,
// so two overlapping changes of different fields both survive. The access token is written
// sealed (see platform::SecretBox) and handed out plain. A sealed token that cannot be opened
// (its key is not to be had now) is never replaced: the record hands out the default in its
// place, and a save that still holds that stand-in writes the sealed form back as it was.
// `unopened_mutex_` guards that pair.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/kv_store.hpp"
#include "platform/secret_box.hpp"
#include "settings/settings.hpp"

namespace sorvel::settings {

class SettingsStore {
 public:
  SettingsStore(platform::KvStores& stores, platform::SecretBox& secrets,
                BuildDefaults build = BuildDefaults::from_build());

  // A fresh record; the defaults when nothing readable is stored. Never fails, never writes.
  Settings load_settings() const;

  // Replaces the stored record whole. A stored record that could not be read is first kept
  // aside as "settings.json.illisible". A save that fails changes nothing: later loads answer
  // what the file holds, and the error says why in French.
  [[nodiscard]] Status save_settings(const Settings& settings);

  // load, `change`, save, under the settings lock.
  [[nodiscard]] Status update_settings(const std::function<void(Settings&)>& change);

  // Why the stored settings cannot be used, when a settings file is there but cannot be read,
  // or cannot be written over: the file and the system's reason, in French. Nothing when the
  // file is readable and writable, or missing from a folder that is one. A file this program
  // cannot understand is not a problem here: a save keeps it aside.
  std::optional<std::string> storage_problem() const;

  // Called after every successful save (the host tells the main window).
  void on_saved(std::function<void()> listener);

  const BuildDefaults& build_defaults() const { return build_; }

 private:
  struct Unopened {
    std::string sealed;      // as stored
    std::string handed_out;  // what the record holds in its place
  };

  [[nodiscard]] Status save_locked(const Settings& settings);
  // The form `plain` is stored in: the sealed form kept as it was while `plain` is the
  // stand-in for it, otherwise `plain` sealed anew.
  [[nodiscard]] Result<std::string> stored_token(const std::string& plain);

  platform::KvStores& stores_;
  platform::SecretBox& secrets_;
  BuildDefaults build_;
  std::mutex write_mutex_;
  std::function<void()> on_saved_;
  mutable std::mutex unopened_mutex_;
  mutable std::optional<Unopened> unopened_;
};

}  // namespace sorvel::settings
