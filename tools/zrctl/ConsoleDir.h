// The console directory: every file of a GatewayConfig with its exact bytes,
// and the way back from the files (one or all) to a GatewayConfig.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Result.h"
#include "tools/zrctl/GatewayConfig.h"

namespace zr::zrctl {

struct ConsoleFile {
  std::string name;
  std::vector<uint8_t> bytes;
};

// Every file of the console directory, in a fixed order.
Result<std::vector<ConsoleFile>> BuildConsoleFiles(const GatewayConfig& config);

enum class FileKind {
  kMainIni, kDhcpIni, kQosIni, kNapt, kAccessService, kUserDefine, kSchedule, kWebPort, kUrlList,
  kIpMacBinding, kIpMacTable, kFilter1, kFilter2, kFilter3, kFilter4, kQosSend, kQosReceive,
  kDhcpHold, kDhcpRange,
};

struct FileKindInfo {
  FileKind kind;
  std::string_view fileName;  // as the console writes it
  std::string_view shortName; // for "zrctl show --kind"
  uint32_t part;              // the Part bit of ConfigSchema.h (0 for the NAT's own table)
};

const std::vector<FileKindInfo>& FileKinds();
// By file name, compared without case (the Windows console's names).
std::optional<FileKindInfo> KindOfFileName(std::string_view fileName);
std::optional<FileKindInfo> KindOfShortName(std::string_view shortName);

// Reads one console file of the given kind into config; the result is the
// Part bits it filled. Damage that leaves nothing to read is the error, with
// the file, where and what. Damage that leaves the records readable (a filter
// file whose digest does not match, which the firewall refuses) is added to
// findings and the records are read all the same.
// FWIPMACTABLE.INI belongs to no Part: read it with ParseIpMacTable.
Result<uint32_t> ReadConsoleFile(const FileKindInfo& kind, const std::string& path, GatewayConfig& config,
                                 std::vector<Error>& findings);

// The same for a file's bytes (name as the file is called, for the reports).
Result<uint32_t> ReadConsoleBytes(const FileKindInfo& kind, const std::string& name, std::span<const uint8_t> data,
                                  GatewayConfig& config, std::vector<Error>& findings);

// Every file of a console directory (the registry's parts are not touched);
// any damage, findings included, is the error.
Result<GatewayConfig> ReadConsoleDir(const std::string& dir);

// The whole of a file; an error naming it when it cannot be read.
Result<std::vector<uint8_t>> ReadWholeFile(const std::string& path);

}  // namespace zr::zrctl
