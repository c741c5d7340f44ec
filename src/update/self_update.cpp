#include "update/self_update.hpp"

#include "base/diag.hpp"
#include "base/runtime.hpp"

namespace sorvel::os {
namespace {

Result<platform::InstalledLayout> installed_layout(const SelfUpdateHooks& hooks) {
  return platform::find_installed_layout(hooks.program_path ? hooks.program_path() : "");
}

}  // namespace

SelfUpdate::SelfUpdate(platform::UpdaterConfig config, SelfUpdateHooks hooks, UpdateTiming timing)
    : config_(std::move(config)), hooks_(std::move(hooks)), timing_(timing) {}

void SelfUpdate::run(std::stop_token stop) {
  // This start may be the restart into a new version: the versions before the previous one go.
  if (auto layout = installed_layout(hooks_); layout) {
    if (auto removed = platform::remove_older_versions(*layout); !removed) {
      diag::line("Mise à jour : {}", removed.error());
    }
  }
  if (!platform::sleep_for(stop, timing_.first_check)) return;
  do {
    check_once(stop);
  } while (platform::sleep_for(stop, timing_.interval));
}

void SelfUpdate::check_once(std::stop_token stop) {
  auto updater = platform::Updater::build(config_);
  if (!updater) return diag::line("Mise à jour : {}", updater.error());
  auto found = updater->check(stop);
  if (!found) return diag::line("Mise à jour : {}", found.error());
  if (!found->has_value()) return;
  platform::UpdateRecord& update = **found;
  // The same version already waits: it is not downloaded again.
  if (pending_update_version() == update.version) return;
  auto bytes = updater->download(update, stop);
  if (!bytes) return diag::line("Mise à jour : {}", bytes.error());
  std::string version = update.version;
  {
    std::lock_guard lock(mutex_);
    pending_ = Pending{std::move(update), std::move(*bytes)};
  }
  if (hooks_.offer) hooks_.offer(version);
  if (hooks_.announce) hooks_.announce(version);
}

std::optional<std::string> SelfUpdate::pending_update_version() const {
  std::lock_guard lock(mutex_);
  if (!pending_) return std::nullopt;
  return pending_->update.version;
}

Status SelfUpdate::install_pending_update() {
  std::optional<Pending> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(pending_);
  }
  if (!taken) return fail("Aucune mise à jour prête.");
  if (auto done = install(*taken); !done) return fail("Installation impossible : " + done.error());
  return {};
}

Status SelfUpdate::install(const Pending& pending) {
  auto updater = platform::Updater::build(config_);
  if (!updater) return fail(updater.error());
  // A program that does not run from an installed layout changes nothing, the engine included.
  auto layout = installed_layout(hooks_);
  if (!layout) return fail(layout.error());
  bool engine_ran = hooks_.stop_engine && hooks_.stop_engine();
  auto back_to_work = [&] {
    if (engine_ran && hooks_.restart_engine) hooks_.restart_engine();
  };
  if (auto installed = updater->install(pending.update, pending.bytes, *layout); !installed) {
    back_to_work();
    return installed;
  }
  Status restarted = hooks_.restart ? hooks_.restart(*layout) : fail("redémarrage indisponible");
  if (!restarted) {
    // The new version could not start: the running one stays the one that starts.
    (void)platform::point_current_at(layout->root, layout->running);
    back_to_work();
  }
  return restarted;
}

}  // namespace sorvel::os
