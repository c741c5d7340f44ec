/*
 * Loads and saves the settings record in a key-value store, sealing the access token on the way
 * out and unsealing it on the way in. Saves hold write_mutex_ from the read of the current record
 * to the put. update_settings loads inside that lock, so its change lands on the latest record. A
 * token that cannot be unsealed is replaced by the build default, and the pair is remembered so a
 * later save can write the original sealed text back.
 */
#include "settings/settings_store.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "base/diag.hpp"
#include "base/unicode.hpp"

namespace sorvel::settings {
namespace {
constexpr const char* kFile = "settings.json";
constexpr const char* kKey = "settings";

std::string save_error(std::string_view detail) {
  return fmt::format("Impossible d'enregistrer les réglages : {}", detail);
}
}  // namespace

SettingsStore::SettingsStore(platform::KvStores& stores, platform::SecretBox& secrets,
                             BuildDefaults build)
    : stores_(stores), secrets_(secrets), build_(std::move(build)) {}

Settings SettingsStore::load_settings() const {
  Settings settings = Settings::defaults(build_);
  if (auto store = stores_.open(kFile)) {
    if (auto value = (*store)->get(kKey)) {
      // A missing or unreadable record leaves the defaults; no error leaves this method.
      if (auto read = read_settings(*value, build_)) settings = std::move(*read);
    }
  }
  std::string stored_token = settings.remote_token;
  auto plain = secrets_.unseal(stored_token);
  // A failed unseal yields an empty token, which the next line turns into the build's token.
  settings.remote_token = plain ? std::move(*plain) : std::string();
  if (unicode::trim(settings.remote_token).empty()) settings.remote_token = build_.api_token;
  std::lock_guard lock(unopened_mutex_);
  if (plain) {
    unopened_.reset();
    return settings;
  }
  // Every command loads the settings: the same unopened token is reported once.
  if (!unopened_ || unopened_->sealed != stored_token) {
    diag::line("Réglages : jeton du service en ligne illisible ({})", plain.error());
  }
  unopened_ = Unopened{std::move(stored_token), settings.remote_token};
  return settings;
}

Status SettingsStore::save_settings(const Settings& settings) {
  std::lock_guard lock(write_mutex_);
  return save_locked(settings);
}

Status SettingsStore::update_settings(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(write_mutex_);
  // load_settings takes only unopened_mutex_, so calling it under write_mutex_ cannot deadlock.
  Settings settings = load_settings();
  change(settings);
  return save_locked(settings);
}

std::optional<std::string> SettingsStore::storage_problem() const {
  const std::filesystem::path file = stores_.folder() / kFile;
  auto store = stores_.open(kFile);
  if (!store) return fmt::format("Impossible de lire les réglages ({})", store.error());
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::nullopt;
  // A save writes a new file beside the old one and renames it over it.
  for (const std::filesystem::path& needed : {file, stores_.folder()}) {
    // access checks with the real user; errno explains the first path that fails.
    if (::access(needed.c_str(), W_OK) != 0) {
      return fmt::format("Impossible d'enregistrer les réglages ({}) : {}", needed.string(),
                         std::strerror(errno));
    }
  }
  return std::nullopt;
}

void SettingsStore::on_saved(std::function<void()> listener) {
  std::lock_guard lock(write_mutex_);
  // Set under the same lock that save_locked calls it under, so a listener is never swapped
  // mid-call. The listener runs with that lock held and must not save.
  on_saved_ = std::move(listener);
}

Result<std::string> SettingsStore::stored_token(const std::string& plain) {
  {
    std::lock_guard lock(unopened_mutex_);
    if (unopened_ && plain == unopened_->handed_out) return unopened_->sealed;
  }
  auto sealed = secrets_.seal(plain);
  if (!sealed) return fail("Impossible de protéger le jeton du service en ligne : " + sealed.error());
  return sealed;
}

// The caller must hold write_mutex_.
Status SettingsStore::save_locked(const Settings& settings) {
  auto store = stores_.open(kFile);
  if (!store) return fail(save_error(store.error()));
  // A record this program cannot read is kept for the user instead of being overwritten.
  std::optional<Settings> stored;
  if (auto current = (*store)->get(kKey)) {
    if (auto read = read_settings(*current, build_)) {
      stored = std::move(*read);
    } else if (auto moved = (*store)->move_aside(); !moved) {
      return fail(save_error(moved.error()));
    }
  }
  Settings record = settings;
  // Written as null, a number that is not finite would make the whole record unreadable.
  if (record.local_speed && !std::isfinite(record.local_speed->tokens_per_second)) {
    // Example: NaN tokens per second keeps the stored speed, or none when nothing readable was
    // stored.
    record.local_speed = stored ? stored->local_speed : std::nullopt;
  }
  auto token = stored_token(record.remote_token);
  if (!token) return fail(token.error());
  OrderedJson object = settings_to_json(record);
  // The plain token from settings_to_json is replaced by its stored form.
  object["remoteToken"] = *token;
  if (auto saved = (*store)->put({{kKey, Json(object)}}); !saved) return fail(save_error(saved.error()));
  if (on_saved_) on_saved_();
  return {};
}

}  // namespace sorvel::settings
