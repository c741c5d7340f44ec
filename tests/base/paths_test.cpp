// The runtime folder outside a session's own: a name of the user's, refused unless it is the
// user's own private folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/paths.hpp"
#include "support/temp_dir.hpp"

namespace sorvel {
namespace {

namespace fs = std::filesystem;

// Sets or clears a variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Paths, WithoutASessionFolderTheRuntimeFolderIsNamedForTheUser) {
  testing::TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().string());
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(paths::instance_dir(), dir / ("io.sorvel.desktop-" + std::to_string(::getuid())));
    ASSERT_TRUE(paths::ensure_own_private_dir(paths::instance_dir()));
    struct stat st {};
    ASSERT_EQ(::lstat(paths::instance_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  ScopedEnv runtime("XDG_RUNTIME_DIR", (dir / "run").string());
  EXPECT_EQ(paths::instance_dir(), dir / "run" / "io.sorvel.desktop");
}

TEST(Paths, AFolderThatIsNotTheUsersOwnIsRefused) {
  testing::TempDir dir;
  fs::create_directory(dir / "ours");
  fs::permissions(dir / "ours", fs::perms::owner_all);
  EXPECT_TRUE(paths::ensure_own_private_dir(dir / "ours"));

  // A link to a private folder of ours is still a link that someone else may have planted.
  fs::create_directory_symlink(dir / "ours", dir / "link");
  EXPECT_FALSE(paths::ensure_own_private_dir(dir / "link"));

  fs::create_directory(dir / "open");
  fs::permissions(dir / "open", fs::perms::all);
  EXPECT_FALSE(paths::ensure_own_private_dir(dir / "open"));

  fs::create_directory(dir / "foreign");
  fs::permissions(dir / "foreign", fs::perms::owner_all);
  if (::chown((dir / "foreign").c_str(), ::getuid() + 4242, static_cast<gid_t>(-1)) != 0) {
    GTEST_SKIP() << "handing a folder to another user needs root";
  }
  auto refused = paths::ensure_own_private_dir(dir / "foreign");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("n'est pas un dossier privé"), std::string::npos) << refused.error();
}

// Someone who takes the runtime folder's name in the shared temporary folder first does not
// turn the single-instance guard off: the folder moves under the user's own cache folder, and
// every launch finds the same one.
TEST(Paths, ARuntimeFolderNameTakenByOthersFallsBackToAPrivateFolder) {
  enum class Taken { No, ByAFile, ByALink, ByAnOpenFolder, ByAnotherUser };
  for (Taken taken : {Taken::No, Taken::ByAFile, Taken::ByALink, Taken::ByAnOpenFolder, Taken::ByAnotherUser}) {
    SCOPED_TRACE(static_cast<int>(taken));
    testing::TempDir dir;
    ScopedEnv tmp("TMPDIR", dir.path().string());
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").string());
    const fs::path shared = paths::instance_dir();
    switch (taken) {
      case Taken::No:
        break;
      case Taken::ByAFile:
        testing::write_file(shared, "");
        break;
      case Taken::ByALink:
        fs::create_directory(dir / "piège");
        fs::create_directory_symlink(dir / "piège", shared);
        break;
      case Taken::ByAnOpenFolder:
        fs::create_directory(shared);
        fs::permissions(shared, fs::perms::all);
        break;
      case Taken::ByAnotherUser:
        fs::create_directory(shared, dir.path());
        fs::permissions(shared, fs::perms::owner_all);
        if (::chown(shared.c_str(), ::getuid() + 4242, static_cast<gid_t>(-1)) != 0) {
          GTEST_SKIP() << "handing a folder to another user needs root";
        }
        break;
    }
    auto first = paths::private_runtime_dir();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, taken == Taken::No ? shared : dir / "cache" / "io.sorvel.desktop" / "runtime");
    struct stat st {};
    ASSERT_EQ(::lstat(first->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 0777) == 0700);
    EXPECT_EQ(paths::private_runtime_dir().value_or("autre"), *first) << "a later launch finds the same folder";
  }
}

}  // namespace
}  // namespace sorvel
