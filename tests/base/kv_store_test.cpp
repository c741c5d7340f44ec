// Named stores: one in-memory copy per file, whole saves, damaged files kept aside, secrets.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "base/kv_store.hpp"
#include "platform/secret_box.hpp"
#include "support/temp_dir.hpp"

namespace sorvel::platform {
namespace {

// Opening the same name twice from one KvStores gives the same contents. The file is written with
// sorted keys, two-space indent and a trailing newline, whatever order the keys were put in.
TEST(KvStore, OpenedOnceSavedWhole) {
  testing::TempDir dir;
  KvStores stores(dir / "data");
  auto a = stores.open("s.json");
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->put({{"b", 1}, {"a", Json{{"y", 1}, {"x", 2}}}}));
  auto again = stores.open("s.json");
  ASSERT_TRUE(again);
  EXPECT_EQ(a->get(), again->get());
  // The file changes on disk, but this process keeps its copy.
  EXPECT_EQ(testing::read_file(dir / "data" / "s.json"),
            "{\n  \"a\": {\n    \"x\": 2,\n    \"y\": 1\n  },\n  \"b\": 1\n}\n");
  // After an outside edit, this KvStores still answers from its in-memory copy (1), and only a
  // fresh KvStores reads the file (9).
  testing::write_file(dir / "data" / "s.json", "{\"b\": 9}");
  EXPECT_EQ((*stores.open("s.json"))->get("b"), Json(1));
  EXPECT_EQ(KvStores(dir / "data").open("s.json").value()->get("b"), Json(9));
  EXPECT_FALSE((*a)->get("absent"));
  // Empty names, ".." and names with a slash are refused.
  for (const char* bad : {"", "..", "a/b"}) EXPECT_FALSE(stores.open(bad)) << bad;
}

// Each thread puts only its own key. All four keys end at 24, so a put merges into the stored
// object rather than replacing it, and the saved file holds every thread's last value.
TEST(KvStore, ConcurrentSetsAndSavesAreEachAtomic) {
  testing::TempDir dir;
  KvStores stores(dir.path());
  auto store = *stores.open("c.json");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE(store->put({{"k" + std::to_string(t), i}}));
      }
    });
  }
  for (auto& t : threads) t.join();
  auto reread = KvStores(dir.path()).open("c.json");
  ASSERT_TRUE(reread);
  for (int t = 0; t < 4; ++t) EXPECT_EQ((*reread)->get("k" + std::to_string(t)), Json(24));
}

TEST(SecretBox, SealsAndOpensAcrossInstancesWithAPrivateKeyFile) {
  testing::TempDir dir;
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  SecretBox box(dir / "cfg" / "secret.key");
  // The sealed text never shows the plaintext and differs at each seal. Another box on the same
  // key file opens it.
  auto sealed = box.seal("jeton-très-secret");
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(SecretBox::is_sealed(*sealed));
  EXPECT_EQ(sealed->find("jeton"), std::string::npos);
  EXPECT_NE(*box.seal("jeton-très-secret"), *sealed) << "a fresh nonce every time";
  EXPECT_EQ(*SecretBox(dir / "cfg" / "secret.key").unseal(*sealed), "jeton-très-secret");
  // Text that was never sealed passes through unseal unchanged, and an empty secret seals to an
  // empty string.
  EXPECT_EQ(*box.unseal("en-clair"), "en-clair");
  EXPECT_EQ(*box.seal(""), "");
  std::string tampered = *sealed;
  // Changing one character, or using another key file, makes unseal fail.
  tampered[30] = tampered[30] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(box.unseal(tampered));
  EXPECT_FALSE(SecretBox(dir / "autre.key").unseal(*sealed));
}

namespace fs = std::filesystem;

// A keyring that a test can silence, as one that does not answer in time.
struct KeyringStandIn {
  // Setting answers to false silences both look-up and store. lookups counts how often the key was
  // read.
  bool answers = true;
  std::optional<std::string> stored;
  int lookups = 0;
  Keyring keyring() {
    return {[this]() -> std::optional<std::string> {
              ++lookups;
              return answers ? stored : std::nullopt;
            },
            [this](const std::string& key) { return answers && (stored = key, true); }};
  }
};

TEST(SecretBox, ATokenSealedWhileTheKeyringWasSilentOpensOnceItAnswersAgain) {
  testing::TempDir dir;
  const fs::path key_file = dir / "cfg" / "secret.key";
  KeyringStandIn keyring;
  // While the keyring answers, the key lives there and no key file is written.
  auto first = SecretBox(key_file, keyring.keyring()).seal("premier");
  ASSERT_TRUE(first);
  EXPECT_FALSE(fs::exists(key_file)) << "the key went to the keyring";

  keyring.answers = false;  // this session's keyring does not answer: a new key, in the file
  // A silent keyring makes the box create a second key and write it to the file.
  auto second = SecretBox(key_file, keyring.keyring()).seal("second");
  ASSERT_TRUE(second);
  EXPECT_TRUE(fs::exists(key_file));

  keyring.answers = true;
  // With both keys reachable, a later box opens tokens sealed under either one. With the keyring
  // silent again, the keyring-sealed token no longer opens.
  SecretBox later(key_file, keyring.keyring());
  EXPECT_EQ(later.unseal(*second).value_or("illisible"), "second");
  EXPECT_EQ(later.unseal(*first).value_or("illisible"), "premier");
  keyring.answers = false;
  EXPECT_EQ(SecretBox(key_file, keyring.keyring()).unseal(*first).value_or("illisible"), "illisible");
}

// A keyring still locked at the first look-up of a session (started at login) is asked again
// at a later need, once some time has passed, and the token then opens.
TEST(SecretBox, ASilentKeyringIsAskedAgainLater) {
  testing::TempDir dir;
  KeyringStandIn keyring;
  auto sealed = SecretBox(dir / "secret.key", keyring.keyring()).seal("jeton");
  ASSERT_TRUE(sealed);

  std::chrono::steady_clock::time_point now{};
  // The injected clock controls when a silent keyring may be asked again.
  SecretBox box(dir / "secret.key", keyring.keyring(), [&] { return now; });
  keyring.answers = false;
  keyring.lookups = 0;
  // A silent keyring at the first need counts as one look-up, and unseal fails.
  EXPECT_FALSE(box.unseal(*sealed));
  keyring.answers = true;
  // One second before kKeyringRetry, the keyring is not asked again, so the unseal still fails and
  // lookups stays at 1.
  now += SecretBox::kKeyringRetry - std::chrono::seconds(1);
  EXPECT_FALSE(box.unseal(*sealed)) << "asked again too soon";
  EXPECT_EQ(keyring.lookups, 1);
  // At kKeyringRetry the keyring is asked again and the token opens. The next unseal does not ask
  // again, so lookups ends at 2.
  now += std::chrono::seconds(1);
  EXPECT_EQ(box.unseal(*sealed).value_or("illisible"), "jeton");
  EXPECT_EQ(box.unseal(*sealed).value_or("illisible"), "jeton");
  EXPECT_EQ(keyring.lookups, 2);
}

}  // namespace
}  // namespace sorvel::platform
