#pragma once
// Self-update: a background task looks for a newer published version 30 seconds after start
// and then 6 hours after the end of each cycle; a newer one is downloaded at once, verified,
// and kept whole in memory as the pending update, offered in the tray and announced to every
// window ("update-ready"). Installing it, on the user's word, stops the local engine, swaps
// the installed version and starts the new program; a failure leaves the running version as
// it was and starts the engine again when it ran before.
//
// Threads and locks: `run` is the task's body on the runtime. `pending_update_version` and
// `install_pending_update` run on their callers' threads (the command's, or the main thread
// for the tray). `mutex_` guards `pending_` only and is held just while the value is copied,
// replaced or taken: never across the network, an installation or a hook. Because an install
// takes the pending update out in one step, of two installs only one proceeds.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/result.hpp"
#include "update/updater.hpp"

namespace sorvel::os {

using namespace std::chrono_literals;

struct UpdateTiming {
  std::chrono::milliseconds first_check = 30s;
  std::chrono::milliseconds interval = 6h;
};

struct SelfUpdateHooks {
  // The tray's update item: "Installer la version {} et redémarrer", enabled. Absent without
  // a tray. Its errors are its own to drop.
  std::function<void(const std::string& version)> offer;
  // "update-ready" with the version to every window.
  std::function<void(const std::string& version)> announce;
  // Stops the local engine; whether a local server was running.
  std::function<bool()> stop_engine;
  // Starts the local engine again (in the background).
  std::function<void()> restart_engine;
  // The running program's real path (where the installed layout is looked for).
  std::function<std::filesystem::path()> program_path;
  // Starts the program of `layout.current_program()` in place of this process; returns only
  // on failure (or, under test, once the restart has been recorded).
  std::function<Status(const platform::InstalledLayout& layout)> restart;
};

class SelfUpdate {
 public:
  SelfUpdate(platform::UpdaterConfig config, SelfUpdateHooks hooks, UpdateTiming timing = {});

  // The update task: removes the installed versions before the previous one (this start may
  // be the restart into a new version), waits, then one cycle per interval until `stop`.
  void run(std::stop_token stop);

  // One cycle: build the updater, check, download a version not already pending, keep it,
  // offer and announce it. Failures are one "Mise à jour : …" line each.
  void check_once(std::stop_token stop = {});

  std::optional<std::string> pending_update_version() const;

  // "Aucune mise à jour prête." with nothing pending; "Installation impossible : …" when the
  // installation or the restart fails. The pending update is gone after any attempt.
  [[nodiscard]] Status install_pending_update();

 private:
  struct Pending {
    platform::UpdateRecord update;
    std::string bytes;
  };

  [[nodiscard]] Status install(const Pending& pending);

  const platform::UpdaterConfig config_;
  const SelfUpdateHooks hooks_;
  const UpdateTiming timing_;
  mutable std::mutex mutex_;
  std::optional<Pending> pending_;
};

}  // namespace sorvel::os
