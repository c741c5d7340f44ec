// A save killed at any moment: a child saves the settings, the statistics or a user skill in a
// loop over real files and is killed with SIGKILL at a random moment, 200 times for each. After
// every kill the file loads whole as the round last saved or the one after it, nothing is moved
// aside, and the only temporary file left is the killed child's own: the next writer of the
// folder removes those of processes that are gone.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>

#include "base/kv_store.hpp"
#include "platform/secret_box.hpp"
#include "settings/settings_store.hpp"
#include "skills/catalogue.hpp"
#include "skills/saving_rounds.hpp"
#include "skills/user_skills.hpp"
#include "stats/stats.hpp"
#include "support/temp_dir.hpp"

namespace sorvel::testing {
namespace {

namespace fs = std::filesystem;
constexpr int kRounds = 200;
void no_event(std::string_view, std::string_view, OrderedJson) {}

// A child of the test that runs `save` for round after round from `last` until it is killed,
// writing a byte after each one; `saving()` once its first save is done. It is a fork of the
// test, with nothing loaded anew, so a round costs a save and not a program's start.
class SavingChild {
 public:
  SavingChild(const std::function<bool(long)>& save, long last) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(out[0]);
      for (long round = last + 1;; ++round) {
        if (!save(round)) ::_exit(1);
        if (::write(out[1], "\n", 1) != 1) ::_exit(1);
      }
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~SavingChild() {
    kill();
    ::close(out_);
  }
  pid_t pid() const { return pid_; }
  bool saving() const {
    pollfd p{out_, POLLIN, 0};
    char c = 0;
    return ::poll(&p, 1, 30000) == 1 && ::read(out_, &c, 1) == 1;
  }
  // How long its next save takes: what the moment of a kill is drawn against, so that kills
  // land inside saves on a fast machine and a slow build alike.
  std::chrono::steady_clock::duration next_save() const {
    const auto start = std::chrono::steady_clock::now();
    if (!saving()) return std::chrono::milliseconds(1);
    return std::chrono::steady_clock::now() - start;
  }
  // Kills it and reaps it: its files are as the kill left them.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// The names in `folder` that end in `suffix`.
std::vector<std::string> names_ending(const fs::path& folder, std::string_view suffix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string name = e.path().filename().string();
    if (name.ends_with(suffix)) out.push_back(name);
  }
  return out;
}

// The store `name` of the folder, opened as the program opens it at start; nothing when it
// could not be read whole (it would be moved aside).
std::shared_ptr<platform::KvStore> whole_store(platform::KvStores& stores, const std::string& name) {
  auto store = stores.open(name);
  if (!store || (*store)->damaged()) {
    ADD_FAILURE() << name << " torn: " << read_file(stores.folder() / name);
    return nullptr;
  }
  return *store;
}

// One kind of record: the folder its saves write, the round a fresh load reads there, and a save
// of round `r` by the test itself.
struct Saved {
  std::string kind;
  fs::path folder;
  std::function<std::optional<long>()> load;  // nothing: the load failed (the test says why)
  std::function<bool(long r)> save;  // also what the child runs, round after round
};

class KilledSave : public ::testing::Test {
 protected:
  void SetUp() override {
    // The secrets key lives in a file beside the settings, not in a keyring of the test bed.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  // Kills a saving child at a random moment, `kRounds` times, and checks what each kill left.
  // Where no kill has yet landed inside a save, more rounds are run until one has, so the check
  // below never rests on luck.
  void kill_while_saving(const Saved& saved) {
    std::random_device seed_source;
    const unsigned seed = seed_source();
    SCOPED_TRACE("graine " + std::to_string(seed));
    std::mt19937 random(seed);
    // Within the two saves after the one measured.
    std::uniform_real_distribution<double> saves(0.0, 2.0);
    long round = saved.load().value_or(0);
    int interrupted = 0;
    for (int i = 0; i < kRounds || (interrupted == 0 && i < 10 * kRounds); ++i) {
      SavingChild child(saved.save, round);
      ASSERT_TRUE(child.saving()) << "the child did not save, round " << i;
      // The moment of the kill is what varies from round to round.
      const auto one_save = child.next_save();
      std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(one_save * saves(random)));
      const pid_t pid = child.pid();
      child.kill();

      std::optional<long> loaded = saved.load();
      ASSERT_TRUE(loaded) << "round " << i;
      // The child saved at least once before it was killed.
      ASSERT_GT(*loaded, round) << "round " << i;
      round = *loaded;
      EXPECT_TRUE(names_ending(saved.folder, ".illisible").empty()) << "round " << i;
      // The killed child's own temporary file at most; every earlier one was swept by the next
      // child's first save.
      const std::string own = "." + std::to_string(pid) + ".";
      std::vector<std::string> strays;
      for (const std::string& name : names_ending(saved.folder, ".tmp")) {
        ++interrupted;
        if (name.find(own) == std::string::npos) strays.push_back(name);
      }
      ASSERT_EQ(strays, std::vector<std::string>{}) << "left by earlier children, round " << i;
    }
    // The kills landed inside saves, not only between them.
    EXPECT_GT(interrupted, 0);
    // The test's own next save removes what the last kill left.
    ASSERT_TRUE(saved.save(round + 1));
    EXPECT_EQ(saved.load(), round + 1);
    EXPECT_EQ(names_ending(saved.folder, ".tmp"), std::vector<std::string>{});
  }

  TempDir dir_;
};

TEST_F(KilledSave, SettingsAreTheOldRecordOrTheNewOne) {
  const fs::path folder = dir_ / "config";
  fs::create_directories(folder);
  kill_while_saving({"settings", folder, [&]() -> std::optional<long> {
                       if (!fs::exists(folder / "settings.json")) return 0;
                       platform::KvStores stores(folder);
                       auto store = whole_store(stores, "settings.json");
                       if (!store) return std::nullopt;
                       platform::SecretBox secrets(folder / "secret.key");
                       settings::Settings s = settings::SettingsStore(stores, secrets, {}).load_settings();
                       auto round = round_of(s);
                       EXPECT_TRUE(round && s == settings_of_round(*round)) << read_file(folder / "settings.json");
                       return round;
                     },
                     [&](long r) {
                       platform::KvStores stores(folder);
                       platform::SecretBox secrets(folder / "secret.key");
                       return settings::SettingsStore(stores, secrets, {}).save_settings(settings_of_round(r)).has_value();
                     }});
}

TEST_F(KilledSave, StatisticsAreTheOldRecordOrTheNewOne) {
  const fs::path folder = dir_ / "data";
  fs::create_directories(folder);
  kill_while_saving({"stats", folder, [&]() -> std::optional<long> {
                       if (!fs::exists(folder / "stats.json")) return 0;
                       platform::KvStores stores(folder);
                       auto store = whole_store(stores, "stats.json");
                       if (!store) return std::nullopt;
                       stats::Stats stats(stores, no_event, [] {}, [] { return kStatsDay; });
                       stats::Days days = stats.load_days();
                       auto lifetime = stats::deserialize_lifetime(store->get("lifetime").value_or(Json()));
                       if (days.size() != 1 || !lifetime) {
                         ADD_FAILURE() << read_file(folder / "stats.json");
                         return std::nullopt;
                       }
                       const stats::Day& day = days.begin()->second;
                       // One dictation of three words per round, in the day and in the lifetime.
                       EXPECT_EQ(lifetime->dictations, day.dictations);
                       EXPECT_EQ(lifetime->count, day.dictations);
                       EXPECT_EQ(day.local, day.dictations);
                       return static_cast<long>(day.dictations);
                     },
                     [&](long) {
                       platform::KvStores stores(folder);
                       stats::Stats(stores, no_event, [] {}, [] { return kStatsDay; })
                           .record_usage(stats::Dictation{.words = 3}, false);
                       return true;
                     }});
}

TEST_F(KilledSave, AUserSkillIsTheOldDraftOrTheNewOne) {
  skills::SkillRegistry registry(dir_ / "data");
  auto id = skills::create_skill(registry, draft_of_round(0));
  ASSERT_TRUE(id) << id.error();
  const fs::path folder = registry.skills_dir();
  kill_while_saving({"skill", folder,
                     [&]() -> std::optional<long> {
                       skills::SkillRegistry fresh(dir_ / "data");
                       fresh.reload_skills();
                       auto draft = skills::skill_draft(fresh, *id);
                       if (!draft) {
                         ADD_FAILURE() << draft.error();
                         return std::nullopt;
                       }
                       auto round = round_of(*draft);
                       if (!round) return std::nullopt;
                       skills::Draft expected = draft_of_round(*round);
                       EXPECT_EQ(draft->title, expected.title);
                       EXPECT_EQ(draft->rules, expected.rules);
                       EXPECT_EQ(skills::read_user_skills(folder).size(), 1u);
                       return round;
                     },
                     [&](long r) { return skills::update_skill(registry, *id, draft_of_round(r)).has_value(); }});
}

}  // namespace
}  // namespace sorvel::testing
