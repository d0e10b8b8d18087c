/*
 * Tests how notices become text and priorities, and where they are sent. NoticePriority maps the
 * icon bits to a syslog priority. NoticeLine joins title and text into one line: runs of line
 * breaks become one space, leading and trailing breaks are dropped, and the result is cut to 1023
 * bytes. SyslogNotifier writes that line with a newline to a given descriptor and sends a syslog
 * datagram to a given socket path. The fixture binds a datagram socket in a temporary directory to
 * receive those datagrams, and uses a nonblocking pipe as stderr. The process-wide notifier can be
 * swapped for a fake and restored by passing null.
 */
#include "platform/notify/Notify.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/notify/fake_notifier.h"

namespace zr {
namespace {

using ::testing::MatchesRegex;

TEST(NotifyTest, PriorityFromTheIcon) {
  struct {
    unsigned icon;
    int priority;
  } cases[] = {
      {kIconStop, LOG_ERR},
      {kIconWarning, LOG_WARNING},
      {kIconInformation, LOG_INFO},
      {kIconQuestion, LOG_NOTICE},
      {kIconNone, LOG_NOTICE},
      {kIconWarning | 0x00200000u, LOG_WARNING},  // combined with the service-notification flag
  };
  for (const auto& c : cases) EXPECT_EQ(NoticePriority(c.icon), c.priority) << c.icon;
}

TEST(NotifyTest, OneLinePerNotice) {
  struct {
    const char* text;
    const char* line;
  } cases[] = {
      {"This app instance has exists!", "DI Ziv: This app instance has exists!"},
      {"\nDI Ziv 1.0 failed to start: 5 : denied\n", "DI Ziv: DI Ziv 1.0 failed to start: 5 : denied"},
      {"Donn't config Zedudera.\nSpecify inside adapter error!(ErrCode=4001)\n",
       "DI Ziv: Donn't config Zedudera. Specify inside adapter error!(ErrCode=4001)"},
      {"a\r\n\r\nb", "DI Ziv: a b"},
      {"", "DI Ziv: "},
  };
  for (const auto& c : cases) EXPECT_EQ(NoticeLine("DI Ziv", c.text), c.line) << c.text;
  // The whole line, title included, is cut to 1023 bytes for a 5000-byte text.
  EXPECT_EQ(NoticeLine("DI Ziv", std::string(5000, 'x')).size(), 1023u);
}

class SyslogNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zr-notify-XXXXXX";
    dir_ = mkdtemp(pattern);
    socketPath_ = dir_ + "/log";
    // Nonblocking, so ReadSyslog returns an empty string at once when no datagram came.
    syslog_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socketPath_.c_str());
    ASSERT_EQ(bind(syslog_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(pipe2(stderr_, O_NONBLOCK), 0);
  }
  void TearDown() override {
    close(syslog_);
    close(stderr_[0]);
    close(stderr_[1]);
    std::filesystem::remove_all(dir_);
  }
  std::string ReadSyslog() {
    char buf[2048];
    ssize_t n = recv(syslog_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, n) : "";
  }
  std::string ReadStderr() {
    char buf[2048];
    ssize_t n = read(stderr_[0], buf, sizeof buf);
    return n > 0 ? std::string(buf, n) : "";
  }

  std::string dir_, socketPath_;
  int syslog_ = -1;
  int stderr_[2] = {-1, -1};
};

TEST_F(SyslogNotifierTest, StderrLineAndSyslogDatagram) {
  SyslogNotifier notifier(socketPath_, stderr_[1]);
  notifier.Notify("DI Ziv", "This app instance has exists!\n", kIconWarning);
  EXPECT_EQ(ReadStderr(), "DI Ziv: This app instance has exists!\n");
  // <daemon.warning> = 3*8+4
  EXPECT_THAT(ReadSyslog(), MatchesRegex("<28>[A-Z][a-z][a-z] [ 0-9][0-9] [0-9:]{8} [^ ]+\\[[0-9]+\\]: "
                                         "DI Ziv: This app instance has exists!"));
  notifier.Notify("ZR LineAutoDial", "ZR LineAutoDial 1.0 removed.\n", kIconInformation);
  // LOG_INFO under the daemon facility gives 3*8+6 = 30, and LOG_ERR below gives 3*8+3 = 27.
  EXPECT_THAT(ReadSyslog(), ::testing::StartsWith("<30>"));
  notifier.Notify("x", "y", kIconStop);
  EXPECT_THAT(ReadSyslog(), ::testing::StartsWith("<27>"));
}

TEST_F(SyslogNotifierTest, FullPipeAndMissingSyslogLoseTheNoticeWithoutWaiting) {
  // Fill the stderr pipe completely, as a stderr nobody reads would be.
  std::string block(4096, 'z');
  // Writes until the nonblocking pipe refuses more, so the pipe is completely full.
  while (write(stderr_[1], block.data(), block.size()) > 0) {}
  int flags = fcntl(stderr_[1], F_GETFL);
  fcntl(stderr_[1], F_SETFL, flags & ~O_NONBLOCK);  // blocking, as a real stderr is

  SyslogNotifier notifier(dir_ + "/no-such-socket", stderr_[1]);
  notifier.Notify("DI Ziv", "lost", kIconStop);  // returns: the test would hang otherwise

  std::string drained;
  for (std::string chunk; !(chunk = ReadStderr()).empty();) drained += chunk;
  // The notice that found no room is dropped, not written late.
  EXPECT_EQ(drained.find("lost"), std::string::npos);
  // Room again: the next notice gets through.
  notifier.Notify("DI Ziv", "back", kIconStop);
  EXPECT_EQ(ReadStderr(), "DI Ziv: back\n");
}

TEST(ProcessNotifierTest, ReplaceableForTests) {
  FakeNotifier fake;
  SetProcessNotifier(&fake);
  Notify("ZR LanDHCP", "hello", kIconInformation);
  // Null restores the default notifier, which is a different object from the fake.
  SetProcessNotifier(nullptr);
  ASSERT_EQ(fake.notices.size(), 1u);
  EXPECT_EQ(fake.notices[0].text, "hello");
  EXPECT_NE(&ProcessNotifier(), &fake);
}

}  // namespace
}  // namespace zr
