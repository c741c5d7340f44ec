// Start at session opening as an XDG autostart entry: its Exec line, and what counts as on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/autostart.hpp"
#include "support/temp_dir.hpp"

namespace sorvel::platform {
namespace {

namespace fs = std::filesystem;

TEST(DesktopExec, QuotesAndEscapesAfterTheDesktopEntryRules) {
  struct Case {
    std::string program, expected;
  };
  // Inside quotes `"`, `` ` ``, `$` and `\` take a backslash; then every backslash is doubled
  // by the file's string escapes; `%` is doubled everywhere.
  const std::vector<Case> cases = {
      {"/usr/bin/sorvel", R"("/usr/bin/sorvel" --au-demarrage)"},
      {"/opt/mes apps/sorvel", R"("/opt/mes apps/sorvel" --au-demarrage)"},
      {"/opt/a$b/sorvel", R"("/opt/a\\$b/sorvel" --au-demarrage)"},
      {"/opt/a\"b/sorvel", R"("/opt/a\\"b/sorvel" --au-demarrage)"},
      {"/opt/a`b/sorvel", R"("/opt/a\\`b/sorvel" --au-demarrage)"},
      {"/opt/a\\b/sorvel", R"("/opt/a\\\\b/sorvel" --au-demarrage)"},
      {"/opt/100%/sorvel", R"("/opt/100%%/sorvel" --au-demarrage)"},
      {"/opt/dé jà/sorvel", R"("/opt/dé jà/sorvel" --au-demarrage)"},
  };
  for (const auto& c : cases) {
    auto exec = desktop_exec(c.program, {"--au-demarrage"});
    ASSERT_TRUE(exec.has_value());
    EXPECT_EQ(*exec, c.expected) << c.program;
  }
  EXPECT_EQ(desktop_exec("/bin/x", {"a b", "", "%u"}).value(), R"("/bin/x" "a b" "" %%u)");
  EXPECT_FALSE(desktop_exec("/opt/\xff/sorvel", {}).has_value());
}

class AutostartEntry : public ::testing::Test {
 protected:
  fs::path entry() const { return dir / "config/autostart/io.sorvel.desktop.desktop"; }
  Autostart autostart() const { return Autostart(entry(), "/opt/sorvel/sorvel", {"--au-demarrage"}, "sorvel"); }
  testing::TempDir dir;
};

TEST_F(AutostartEntry, EnableWritesTheEntryAndDisableRemovesIt) {
  Autostart a = autostart();
  EXPECT_EQ(a.enabled(), false);
  ASSERT_TRUE(a.enable());
  EXPECT_EQ(testing::read_file(entry()),
            "[Desktop Entry]\nType=Application\nName=sorvel\nExec=\"/opt/sorvel/sorvel\" --au-demarrage\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(a.enabled(), true);
  ASSERT_TRUE(a.disable());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(a.enabled(), false);
  EXPECT_TRUE(a.disable());  // nothing to remove
}

TEST_F(AutostartEntry, AnEntryTurnedOffByTheDesktopIsOff) {
  struct Case {
    std::string text;
    bool on;
  };
  const std::vector<Case> cases = {
      {"[Desktop Entry]\nExec=x\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=x\nHidden = true\n", false},
      {"[Desktop Entry]\nExec=x\nHidden=false\n", true},
      {"[Desktop Entry]\nExec=x\n[Other]\nHidden=true\n", true},  // another group's key
      {"[Desktop Entry]\nExec=x\nHiddenFlag=true\n", true},
      // The desktop's own switch.
      {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled = false\n", false},
      {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=true\n", true},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\nHidden=true\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\nX-GNOME-Autostart-enabled=true\n", true},
      {"[Other]\nX-GNOME-Autostart-enabled=false\n[Desktop Entry]\nExec=x\n", true},
  };
  for (const auto& c : cases) {
    testing::write_file(entry(), c.text);
    EXPECT_EQ(autostart().enabled(), c.on) << c.text;
  }
}

// What the session starts, as GIO reads the entry: `gio launch` runs it, and the program (a
// script) writes the arguments it was given into a FIFO that the test reads.
class AutostartAsTheSessionReadsIt : public AutostartEntry {
 protected:
  // The program's arguments, one a line, or what went wrong.
  std::string launch(const fs::path& program) {
    fs::path out = dir / "out";
    EXPECT_EQ(::mkfifo(out.c_str(), 0600), 0);
    fs::create_directories(program.parent_path());
    testing::write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out.string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);
    Autostart a(entry(), program, {"--au-demarrage", "50%"}, "sorvel");
    if (auto enabled = a.enable(); !enabled) return "enable: " + enabled.error();
    std::string command = "gio launch '" + entry().string() + "' 2>&1";
    if (int status = std::system(command.c_str()); status != 0) return "gio launch a échoué";
    int fd = ::open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::string got;
    pollfd p{fd, POLLIN, 0};
    // Until the program has written and closed its end.
    while (::poll(&p, 1, 60'000) > 0) {
      char buf[256];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    fs::remove(out);
    return got;
  }
};

TEST_F(AutostartAsTheSessionReadsIt, ProgramPathsThatTheRulesCannotCarryStillStart) {
  if (std::system("command -v gio > /dev/null") != 0) GTEST_SKIP() << "gio absent";
  for (const std::string folder : {"plain", "100%", "100%% l'été $x", "%u"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(launch(dir / "prog" / folder / "sorvel"), "--au-demarrage\n50%\n");
    EXPECT_EQ(fs::exists(dir / "config/autostart/io.sorvel.desktop.sh"), folder.find('%') != std::string::npos);
  }
  ASSERT_TRUE(autostart().disable());
  EXPECT_FALSE(fs::exists(dir / "config/autostart/io.sorvel.desktop.sh"));
}

TEST_F(AutostartEntry, AnEntryFolderWhosePathHoldsAPercentSignIsReported) {
  fs::path odd = dir / "config 100%/autostart/io.sorvel.desktop.desktop";
  Autostart a(odd, "/opt/50%/sorvel", {"--au-demarrage"}, "sorvel");
  auto enabled = a.enable();
  ASSERT_FALSE(enabled);
  EXPECT_NE(enabled.error().find("contient « % »"), std::string::npos) << enabled.error();
  EXPECT_FALSE(fs::exists(odd));
}

TEST_F(AutostartEntry, FailuresAreReported) {
  // The autostart folder is a file: nothing can be written there.
  testing::write_file(dir / "config/autostart", "");
  EXPECT_FALSE(autostart().enable().has_value());
  // The entry is a folder: it cannot be read, and that is not "off".
  fs::remove(dir / "config/autostart");
  fs::create_directories(entry());
  EXPECT_FALSE(autostart().enabled().has_value());
}

}  // namespace
}  // namespace sorvel::platform
