#pragma once
// A test suite on one private desktop: the X server, the GTK loop and the X11 session are
// made once for all the suite's tests and dropped after the last.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "e2e/desktop_bed.hpp"
#include "platform/x11/session.hpp"

namespace sorvel::testing {

class DesktopSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new XServer(1280, 800);
    loop = new GtkLoop();
    std::string error = loop->call([] {
      auto opened = platform::X11Session::open();
      if (!opened) return opened.error();
      session = std::move(*opened);
      return std::string();
    });
    ASSERT_EQ(error, "");
  }
  static void TearDownTestSuite() {
    loop->call([] { session.reset(); });
    delete loop;
    delete server;
  }

  static inline XServer* server = nullptr;
  static inline GtkLoop* loop = nullptr;
  static inline std::unique_ptr<platform::X11Session> session;
};

}  // namespace sorvel::testing
