// The settings record: how a stored record is read back, how it is written, the cloud
// address, the environment defaults, and the store around it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "base/paths.hpp"
#include "settings/settings_store.hpp"
#include "support/child.hpp"
#include "support/deep_json.hpp"
#include "support/private_mounts.hpp"
#include "support/temp_dir.hpp"

namespace sorvel::settings {
namespace {

// Build-time cloud address and token handed to every default and reader call, so the expected url
// and token in the tests below come from this pair unless the environment overrides them.
const BuildDefaults kBuild{"https://nuage.example/v1", "jeton-du-build"};

// Calls Settings::defaults on each use, so the result follows the environment of the calling
// process at that moment.
Settings defaults() { return Settings::defaults(kBuild); }

// A forked child cannot use the session bus of its parent's threads: its key stays in a file.
const platform::Keyring kNoKeyring{[] { return std::optional<std::string>(); }, [](const std::string&) { return false; }};

// Each stored value must read back as the defaults with the case's change applied. Because a
// refused record is replaced by defaults() before comparing, a case with no change covers both
// "read as defaults" and "refused".
TEST(SettingsReader, Table) {
  struct Case {
    const char* name;
    const char* stored;  // the value under "settings"
    std::function<void(Settings&)> expected;  // applied to the defaults; null: defaults
  };
  // One ill-typed field refuses the whole record rather than only that field: in "hold null spoils
  // all", onboarded true beside dictationHold null still yields onboarded false. Unknown keys are
  // skipped, and mode, speed and layout each accept a second shape.
  const Case cases[] = {
      {"only engineMode", R"({"engineMode":"remote"})",
       [](Settings& s) { s.engine_mode = EngineMode::Remote; }},
      {"unknown key ignored", R"({"inconnu":3,"onboarded":true})",
       [](Settings& s) { s.onboarded = true; }},
      {"mode object form", R"({"engineMode":{"local":null}})",
       [](Settings& s) { s.engine_mode = EngineMode::Local; }},
      {"integer speed", R"({"localSpeed":{"tokensPerSecond":12,"model":"m.gguf","x":1}})",
       [](Settings& s) { s.local_speed = LocalSpeed{12.0, "m.gguf"}; }},
      {"speed as pair", R"({"localSpeed":[9.5,"m.gguf"]})",
       [](Settings& s) { s.local_speed = LocalSpeed{9.5, "m.gguf"}; }},
      {"empty layout", R"({"barSkills":[]})",
       [](Settings& s) { s.bar_skills = std::vector<std::string>{}; }},
      {"empty texts", R"({"shortcut":"","remoteUrl":""})",
       [](Settings& s) { s.shortcut = "", s.remote_url = ""; }},
      {"nulls where allowed", R"({"microphone":null,"keepLocalReady":null,"barSkills":null})",
       nullptr},
      {"keep ready false", R"({"keepLocalReady":false})",
       [](Settings& s) { s.keep_local_ready = false; }},
      {"array of three", R"(["Ctrl+K","Ctrl+M",true])",
       [](Settings& s) { s.shortcut = "Ctrl+K", s.dictation_shortcut = "Ctrl+M", s.dictation_hold = true; }},
      {"empty array", "[]", nullptr},
      {"array of sixteen", "[\"a\",\"b\",false,null,false,\"auto\",\"\",\"\",null,false,null,false,null,false,false,1]",
       nullptr},
      {"hold null spoils all", R"({"onboarded":true,"dictationHold":null})", nullptr},
      {"speed without model spoils all", R"({"onboarded":true,"localSpeed":{"tokensPerSecond":3}})",
       nullptr},
      {"shortcut null", R"({"onboarded":true,"shortcut":null})", nullptr},
      {"mode capitalised", R"({"onboarded":true,"engineMode":"Local"})", nullptr},
      {"mode object with value", R"({"onboarded":true,"engineMode":{"local":1}})", nullptr},
      {"layout with a number", R"({"onboarded":true,"barSkills":["a",2]})", nullptr},
      {"speed pair of three", R"({"onboarded":true,"localSpeed":[1,"m",2]})", nullptr},
      {"bool as text", R"({"onboarded":"true"})", nullptr},
      {"null record", "null", nullptr},
      {"number record", "3", nullptr},
      {"text record", R"("x")", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings expected = defaults();
    if (c.expected) c.expected(expected);
    // read_settings returns an optional record; the build defaults are passed so fields absent
    // from the stored object take their default values.
    auto read = read_settings(Json::parse(c.stored), kBuild);
    EXPECT_EQ(read.value_or(defaults()), expected);
  }
}

TEST(SettingsReader, CloudEndpointTrimming) {
  struct Case {
    const char* url;
    const char* token;
    const char* base_url;
    const char* api_key;
  };
  const Case cases[] = {
      {"https://a.example/v1/ ", " t ", "https://a.example/v1", "t"},
      {"https://a.example/v1 /", "t", "https://a.example/v1 ", "t"},
      {"https://a.example/v1//", "t", "https://a.example/v1", "t"},
      {"  ", "", "", ""},
      {"\u3000https://a.example/v1\u00a0", "\u2003t", "https://a.example/v1", "t"},
  };
  for (const auto& c : cases) {
    Settings s = defaults();
    s.remote_url = c.url;
    s.remote_token = c.token;
    // The third Endpoint field is expected to be true in every case, the all-blank url included.
    EXPECT_EQ(cloud_endpoint(s), (Endpoint{c.base_url, c.api_key, true})) << c.url;
  }
}

// Checks how the two environment variables reach Settings::defaults, and how cloud_endpoint then
// trims the url that defaults produced.
TEST(SettingsDefaults, EnvironmentIsReadOnEveryCall) {
  // Each case runs in a child so that the variables never leak into other tests.
  auto in_env = [](const char* url, const char* token) {
    return testing::in_child([&] {
      ::unsetenv("SORVEL_API_URL");
      ::unsetenv("SORVEL_API_TOKEN");
      if (url) ::setenv("SORVEL_API_URL", url, 1);
      if (token) ::setenv("SORVEL_API_TOKEN", token, 1);
      Settings s = Settings::defaults(kBuild);
      return s.remote_url + "|" + s.remote_token + "|" + cloud_endpoint(s).base_url;
    });
  };
  EXPECT_EQ(in_env(nullptr, nullptr), "https://nuage.example/v1|jeton-du-build|https://nuage.example/v1");
  // A set but empty url variable is taken as given: url and base become empty, while the token
  // keeps the build value.
  EXPECT_EQ(in_env("", nullptr), "|jeton-du-build|");
  // Environment values are kept verbatim in the record, the all-blank token included; only the
  // derived base_url loses the trailing slash.
  EXPECT_EQ(in_env("https://env.example/v1/", "   "), "https://env.example/v1/|   |https://env.example/v1");
  // Neither variable is accepted here, so both fields fall back to their build values.
  EXPECT_EQ(in_env("\xff\xfe", "\xc3"), "https://nuage.example/v1|jeton-du-build|https://nuage.example/v1");
}

// Points the XDG home at a fresh temporary folder, so paths::data_dir and the settings file sit
// inside it for each test.
class Store : public ::testing::Test {
 protected:
  Store() { dir_.use_as_xdg_home(); }

  // A new process's view: fresh stores over the same folder.
  struct Opened {
    platform::KvStores stores;
    platform::SecretBox secrets;
    // Declared after stores and secrets, so both are built before the SettingsStore that receives
    // them.
    SettingsStore settings;
    explicit Opened(const testing::TempDir& dir)
        : stores(paths::data_dir()), secrets(dir / "secret.key"), settings(stores, secrets, kBuild) {}
  };
  // Each call builds a new set of stores over the same folder. A test can therefore save through
  // one instance and load through another, as a second process would.
  std::unique_ptr<Opened> open() { return std::make_unique<Opened>(dir_); }
  // Settings live in settings.json under the data folder; the tests read and write it directly to
  // check the stored bytes.
  std::filesystem::path file() const { return paths::data_dir() / "settings.json"; }
  void store(const std::string& bytes) { testing::write_file(file(), bytes); }

  testing::TempDir dir_;
};

// With no file, loading gives the defaults and must not create one.
TEST_F(Store, MissingFileGivesDefaultsAndWritesNothing) {
  auto o = open();
  EXPECT_EQ(o->settings.load_settings(), defaults());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

// Saves through one instance, loads through another, then checks the text layout. Keys are in
// alphabetical order at two-space indentation (altShortcuts first, remoteUrl before shortcut,
// model before tokensPerSecond), and a whole speed is written as 12.0.
TEST_F(Store, RoundTripAndWrittenForm) {
  Settings s = defaults();
  s.local_speed = LocalSpeed{12.0, "gemma.gguf"};
  s.microphone = "micro-é";
  s.bar_skills = std::vector<std::string>{"corriger", "|"};
  s.keep_local_ready = true;
  s.remote_token = "secret-jeton-42";
  ASSERT_TRUE(open()->settings.save_settings(s));
  EXPECT_EQ(open()->settings.load_settings(), s);

  const std::string text = testing::read_file(file());
  // The token is stored sealed, so its plain text must be absent from the file.
  EXPECT_EQ(text.find("secret-jeton-42"), std::string::npos) << "the token is stored in the clear";
  EXPECT_NE(text.find("{\n  \"settings\": {\n    \"altShortcuts\": false,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"localSpeed\": {\n      \"model\": \"gemma.gguf\",\n      \"tokensPerSecond\": 12.0\n"),
            std::string::npos)
      << text;
  EXPECT_LT(text.find("\"remoteUrl\""), text.find("\"shortcut\""));
  // Only the permission bits are compared: 0600 for the file and 0700 for the data folder.
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A token stored unsealed is still accepted and returned unchanged.
TEST_F(Store, PlainTokenOfAnOlderFileIsRead) {
  store(R"({"settings":{"remoteToken":"jeton-en-clair"}})");
  EXPECT_EQ(open()->settings.load_settings().remote_token, "jeton-en-clair");
}

// A whitespace-only stored token is replaced by the build token, not by the SORVEL_API_TOKEN set
// in the child. The file still holds the blank value because loading never writes.
TEST_F(Store, BlankStoredTokenIsReplacedOnlyInTheRecord) {
  store(R"({"settings":{"remoteToken":"   "}})");
  std::string got = testing::in_child([&] {
    ::setenv("SORVEL_API_TOKEN", "jeton-env", 1);
    return open()->settings.load_settings().remote_token;
  });
  EXPECT_EQ(got, "jeton-du-build");
  EXPECT_NE(testing::read_file(file()).find("\"   \""), std::string::npos);
}

TEST_F(Store, ASealedTokenWhoseKeyIsGoneIsKeptForTheNextProcessThatHasTheKey) {
  Settings mine = defaults();
  mine.remote_token = "jeton-de-l-utilisateur";
  ASSERT_TRUE(open()->settings.save_settings(mine));
  // Reads the raw remoteToken from the file on each call, so its value can be compared before and
  // after the saves below.
  auto stored_token = [&] { return parse_json(testing::read_file(file())).value()["settings"]["remoteToken"]; };
  const Json sealed = stored_token();
  ASSERT_TRUE(platform::SecretBox::is_sealed(sealed.get<std::string>()));

  // The key cannot be had (keyring locked, key file moved away): saves from any command and
  // the speed measurement write the user's sealed token back as it was.
  const auto key = dir_ / "secret.key";
  // After the move, a new SecretBox finds no key at the expected path, so the sealed token can no
  // longer be opened.
  std::filesystem::rename(key, dir_ / "secret.key.ailleurs");
  {
    auto o = open();
    ::testing::internal::CaptureStderr();
    // Without the key, the loaded record carries the build token in place of the user's.
    EXPECT_EQ(o->settings.load_settings().remote_token, "jeton-du-build");
    ASSERT_TRUE(o->settings.update_settings([](Settings& s) { s.onboarded = true; }));
    ASSERT_TRUE(o->settings.update_settings([](Settings& s) { s.local_speed = LocalSpeed{9.0, "m.gguf"}; }));
    EXPECT_EQ(o->settings.load_settings().remote_token, "jeton-du-build");
    const std::string lines = ::testing::internal::GetCapturedStderr();
    // Both updates saved a record whose token was the build one, yet the file still holds the
    // original sealed value.
    EXPECT_EQ(stored_token(), sealed);
    // Each command loads the settings: the unreadable token is reported once, not each time.
    const std::string said = "Réglages : jeton du service en ligne illisible (";
    ASSERT_NE(lines.find(said), std::string::npos) << lines;
    // A second search from just past the first match must find nothing, so the message appears
    // once across all the loads above.
    EXPECT_EQ(lines.find(said, lines.find(said) + 1), std::string::npos) << lines;
  }
  // No new key was created at the old path while the key was missing.
  EXPECT_FALSE(std::filesystem::exists(key)) << "a new key replaced the user's";

  std::filesystem::rename(dir_ / "secret.key.ailleurs", key);
  // With the key back, a fresh instance opens the original token and still sees onboarded, which
  // was set by a save made without the key.
  Settings back = open()->settings.load_settings();
  EXPECT_EQ(back.remote_token, "jeton-de-l-utilisateur");
  EXPECT_TRUE(back.onboarded);
}

// Whatever the record holds, what is written reads back: a number that is not finite would be
// written as null (and the whole record refused), so the stored figure stays instead.
TEST_F(Store, EdgeValuesReadBackAndNoNonFiniteNumberIsWritten) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double written;
    std::optional<double> read;  // nothing: the earlier figure stays
  };
  // Zero, negative zero, the smallest subnormal and the largest finite double must round-trip
  // exactly. NaN and both infinities must leave the earlier 7.5 figure.
  const Case cases[] = {{0.0, 0.0},           {-0.0, -0.0},          {5e-324, 5e-324},
                        {1.7976931348623157e308, 1.7976931348623157e308},
                        {std::nan(""), std::nullopt}, {inf, std::nullopt}, {-inf, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    Settings s = defaults();
    // The first save stores a finite figure, so the non-finite cases have a value to keep.
    s.local_speed = LocalSpeed{7.5, "avant.gguf"};
    ASSERT_TRUE(open()->settings.save_settings(s));
    s.local_speed = LocalSpeed{c.written, "après.gguf"};
    s.microphone = "micro \xff cassé";  // not UTF-8: written with a replacement character
    ASSERT_TRUE(open()->settings.save_settings(s));
    Settings back = open()->settings.load_settings();
    // A refused file loads as the defaults; a record that differs from them shows the file was
    // accepted.
    EXPECT_NE(back, defaults()) << "the record was refused";
    ASSERT_TRUE(back.local_speed);
    if (c.read) {
      EXPECT_EQ(back.local_speed->tokens_per_second, *c.read);
      // signbit tells -0.0 from 0.0, which operator== treats as equal.
      EXPECT_EQ(std::signbit(back.local_speed->tokens_per_second), std::signbit(*c.read));
      EXPECT_EQ(back.local_speed->model, "après.gguf");
    } else {
      // The whole earlier speed stays, model included: the new model name is not stored beside a
      // non-finite figure.
      EXPECT_EQ(*back.local_speed, (LocalSpeed{7.5, "avant.gguf"}));
    }
    EXPECT_EQ(back.microphone, "micro \xef\xbf\xbd cassé");
  }
}

// Each damaged content loads as the defaults and leaves the file untouched. The first update then
// copies the damaged bytes to settings.json.illisible before writing its own record.
TEST_F(Store, UnreadableFileIsKeptAsideBeforeTheNextSave) {
  const std::string damaged[] = {
      R"({"settings":{"remoteToken":"t","dictationHold":null}})",  // wrong shape
      "{\"settings\": {\"shortcut\": \"\xff\"}}",                   // invalid UTF-8
      "[1, 2",                                                      // not JSON
      "42",                                                         // not an object
      R"({"settings":{"microphone":)" + testing::nested_arrays() + "}}",  // nested too deep
  };
  for (const std::string& bytes : damaged) {
    SCOPED_TRACE(bytes.substr(0, 60));
    // Removes the aside copy left by the previous case, so each case checks its own bytes.
    std::filesystem::remove(paths::data_dir() / "settings.json.illisible");
    store(bytes);
    auto o = open();
    EXPECT_EQ(o->settings.load_settings(), defaults());
    EXPECT_EQ(testing::read_file(file()), bytes) << "loading must not write";
    // This update starts from the defaults, because the damaged file was refused, and must still
    // succeed.
    ASSERT_TRUE(o->settings.update_settings([](Settings& s) { s.onboarded = true; }));
    EXPECT_EQ(testing::read_file(paths::data_dir() / "settings.json.illisible"), bytes);
    // A fresh instance reads the new record, so the moved bytes no longer block loading.
    EXPECT_TRUE(open()->settings.load_settings().onboarded);
    // Once our own record is stored, later saves do not move anything aside again.
    ASSERT_TRUE(o->settings.update_settings([](Settings& s) { s.direct_insert = true; }));
    EXPECT_EQ(testing::read_file(paths::data_dir() / "settings.json.illisible"), bytes);
  }
}

// Three threads update different fields through one store, twenty times each. No field may be lost
// to another thread's write, and shortcut ends at its own thread's last value, "Ctrl+19".
TEST_F(Store, ConcurrentWritersLoseNoChange) {
  auto o = open();
  std::vector<std::thread> writers;
  writers.emplace_back([&] {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(o->settings.update_settings([](Settings& s) { s.onboarded = true; }));
  });
  writers.emplace_back([&] {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(o->settings.update_settings([&](Settings& s) {
      s.shortcut = "Ctrl+" + std::to_string(i);
    }));
  });
  writers.emplace_back([&] {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(o->settings.update_settings([](Settings& s) { s.direct_insert = true; }));
  });
  for (auto& w : writers) w.join();
  // A fresh instance reads what reached the file, not what one store holds in memory.
  Settings s = open()->settings.load_settings();
  EXPECT_TRUE(s.onboarded);
  EXPECT_TRUE(s.direct_insert);
  EXPECT_EQ(s.shortcut, "Ctrl+19");
}

TEST_F(Store, SavedListenerRunsOnlyAfterASuccessfulSave) {
  auto o = open();
  int saved = 0;
  // The listener counts saves that succeed, as checked after each save below.
  o->settings.on_saved([&] { ++saved; });
  ASSERT_TRUE(o->settings.save_settings(defaults()));
  EXPECT_EQ(saved, 1);
  std::filesystem::remove(file());
  // With a directory at the file's path, save_settings reports failure and the count stays at one.
  std::filesystem::create_directories(file());  // the rename now fails
  EXPECT_FALSE(o->settings.save_settings(defaults()));
  EXPECT_EQ(saved, 1);
}


// A refused save leaves the record as the file holds it, in this process too, and says why in
// French. Each fault is a real one, made in a child with mounts of its own.
TEST(StoreFaults, ARefusedChangeIsNotTakenAndSaysWhy) {
  // Each fault is run in a fresh temporary folder and child process; the case is skipped when
  // private mounts cannot be had.
  enum class Fault { FullDisk, ReadOnlyFolder, FolderIsAFile };
  for (Fault fault : {Fault::FullDisk, Fault::ReadOnlyFolder, Fault::FolderIsAFile}) {
    SCOPED_TRACE(static_cast<int>(fault));
    testing::TempDir dir;
    const std::filesystem::path data = dir / "data";
    std::string seen = testing::in_child([&]() -> std::string {
      // FolderIsAFile needs no mounts: a plain file is written where the data folder should be.
      if (fault != Fault::FolderIsAFile && !testing::enter_private_mounts()) return testing::kNoPrivateMounts;
      if (fault == Fault::FullDisk) testing::mount_small_tmpfs(data);
      const std::string stored = R"({"settings":{"directInsert":false,"onboarded":true}})";
      if (fault == Fault::FolderIsAFile) {
        testing::write_file(data, "un fichier");
      } else {
        testing::write_file(data / "settings.json", stored);
      }
      if (fault == Fault::FullDisk) testing::fill_up(data);
      if (fault == Fault::ReadOnlyFolder) testing::mount_read_only(data);

      // The stores are built only after the fault is in place. kNoKeyring keeps the key in a file
      // under the temporary folder.
      platform::KvStores stores(data);
      platform::SecretBox secrets(dir / "secret.key", kNoKeyring);
      SettingsStore settings(stores, secrets, kBuild);
      const bool before = settings.load_settings().direct_insert;
      auto saved = settings.update_settings([](Settings& s) { s.direct_insert = true; });
      // Success gives "enregistré", an error with the expected French prefix gives "refusé", and
      // any other error is returned as its own text.
      std::string out = saved                                                                   ? "enregistré"
                        : saved.error().starts_with("Impossible d'enregistrer les réglages : ") ? "refusé"
                                                                                                : saved.error();
      // Shows whether a later load in the same instance sees the refused change.
      out += settings.load_settings().direct_insert != before ? ", pris" : ", pas pris";
      // Flags any change to the stored file; FolderIsAFile has no settings.json to compare.
      if (fault != Fault::FolderIsAFile && testing::read_file(data / "settings.json") != stored) out += ", fichier changé";
      return out;
    });
    if (seen == testing::kNoPrivateMounts) GTEST_SKIP() << seen;
    // Every fault must be refused with the French prefix, stay invisible to later loads and leave
    // the file as it was.
    EXPECT_EQ(seen, "refusé, pas pris");
  }
}

// A settings file that is there but cannot be used is said, with the file and the reason; a
// missing or a damaged one is a first start as before.
TEST(StoreFaults, AnUnusableSettingsFileIsNamed) {
  enum class Fault { None, Missing, Damaged, OtherOwner, ReadOnlyFolder, FolderIsAFile };
  struct Case {
    Fault fault;
    const char* expected;  // the start of the problem, or "" for none
  };
  const Case cases[] = {
      {Fault::None, ""},
      {Fault::Missing, ""},
      {Fault::Damaged, ""},
      {Fault::OtherOwner, "Impossible de lire les réglages ("},
      {Fault::ReadOnlyFolder, "Impossible d'enregistrer les réglages ("},
      {Fault::FolderIsAFile, "Impossible de lire les réglages ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    testing::TempDir dir;
    const std::filesystem::path data = dir / "data";
    std::string seen = testing::in_child([&]() -> std::string {
      if (c.fault == Fault::FolderIsAFile) {
        testing::write_file(data, "un fichier");
      } else if (c.fault != Fault::Missing) {
        // Damaged gets bytes that are not JSON; the other faults get a valid empty settings
        // object.
        testing::write_file(data / "settings.json", c.fault == Fault::Damaged ? "[1, 2" : R"({"settings":{}})");
      }
      if (c.fault == Fault::ReadOnlyFolder) {
        if (!testing::enter_private_mounts()) return testing::kNoPrivateMounts;
        testing::mount_read_only(data);
      }
      if (c.fault == Fault::OtherOwner) {
        // The file stays root's, 0600; the program runs as another user who owns the folder.
        constexpr uid_t kOther = 65534;
        ::chmod(dir.path().c_str(), 0755);
        ::chmod((data / "settings.json").c_str(), 0600);
        // Changing owner and user needs root; if any call fails, the case returns kNoPrivateMounts
        // and is skipped.
        if (::chown(data.c_str(), kOther, kOther) != 0 || ::setgid(kOther) != 0 || ::setuid(kOther) != 0) {
          return testing::kNoPrivateMounts;
        }
      }
      platform::KvStores stores(data);
      platform::SecretBox secrets(dir / "secret.key", kNoKeyring);
      SettingsStore settings(stores, secrets, kBuild);
      // storage_problem gives nothing for a usable, missing or damaged file. Otherwise its message
      // must name the data folder, or the "sans le fichier" prefix added below makes the check
      // fail.
      auto problem = settings.storage_problem();
      if (!problem) return "";
      if (problem->find(data.string()) == std::string::npos) return "sans le fichier : " + *problem;
      return *problem;
    });
    if (seen == testing::kNoPrivateMounts) GTEST_SKIP() << "a second user and private mounts need root";
    // starts_with("") is always true, so an empty expectation is enforced by the second clause,
    // which then requires an empty result.
    EXPECT_TRUE(seen.starts_with(c.expected) && (*c.expected != '\0' || seen.empty())) << seen;
  }
}

}  // namespace
}  // namespace sorvel::settings
