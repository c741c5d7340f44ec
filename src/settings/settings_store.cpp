#include "settings/settings_store.hpp"

#include "base/diag.hpp"
#include "base/unicode.hpp"

namespace sorvel::settings {
namespace {
constexpr const char* kFile = "settings.json";
constexpr const char* kKey = "settings";
}  // namespace

SettingsStore::SettingsStore(platform::KvStores& stores, platform::SecretBox& secrets,
                             BuildDefaults build)
    : stores_(stores), secrets_(secrets), build_(std::move(build)) {}

Settings SettingsStore::load_settings() const {
  Settings settings = Settings::defaults(build_);
  if (auto store = stores_.open(kFile)) {
    if (auto value = (*store)->get(kKey)) {
      if (auto read = read_settings(*value, build_)) settings = std::move(*read);
    }
  }
  if (auto plain = secrets_.unseal(settings.remote_token)) {
    settings.remote_token = std::move(*plain);
  } else {
    diag::line("Réglages : jeton du service en ligne illisible ({})", plain.error());
    settings.remote_token.clear();
  }
  if (unicode::trim(settings.remote_token).empty()) settings.remote_token = build_.api_token;
  return settings;
}

Status SettingsStore::save_settings(const Settings& settings) {
  std::lock_guard lock(write_mutex_);
  return save_locked(settings);
}

Status SettingsStore::update_settings(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(write_mutex_);
  Settings settings = load_settings();
  change(settings);
  return save_locked(settings);
}

void SettingsStore::on_saved(std::function<void()> listener) {
  std::lock_guard lock(write_mutex_);
  on_saved_ = std::move(listener);
}

Status SettingsStore::save_locked(const Settings& settings) {
  auto store = stores_.open(kFile);
  if (!store) return fail(store.error());
  // A record this program cannot read is kept for the user instead of being overwritten.
  if (auto current = (*store)->get(kKey); current && !read_settings(*current, build_)) {
    if (auto moved = (*store)->move_aside(); !moved) return moved;
  }
  auto sealed = secrets_.seal(settings.remote_token);
  if (!sealed) return fail("Impossible de protéger le jeton du service en ligne : " + sealed.error());
  OrderedJson object = settings_to_json(settings);
  object["remoteToken"] = *sealed;
  (*store)->set(kKey, Json(object));
  if (auto saved = (*store)->save(); !saved) return saved;
  if (on_saved_) on_saved_();
  return {};
}

}  // namespace sorvel::settings
