// The child that the kill test stops with SIGKILL: it saves one kind of record in a loop,
// round after round, until it is killed. After its first save it writes a line on standard
// output, so that the test knows the saves are under way.
//
//   saving_child settings|stats|skill <folder> <last round> [<skill id>]

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/kv_store.hpp"
#include "platform/secret_box.hpp"
#include "settings/settings_store.hpp"
#include "skills/catalogue.hpp"
#include "skills/saving_rounds.hpp"
#include "skills/user_skills.hpp"
#include "stats/stats.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sorvel;

// Runs `save` for round after round; the first success is announced.
template <class Save>
int save_forever(long round, Save save) {
  for (bool announced = false;; announced = true) {
    if (!save(++round)) return 1;
    if (!announced && ::write(STDOUT_FILENO, "\n", 1) != 1) return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string kind = argv[1];
  const fs::path folder = argv[2];
  const long last = std::strtol(argv[3], nullptr, 10);
  platform::KvStores stores(folder);
  if (kind == "settings") {
    platform::SecretBox secrets(folder / "secret.key");
    settings::SettingsStore store(stores, secrets, settings::BuildDefaults{});
    return save_forever(last, [&](long r) { return store.save_settings(testing::settings_of_round(r)).has_value(); });
  }
  if (kind == "stats") {
    stats::Stats stats(stores, [](std::string_view, std::string_view, OrderedJson) {}, [] {},
                       [] { return testing::kStatsDay; });
    return save_forever(last, [&](long) {
      stats.record_usage(stats::Dictation{.words = 3}, false);
      return true;
    });
  }
  if (kind == "skill" && argc == 5) {
    skills::SkillRegistry registry(folder);
    registry.reload_skills();
    const std::string id = argv[4];
    return save_forever(last, [&](long r) {
      return skills::update_skill(registry, id, testing::draft_of_round(r)).has_value();
    });
  }
  return 2;
}
