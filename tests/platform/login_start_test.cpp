#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "platform/login_start.hpp"
#include "support/user_manager_session.hpp"
#include "support/x_server.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using test::UserManagerSession;

TEST(LoginStart, TheUserUnitOnlyWhereTheManagerRunsAGraphicalSessionAndHasTheUnit) {
  const struct {
    LoginStartFacts facts;
    LoginStartPath path;
  } cases[] = {
      {{true, true, true}, LoginStartPath::userUnit},
      {{true, true, false}, LoginStartPath::autostartEntry},  // a session that starts no target
      {{true, false, true}, LoginStartPath::autostartEntry},  // installed by hand, without it
      {{false, false, false}, LoginStartPath::autostartEntry},
      {{false, true, true}, LoginStartPath::autostartEntry},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseLoginStartPath(c.facts), c.path)
        << c.facts.userManager << c.facts.unitInstalled << c.facts.graphicalSession;
  }
}

TEST(LoginStart, TheSessionsDisplayVariablesThatAreSetAreWhatTheManagerIsTold) {
  const struct {
    std::map<std::string, std::string> set;
    std::vector<std::string> told;
  } cases[] = {
      {{{"DISPLAY", ":1"}}, {"DISPLAY=:1"}},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}, {"XAUTHORITY", "/run/user/1000/x"}},
       {"DISPLAY=:0", "WAYLAND_DISPLAY=wayland-0", "XAUTHORITY=/run/user/1000/x"}},
      {{{"DISPLAY", ""}, {"HOME", "/home/a"}}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sessionDisplayEnvironment([&](const char* name) -> const char* {
                const auto found = c.set.find(name);
                return found == c.set.end() ? nullptr : found->second.c_str();
              }),
              c.told);
  }
}

// A systemd user manager of the test's own, with the host's user unit as built (ExecStart the
// nimbrel of this build), and a stand-in for a desktop session's target, which binds
// graphical-session.target as the desktops' own session targets do.
class LoginStartWithUserManager : public ::testing::Test {
 protected:
  void SetUp() override {
    if (session_.unavailable()) GTEST_SKIP() << *session_.unavailable();
    session_.addUnit("desktop-session.target",
                     "[Unit]\nBindsTo=graphical-session.target\nBefore=graphical-session.target\n");
  }

  LoginStart login() const {
    return LoginStart{session_.configHome() / "autostart/nimbrel.desktop", "nimbrel.service",
                      "/usr/bin/nimbrel", {}};
  }
  fs::path entry() const { return login().autostartEntry; }
  std::string unitState() const { return session_.systemctl("is-enabled nimbrel.service").output; }
  void startSession() { ASSERT_EQ(session_.systemctl("start desktop-session.target").status, 0); }
  void endSession() { ASSERT_EQ(session_.systemctl("stop desktop-session.target").status, 0); }

  UserManagerSession session_{NIMBREL_TEST_UNITS};
};

TEST_F(LoginStartWithUserManager, WithoutAGraphicalSessionTheAutostartEntryOpensTheHost) {
  std::string error;
  ASSERT_TRUE(login().set(true, error)) << error;
  EXPECT_TRUE(fs::exists(entry()));
  EXPECT_EQ(unitState(), "disabled");
  EXPECT_TRUE(login().enabled());

  ASSERT_TRUE(login().set(false, error)) << error;
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(login().enabled());
}

TEST_F(LoginStartWithUserManager, InAGraphicalSessionTheUnitOpensTheHostAndNeverBesideAnEntry) {
  std::string error;
  ASSERT_TRUE(login().set(true, error)) << error;  // before the session: the entry
  ASSERT_TRUE(fs::exists(entry()));
  startSession();

  ASSERT_TRUE(login().set(true, error)) << error;
  EXPECT_EQ(unitState(), "enabled");
  EXPECT_FALSE(fs::exists(entry())) << "the entry would start a second host";
  EXPECT_TRUE(login().enabled());

  ASSERT_TRUE(login().set(false, error)) << error;
  EXPECT_EQ(unitState(), "disabled");
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(login().enabled());

  // Turned off where the unit is the way, an entry left from elsewhere goes too.
  std::ofstream(entry()) << "[Desktop Entry]\n";
  ASSERT_TRUE(login().set(false, error)) << error;
  EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(LoginStartWithUserManager, TheEnabledUnitOpensTheTrayInTheNextSessionOnItsDisplay) {
  const test::XServer x;
  ::setenv("DISPLAY", x.display().c_str(), 1);
  // The host of this test stays off the network: no cloud (and loopback only, by its port).
  fs::create_directories(session_.home() / ".nimbrel");
  std::ofstream(session_.home() / ".nimbrel/config.json") << R"({"cloud": false})";

  // There is no journal here: the host's output goes to a file, shown when the test fails.
  const fs::path output = session_.home() / "nimbrel.log";
  fs::create_directories(session_.configHome() / "systemd/user/nimbrel.service.d");
  std::ofstream(session_.configHome() / "systemd/user/nimbrel.service.d/output.conf")
      << "[Service]\nStandardOutput=append:" << output.string()
      << "\nStandardError=append:" << output.string() << "\n";

  startSession();
  std::string error;
  ASSERT_TRUE(importSessionEnvironment(error)) << error;
  ASSERT_TRUE(login().set(true, error)) << error;
  ASSERT_EQ(unitState(), "enabled");
  endSession();

  startSession();  // the next login
  ASSERT_TRUE(session_.waitForBusName("io.nimbrel.Host", 60))
      << session_.systemctl("status nimbrel.service").output << "\n"
      << std::ifstream(output).rdbuf();
  const std::string pid = session_.systemctl("show -P MainPID nimbrel.service").output;
  std::ifstream environ("/proc/" + pid + "/environ");
  const std::string variables((std::istreambuf_iterator<char>(environ)), {});
  EXPECT_NE(variables.find(std::string("DISPLAY=") + x.display() + '\0'), std::string::npos);

  endSession();  // the host ends with the session it is part of
  EXPECT_TRUE(session_.waitForUnitState("nimbrel.service", "inactive", 30))
      << session_.systemctl("status nimbrel.service").output;
}

}  // namespace
}  // namespace nimbrel
