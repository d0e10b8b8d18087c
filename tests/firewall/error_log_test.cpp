// ZRFWLOG.LOG: the line, the 4096-byte cut, and file errors that only the
// file sees.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "firewall/ErrorLog.h"
#include "tests/firewall/FirewallTestKit.h"

namespace zr::fw {
namespace {

using test::FirewallTest;
using test::ReadFile;
using test::WriteFile;

class ErrorLogTest : public FirewallTest {};

TEST_F(ErrorLogTest, LineNamesTimeUnitLineCodeAndTheCallersErrno) {
  clock.SetNow(test::WeekTime(2, 9, 7, 2));  // Wednesday 2024-01-03 09:07:02 UTC
  errno = ENOENT;
  std::string line = WriteErrorLog(0xf0, kUnitMainThread, 412);
  EXPECT_EQ(line, "2024-1-3,9:7:2 file name:MainThread,lines:412,current error code:0xf0,last error code:0x2\r\n");
  EXPECT_EQ(errno, ENOENT);  // the caller's errno survives the write
  EXPECT_EQ(ReadFile(errorLog->Path()), line);
  ASSERT_EQ(LogTexts().size(), 1u);
  EXPECT_EQ(LogTexts()[0], line);
  EXPECT_EQ(log->Frames()[0].module, 3);
  EXPECT_EQ(log->Frames()[0].level, 3);
}

TEST_F(ErrorLogTest, AFileOf4096BytesGrowsOneOf4097IsEmptiedFirst) {
  WriteFile(errorLog->Path(), std::string(4096, 'x'));
  std::string line = WriteErrorLog(3, kUnitQos, 1);
  EXPECT_EQ(ReadFile(errorLog->Path()).size(), 4096 + line.size());

  WriteFile(errorLog->Path(), std::string(4097, 'x'));
  line = WriteErrorLog(3, kUnitQos, 1);
  EXPECT_EQ(ReadFile(errorLog->Path()), line);
}

TEST_F(ErrorLogTest, AnUnwritableFileLosesTheLineButTheLogChannelGetsIt) {
  // A directory where the file should be cannot be opened for writing, even by root.
  ASSERT_EQ(mkdir(errorLog->Path().c_str(), 0755), 0);
  std::string line = WriteErrorLog(0x63, kUnitDriver, 7);
  EXPECT_NE(line.find("file name:FwDrvInterface,lines:7,current error code:0x63"), std::string::npos);
  ASSERT_EQ(LogTexts().size(), 1u);
  EXPECT_EQ(LogTexts()[0], line);
}

TEST_F(ErrorLogTest, TheMacroRecordsTheSitesLine) {
  std::string line = FW_ERROR(5, kUnitMainThread);
  EXPECT_NE(line.find(",lines:" + std::to_string(__LINE__ - 1) + ","), std::string::npos);
  EXPECT_EQ(ErrorCodes(), std::vector<uint32_t>{5});
}

}  // namespace
}  // namespace zr::fw
