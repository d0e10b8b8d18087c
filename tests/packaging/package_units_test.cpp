/*
 * Checks the systemd unit files PackageUnits generates for the packaged programs. Each unit must
 * equal, index by index, the unit that program's own install writes through a fake service
 * manager, with only the exec path moved to /usr/sbin. Further tests check the fixed lines every
 * unit carries and the refusal of a relative program directory.
 */
#include "packaging/PackageUnits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/notify/fake_notifier.h"
#include "platform/registry/fake_registry.h"
#include "platform/svcmgr/fake_service_manager.h"

namespace zr::pkg {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A program's host with its own names and nothing to run: what "-i" of that
// program does.
class InstallOnlyHost final : public ServiceHost {
 public:
  InstallOnlyHost(const ServiceNames& names, ServiceManager* manager, Registry* registry)
      : ServiceHost(names, manager, registry) {}
  // Nothing runs: the test only calls Install.
  int Run(int, char**) override { return 0; }
  void Stop() override {}
};

TEST(PackageUnits, EachIsTheTextItsProgramsInstallWrites) {
  auto units = PackageUnits("/usr/sbin");
  ASSERT_TRUE(units) << units.error().text;
  auto programs = PackagedPrograms();
  ASSERT_EQ(units->size(), programs.size());
  // Fresh fakes for each program, so the one unit in the manager is that program's.
  for (size_t i = 0; i < programs.size(); ++i) {
    FakeServiceManager manager;
    FakeRegistry registry;
    FakeNotifier notices;  // the dialer shows its outcome
    InstallOnlyHost host(*programs[i].names, &manager, &registry);
    host.SetNotifier(&notices);
    ASSERT_EQ(host.Install(), 1) << programs[i].program << ": " << host.Message();
    ASSERT_EQ(manager.units.size(), 1u);
    // The single unit installed, taken from the manager's unit map.
    UnitSpec installed = manager.units.begin()->second;
    // -i names the program it runs from; the package puts it in /usr/sbin.
    installed.execPath = std::string("/usr/sbin/") + programs[i].program;
    EXPECT_EQ((*units)[i].fileName, installed.unitName + ".service");
    // The package text must match exactly what UnitFileText renders for the installed spec.
    EXPECT_EQ((*units)[i].text, UnitFileText(installed).value()) << programs[i].program;
  }
}

TEST(PackageUnits, WhatEveryServiceUnitSays) {
  struct Expected {
    const char* file;
    const char* program;
    const char* logs;
    bool killMainOnly;
  } expected[] = {
      {"zr-nat.service", "ZRNat", "zr zr/UrlLog", false},
      {"zr-firewall.service", "Firewall", "zr", false},
      {"zr-landhcp.service", "LanDhcp", "zr", false},
      // The pppd of a working line outlives a stop of the dialer.
      {"zr-linedial.service", "LineDialSvc", "zr", true},
  };
  auto units = PackageUnits("/usr/sbin");
  ASSERT_TRUE(units) << units.error().text;
  ASSERT_EQ(units->size(), std::size(expected));
  for (size_t i = 0; i < units->size(); ++i) {
    const Expected& e = expected[i];
    const std::string& text = (*units)[i].text;
    EXPECT_EQ((*units)[i].fileName, e.file);
    // Type, a quoted ExecStart and Restart must appear as consecutive lines.
    EXPECT_THAT(text, HasSubstr("\nType=notify\nExecStart=\"/usr/sbin/" + std::string(e.program) +
                                "\"\nRestart=on-failure\n"))
        << e.file;
    EXPECT_THAT(text, HasSubstr("\nLogsDirectory=" + std::string(e.logs) + "\nConfigurationDirectory=zr\n")) << e.file;
    if (e.killMainOnly) {
      EXPECT_THAT(text, HasSubstr("\nKillMode=process\n")) << e.file;
    } else {
      EXPECT_THAT(text, Not(HasSubstr("KillMode"))) << e.file;
    }
    EXPECT_THAT(text, Not(HasSubstr("User="))) << e.file;
    EXPECT_THAT(text, HasSubstr("\n[Install]\nWantedBy=multi-user.target\n")) << e.file;
  }
}

TEST(PackageUnits, AProgramDirectoryThatCannotStandInAUnitIsRefused) {
  // A relative directory is refused, and the error names the program, ZRNat, whose path failed.
  auto units = PackageUnits("usr/sbin");
  ASSERT_FALSE(units);
  EXPECT_THAT(units.error().text, HasSubstr("ZRNat: the program path is not an absolute path"));
}

}  // namespace
}  // namespace zr::pkg
