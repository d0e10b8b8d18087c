// How the NAT reads the access policy files the console writes
// ("FwAccessService.Dat", "FwUserDefine.Dat", "FwHttpPort.Dat",
// "FwURL.Dat"; layouts in console/AccessFiles.h and console/WebFiles.h).
//
// The console's own parsers refuse a file that is not exactly what its
// header says. The service is more forgiving, as the console has always
// expected of it: bytes after the last record are not looked at, and a
// count that promises more than the file holds gives the records that are
// there complete -- a service set with all its services, a user group with
// all its ranges and rules, a URL list with all its patterns -- and nothing
// of the first record that is cut short. The reader never reads past the
// data; what it had to leave out is described in `damage` for the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "console/AccessFiles.h"
#include "console/WebFiles.h"

namespace zr::policy {

struct ServiceSetRead {
  std::vector<console::ServiceSet> sets;
  std::string damage;  // empty when every promised set was read
};
// No sets for an empty file or a signature other than 0x26581949.
ServiceSetRead ReadServiceSetFile(std::span<const uint8_t> bytes);

struct UserDefineRead {
  // Signature 0x26581950 (version 2) or 0x26581949 (version 1) with the
  // whole header: the switches count. Otherwise no groups and every switch 0.
  bool known = false;
  console::UserDefineFile file;  // switches and the complete enabled and disabled groups
  size_t groupsEnd = 0;          // offset just past the last complete group
  std::string damage;
};
UserDefineRead ReadUserDefineFile(std::span<const uint8_t> bytes);

// The bytes a version-1 file is rewritten with: the version-2 header with
// the switches it was read with, the groups byte for byte (their layout is
// the same in both versions), then whatever followed them, so the file is
// never shortened. Only for a version-1 file read without damage.
std::vector<uint8_t> UpgradeUserDefineFile(std::span<const uint8_t> bytes, const UserDefineRead& read);

struct WebPortRead {
  std::vector<console::WebPortRecord> ports;
  std::string damage;
};
// Read whatever the signature says; no records without a whole header.
WebPortRead ReadWebPortFile(std::span<const uint8_t> bytes);

struct UrlListRead {
  std::vector<console::UrlList> lists;
  std::string damage;
};
// No lists for an empty file or a signature other than 0x26581949.
UrlListRead ReadUrlListFile(std::span<const uint8_t> bytes);

// The files the NAT creates when the console has not written them yet.
std::vector<uint8_t> EmptyDatFile();          // {0x26581949, 0}
std::vector<uint8_t> DefaultUserDefineFile();  // version 2, no groups, urlFilter 1, dnsRule 1

}  // namespace zr::policy
