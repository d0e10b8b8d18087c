/*
 * Turns the raw bytes of the access-policy files into records, reading most of them through a
 * FileCursor that stops at the end of the data and names what it was reading. Each Read function
 * checks the signature and takes the top-level count, then calls a Take helper once per record.
 * The first helper that fails ends the loop: its error text goes to damage, and the records
 * already complete are kept. ReadWebPortFile instead works on the span with plain arithmetic.
 * UpgradeUserDefineFile relies on the groupsEnd that ReadUserDefineFile reports.
 */
#include "policy/PolicyFiles.h"

#include <algorithm>

#include "base/Bytes.h"
#include "console/ConsoleFiles.h"
#include "console/FileCursor.h"

namespace zr::policy {

using console::FileCursor;
namespace access = console::access;
namespace web = console::web;

namespace {

// This labels a record for error text; kind "service set", index 2 and name "Web" give: service
// set 2 ("Web").
std::string Named(const char* kind, size_t index, const std::string& name) {
  return std::string(kind) + " " + std::to_string(index) + " (\"" + name + "\")";
}

// One service set, whole, or the damage that cut it short.
Result<console::ServiceSet> TakeServiceSet(FileCursor& in, size_t index) {
  auto head = in.Take(access::kSetHeaderSize, "service set " + std::to_string(index));
  if (!head) return head.error();
  console::ServiceSet set;
  set.name = LoadText(head->data() + access::kSetName, console::kNameWidth);
  set.description = LoadText(head->data() + access::kSetDescription, console::kDescriptionWidth);
  const uint32_t n = LoadLe32(head->data() + access::kSetCount);
  // All n services are checked for room before any is taken, which is why the Takes below are
  // dereferenced without a check.
  if (auto s = in.ExpectRecords(n, access::kServiceSize, Named("service set", index, set.name) + " services"); !s) {
    return s.error();
  }
  set.services.reserve(n);
  for (uint32_t k = 0; k < n; ++k) set.services.push_back(*console::DecodeService(*in.Take(access::kServiceSize, "")));
  return set;
}

Result<console::UserGroup> TakeGroup(FileCursor& in, size_t index) {
  auto head = in.Take(access::kGroupHeaderSize, "user group " + std::to_string(index));
  if (!head) return head.error();
  console::UserGroup g;
  g.name = LoadText(head->data() + access::kGroupName, console::kNameWidth);
  g.description = LoadText(head->data() + access::kGroupDescription, console::kDescriptionWidth);
  g.enabled = (*head)[access::kGroupEnabled];
  g.urlDefault = (*head)[access::kGroupUrlDefault];
  g.serviceDefault = (*head)[access::kGroupServiceDefault];
  const std::string where = Named("user group", index, g.name);
  const uint32_t ranges = LoadLe32(head->data() + access::kGroupRangeCount);
  if (auto s = in.ExpectRecords(ranges, access::kRangeSize, where + " address ranges"); !s) return s.error();
  g.ranges.reserve(ranges);
  for (uint32_t k = 0; k < ranges; ++k) {
    auto r = *in.Take(access::kRangeSize, "");
    // Each range record holds two little-endian 32-bit values, at offsets 0 and 4.
    g.ranges.push_back({LoadLe32(r.data()), LoadLe32(r.data() + 4)});
  }
  // The URL and service rule counts sit between the arrays rather than in the header, so each is
  // read only after the previous array is consumed.
  auto urls = in.TakeLe32(where + " count of URL rules");
  if (!urls) return urls.error();
  if (auto s = in.ExpectRecords(*urls, access::kRuleSize, where + " URL rules"); !s) return s.error();
  g.urlRules.reserve(*urls);
  for (uint32_t k = 0; k < *urls; ++k) g.urlRules.push_back(*console::DecodeGroupUrlRule(*in.Take(access::kRuleSize, "")));
  auto services = in.TakeLe32(where + " count of service rules");
  if (!services) return services.error();
  if (auto s = in.ExpectRecords(*services, access::kRuleSize, where + " service rules"); !s) return s.error();
  g.serviceRules.reserve(*services);
  for (uint32_t k = 0; k < *services; ++k) {
    g.serviceRules.push_back(*console::DecodeGroupServiceRule(*in.Take(access::kRuleSize, "")));
  }
  return g;
}

Result<console::UrlList> TakeUrlList(FileCursor& in, size_t index) {
  auto head = in.Take(web::kListHeaderSize, "URL list " + std::to_string(index));
  if (!head) return head.error();
  console::UrlList list;
  list.name = LoadText(head->data() + web::kListName, console::kNameWidth);
  list.description = LoadText(head->data() + web::kListDescription, console::kDescriptionWidth);
  const uint32_t n = LoadLe32(head->data() + web::kListCount);
  const std::string where = Named("URL list", index, list.name);
  // Every pattern takes at least its terminator.
  if (auto s = in.ExpectRecords(n, 1, where + " patterns"); !s) return s.error();
  list.patterns.reserve(n);
  for (uint32_t k = 0; k < n; ++k) {
    // Each pattern is taken as a C string. One that fails drops the whole list, because the list
    // is returned as an error and never pushed.
    auto p = in.TakeCString(where + " pattern " + std::to_string(k));
    if (!p) return p.error();
    list.patterns.push_back(std::move(*p));
  }
  return list;
}

}  // namespace

ServiceSetRead ReadServiceSetFile(std::span<const uint8_t> bytes) {
  ServiceSetRead read;
  // A short or wrongly signed file gives an empty read with no damage text, unlike a file that is
  // cut short.
  if (bytes.size() < 4 || LoadLe32(bytes.data()) != console::kDatSignature) return read;
  FileCursor in(console::kAccessServiceFileName, bytes);
  (void)in.Take(4, "signature");
  auto count = in.TakeLe32("count of service sets");
  if (!count) {
    read.damage = count.error().text;
    return read;
  }
  for (uint32_t i = 0; i < *count; ++i) {
    auto set = TakeServiceSet(in, i);
    if (!set) {
      read.damage = set.error().text;
      break;
    }
    read.sets.push_back(std::move(*set));
  }
  return read;
}

UserDefineRead ReadUserDefineFile(std::span<const uint8_t> bytes) {
  UserDefineRead read;
  // Every switch starts at 0, so an unknown or short file reports them all off.
  read.file.urlFilter = read.file.dnsRule = read.file.urlLog = 0;
  read.file.urlLogDays = 0;
  if (bytes.size() < 4) return read;
  const uint32_t signature = LoadLe32(bytes.data());
  size_t headerSize = 0;
  // The signature alone chooses the header size; the groups that follow are read the same way for
  // both.
  if (signature == console::kUserDefineV2Signature) {
    headerSize = access::kUserHeaderSizeV2;
  } else if (signature == console::kDatSignature) {
    headerSize = access::kUserHeaderSizeV1;
  } else {
    return read;
  }
  FileCursor in(console::kUserDefineFileName, bytes);
  auto header = in.Take(headerSize, "header");
  if (!header) {
    read.damage = header.error().text;
    return read;
  }
  read.known = true;
  const uint8_t* h = header->data();
  if (headerSize == access::kUserHeaderSizeV2) {
    read.file.version = 2;
    read.file.urlFilter = h[access::kUrlFilter];
    read.file.dnsRule = h[access::kDnsRule];
    read.file.urlLog = h[access::kUrlLog];
    read.file.urlLogDays = LoadLe32(h + access::kUrlLogDays);
  } else {
    // What an older console left out.
    read.file.version = 1;
    read.file.urlFilter = h[access::kUrlFilter];
    // These are the version-1 defaults: DNS rule on, URL log off, one log day. Only urlFilter
    // comes from the file.
    read.file.dnsRule = 1;
    read.file.urlLog = 0;
    read.file.urlLogDays = 1;
  }
  // The group count sits at offset 4 in both header versions.
  const uint32_t count = LoadLe32(h + 4);
  // This is set before the loop, so a file with no complete group still reports where the groups
  // begin.
  read.groupsEnd = in.Offset();
  for (uint32_t i = 0; i < count; ++i) {
    auto group = TakeGroup(in, i);
    if (!group) {
      read.damage = group.error().text;
      break;
    }
    read.file.groups.push_back(std::move(*group));
    read.groupsEnd = in.Offset();
  }
  return read;
}

std::vector<uint8_t> UpgradeUserDefineFile(std::span<const uint8_t> bytes, const UserDefineRead& read) {
  // The result starts as a zeroed version-2 header. The count and switches are written at the
  // offsets ReadUserDefineFile reads them from.
  std::vector<uint8_t> out(access::kUserHeaderSizeV2, 0);
  StoreLe32(out.data(), console::kUserDefineV2Signature);
  StoreLe32(out.data() + 4, static_cast<uint32_t>(read.file.groups.size()));
  out[access::kUrlFilter] = read.file.urlFilter;
  out[access::kDnsRule] = read.file.dnsRule;
  out[access::kUrlLog] = read.file.urlLog;
  StoreLe32(out.data() + access::kUrlLogDays, read.file.urlLogDays);
  // Everything after the version-1 header, groups and trailing bytes alike, is copied only when
  // groupsEnd lies inside the input. Otherwise the result is the header alone.
  if (read.groupsEnd >= access::kUserHeaderSizeV1 && read.groupsEnd <= bytes.size()) {
    out.insert(out.end(), bytes.begin() + access::kUserHeaderSizeV1, bytes.end());
  }
  return out;
}

WebPortRead ReadWebPortFile(std::span<const uint8_t> bytes) {
  WebPortRead read;
  if (bytes.size() < web::kHeaderSize) return read;
  const uint32_t count = LoadLe32(bytes.data() + 4);
  // Records are counted from the bytes rather than trusted from the header. A count of 5 with room
  // for 3 whole records gives 3 ports and a damage line; a partial trailing record is ignored.
  const size_t whole = (bytes.size() - web::kHeaderSize) / web::kPortRecordSize;
  const size_t n = std::min<size_t>(count, whole);
  if (n < count) {
    read.damage = std::string(console::kWebPortFileName) + ": count " + std::to_string(count) +
                  " of web-port records, only " + std::to_string(whole) + " whole ones follow the header";
  }
  read.ports.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    read.ports.push_back(*console::DecodeWebPortRecord(
        bytes.subspan(web::kHeaderSize + i * web::kPortRecordSize, web::kPortRecordSize)));
  }
  return read;
}

UrlListRead ReadUrlListFile(std::span<const uint8_t> bytes) {
  UrlListRead read;
  if (bytes.size() < 4 || LoadLe32(bytes.data()) != console::kDatSignature) return read;
  FileCursor in(console::kUrlListFileName, bytes);
  (void)in.Take(4, "signature");
  auto count = in.TakeLe32("count of URL lists");
  if (!count) {
    read.damage = count.error().text;
    return read;
  }
  for (uint32_t i = 0; i < *count; ++i) {
    auto list = TakeUrlList(in, i);
    if (!list) {
      read.damage = list.error().text;
      break;
    }
    read.lists.push_back(std::move(*list));
  }
  return read;
}

std::vector<uint8_t> EmptyDatFile() {
  // Eight bytes: the signature, then a zero count.
  std::vector<uint8_t> out(8, 0);
  StoreLe32(out.data(), console::kDatSignature);
  return out;
}

std::vector<uint8_t> DefaultUserDefineFile() {
  // A version-2 header with zero groups and URL logging off; only the URL filter and DNS rule
  // switches are on.
  std::vector<uint8_t> out(access::kUserHeaderSizeV2, 0);
  StoreLe32(out.data(), console::kUserDefineV2Signature);
  out[access::kUrlFilter] = 1;
  out[access::kDnsRule] = 1;
  return out;
}

}  // namespace zr::policy
