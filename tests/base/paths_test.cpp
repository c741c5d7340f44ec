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

}  // namespace
}  // namespace sorvel
