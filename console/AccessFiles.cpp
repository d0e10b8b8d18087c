/*
 * Reads and writes the two binary access-policy files: service sets, and user groups with their
 * address ranges and URL and service rules. Each parser walks one FileCursor through the bytes
 * strictly in file order. Before a loop decodes fixed-size records, the parser checks their count
 * with ExpectRecords, and at the end it calls ExpectEnd. Each writer appends records to one byte
 * vector in the same order. Errors are labelled through Named and Prefixed, so a failure names the
 * set, group or rule by index and name.
 */
#include "console/AccessFiles.h"

#include "base/Bytes.h"
#include "console/ConsoleFiles.h"
#include "console/FileCursor.h"

namespace zr::console {

using namespace access;

namespace {

// Builds the label used in error texts, for example kind "service set", index 3 and name "web"
// give `service set 3 ("web")`.
std::string Named(std::string_view kind, size_t index, std::string_view name) {
  return std::string(kind) + " " + std::to_string(index) + " (\"" + std::string(name) + "\")";
}

// A success passes through unchanged. A failure keeps its error code and gets the location put in
// front of its text, joined by ": ".
Status Prefixed(Status s, const std::string& where) {
  if (s) return s;
  return MakeError(s.error().code, where + ": " + s.error().text);
}

}  // namespace

std::optional<Service> DecodeService(std::span<const uint8_t> r) {
  // A span shorter than the full 217-byte record gives nullopt rather than reading past its end.
  if (r.size() < kServiceSize) return std::nullopt;
  Service s;
  s.addressFirst = LoadLe32(r.data() + kServiceAddressFirst);
  s.addressLast = LoadLe32(r.data() + kServiceAddressLast);
  s.portFirst = LoadLe32(r.data() + kServicePortFirst);
  s.portLast = LoadLe32(r.data() + kServicePortLast);
  s.protocol = r[kServiceProtocol];
  s.name = LoadText(r.data() + kServiceName, kServiceNameWidth);
  return s;
}

Status EncodeService(const Service& s, std::span<uint8_t> r) {
  // The record is zeroed first, so any byte of the 217 that no store below writes reads as zero.
  if (r.size() < kServiceSize) return MakeError(EINVAL, "service record buffer too small");
  std::fill(r.begin(), r.begin() + kServiceSize, uint8_t{0});
  StoreLe32(r.data() + kServiceAddressFirst, s.addressFirst);
  StoreLe32(r.data() + kServiceAddressLast, s.addressLast);
  StoreLe32(r.data() + kServicePortFirst, s.portFirst);
  StoreLe32(r.data() + kServicePortLast, s.portLast);
  r[kServiceProtocol] = s.protocol;
  // The name is the only field whose store can fail, so its status is the result.
  return StoreField(r, kServiceName, kServiceNameWidth, s.name, "name");
}

Result<std::vector<ServiceSet>> ParseAccessServiceFile(std::span<const uint8_t> bytes, std::string_view file) {
  FileCursor in(file, bytes);
  // The file must open with the shared .Dat signature. Otherwise Damage reports the fault at
  // offset 0.
  auto signature = in.TakeLe32("signature");
  if (!signature) return signature.error();
  if (*signature != kDatSignature) return Damage(file, 0, "signature is not 0x26581949");
  auto count = in.TakeLe32("count of service sets");
  if (!count) return count.error();
  std::vector<ServiceSet> sets;
  // The count read from the file drives the loop. For example, one set with two services takes 8 +
  // 236 + 2 × 217 = 678 bytes.
  for (uint32_t i = 0; i < *count; ++i) {
    auto head = in.Take(kSetHeaderSize, "service set " + std::to_string(i));
    if (!head) return head.error();
    ServiceSet set;
    set.name = LoadText(head->data() + kSetName, kNameWidth);
    set.description = LoadText(head->data() + kSetDescription, kDescriptionWidth);
    uint32_t n = LoadLe32(head->data() + kSetCount);
    std::string where = Named("service set", i, set.name);
    // The loop below dereferences Take and DecodeService without checking them, so it depends on
    // this check covering n records of 217 bytes.
    if (auto s = in.ExpectRecords(n, kServiceSize, where + " services"); !s) return s.error();
    for (uint32_t k = 0; k < n; ++k) set.services.push_back(*DecodeService(*in.Take(kServiceSize, "service")));
    sets.push_back(std::move(set));
  }
  if (auto s = in.ExpectEnd(); !s) return s.error();
  return sets;
}

Result<std::vector<uint8_t>> WriteAccessServiceFile(const std::vector<ServiceSet>& sets) {
  std::vector<uint8_t> out;
  AppendLe32(out, kDatSignature);
  AppendLe32(out, static_cast<uint32_t>(sets.size()));
  for (size_t i = 0; i < sets.size(); ++i) {
    const ServiceSet& set = sets[i];
    std::string where = Named("service set", i, set.name);
    auto head = AppendRecord(out, kSetHeaderSize);
    // Any field failure is relabelled with the set's index and name through Prefixed.
    if (auto s = StoreField(head, kSetName, kNameWidth, set.name, "name"); !s) return Prefixed(s, where).error();
    if (auto s = StoreField(head, kSetDescription, kDescriptionWidth, set.description, "description"); !s) {
      return Prefixed(s, where).error();
    }
    // The header gets its service count before the services are appended after it, which is the
    // order the parser reads.
    StoreLe32(head.data() + kSetCount, static_cast<uint32_t>(set.services.size()));
    for (size_t k = 0; k < set.services.size(); ++k) {
      // A failing service is labelled with the set and the service's index, for example `service
      // set 1 ("mail") service 4`.
      auto s = EncodeService(set.services[k], AppendRecord(out, kServiceSize));
      if (!s) return Prefixed(s, where + " service " + std::to_string(k)).error();
    }
  }
  return out;
}

std::optional<GroupUrlRule> DecodeGroupUrlRule(std::span<const uint8_t> r) {
  // URL and service rules share the 265-byte size, but their field order differs. The URL rule
  // keeps allow last, at 264.
  if (r.size() < kRuleSize) return std::nullopt;
  GroupUrlRule u;
  u.list = LoadText(r.data() + kUrlRuleList, kNameWidth);
  u.schedule = LoadText(r.data() + kUrlRuleSchedule, kNameWidth);
  u.description = LoadText(r.data() + kUrlRuleDescription, kDescriptionWidth);
  u.allow = r[kUrlRuleAllow];
  return u;
}

std::optional<GroupServiceRule> DecodeGroupServiceRule(std::span<const uint8_t> r) {
  if (r.size() < kRuleSize) return std::nullopt;
  GroupServiceRule g;
  g.set = LoadText(r.data() + kServiceRuleSet, kNameWidth);
  // In a service rule, allow sits at 32, between the set name and the schedule.
  g.allow = r[kServiceRuleAllow];
  g.schedule = LoadText(r.data() + kServiceRuleSchedule, kNameWidth);
  g.description = LoadText(r.data() + kServiceRuleDescription, kDescriptionWidth);
  return g;
}

namespace {

// Reads one group in file order: a 239-byte header holding the range count, the ranges, then a
// count word and the URL rules, then a count word and the service rules. For example, 1 range, 2
// URL rules and no service rules take 239 + 8 + 4 + 530 + 4 = 785 bytes.
Result<UserGroup> ParseGroup(FileCursor& in, size_t index) {
  auto head = in.Take(kGroupHeaderSize, "user group " + std::to_string(index));
  if (!head) return head.error();
  UserGroup g;
  g.name = LoadText(head->data() + kGroupName, kNameWidth);
  g.description = LoadText(head->data() + kGroupDescription, kDescriptionWidth);
  g.enabled = (*head)[kGroupEnabled];
  g.urlDefault = (*head)[kGroupUrlDefault];
  g.serviceDefault = (*head)[kGroupServiceDefault];
  std::string where = Named("user group", index, g.name);
  uint32_t ranges = LoadLe32(head->data() + kGroupRangeCount);
  if (auto s = in.ExpectRecords(ranges, kRangeSize, where + " address ranges"); !s) return s.error();
  for (uint32_t k = 0; k < ranges; ++k) {
    auto r = *in.Take(kRangeSize, "range");
    // Each 8-byte range holds the first address at 0 and the last at 4.
    g.ranges.push_back({LoadLe32(r.data()), LoadLe32(r.data() + 4)});
  }
  // Unlike the range count, each rule count is a separate word read from the stream after the
  // records before it.
  auto urls = in.TakeLe32(where + " count of URL rules");
  if (!urls) return urls.error();
  if (auto s = in.ExpectRecords(*urls, kRuleSize, where + " URL rules"); !s) return s.error();
  for (uint32_t k = 0; k < *urls; ++k) g.urlRules.push_back(*DecodeGroupUrlRule(*in.Take(kRuleSize, "rule")));
  auto services = in.TakeLe32(where + " count of service rules");
  if (!services) return services.error();
  if (auto s = in.ExpectRecords(*services, kRuleSize, where + " service rules"); !s) return s.error();
  for (uint32_t k = 0; k < *services; ++k) {
    g.serviceRules.push_back(*DecodeGroupServiceRule(*in.Take(kRuleSize, "rule")));
  }
  return g;
}

// Mirrors ParseGroup's order exactly. Its errors name only the rule index and field, and the
// caller adds the group label.
Status WriteGroup(std::vector<uint8_t>& out, const UserGroup& g) {
  auto head = AppendRecord(out, kGroupHeaderSize);
  if (auto s = StoreField(head, kGroupName, kNameWidth, g.name, "name"); !s) return s;
  if (auto s = StoreField(head, kGroupDescription, kDescriptionWidth, g.description, "description"); !s) return s;
  head[kGroupEnabled] = g.enabled;
  head[kGroupUrlDefault] = g.urlDefault;
  head[kGroupServiceDefault] = g.serviceDefault;
  StoreLe32(head.data() + kGroupRangeCount, static_cast<uint32_t>(g.ranges.size()));
  for (const AddressRange& r : g.ranges) {
    auto rec = AppendRecord(out, kRangeSize);
    StoreLe32(rec.data(), r.first);
    StoreLe32(rec.data() + 4, r.last);
  }
  AppendLe32(out, static_cast<uint32_t>(g.urlRules.size()));
  for (size_t k = 0; k < g.urlRules.size(); ++k) {
    const GroupUrlRule& u = g.urlRules[k];
    auto rec = AppendRecord(out, kRuleSize);
    // With the field name added this gives texts such as "URL rule 2 list".
    std::string where = "URL rule " + std::to_string(k) + " ";
    if (auto s = StoreField(rec, kUrlRuleList, kNameWidth, u.list, where + "list"); !s) return s;
    if (auto s = StoreField(rec, kUrlRuleSchedule, kNameWidth, u.schedule, where + "schedule"); !s) return s;
    if (auto s = StoreField(rec, kUrlRuleDescription, kDescriptionWidth, u.description, where + "description"); !s) {
      return s;
    }
    rec[kUrlRuleAllow] = u.allow;
  }
  AppendLe32(out, static_cast<uint32_t>(g.serviceRules.size()));
  for (size_t k = 0; k < g.serviceRules.size(); ++k) {
    const GroupServiceRule& r = g.serviceRules[k];
    auto rec = AppendRecord(out, kRuleSize);
    std::string where = "service rule " + std::to_string(k) + " ";
    if (auto s = StoreField(rec, kServiceRuleSet, kNameWidth, r.set, where + "set"); !s) return s;
    rec[kServiceRuleAllow] = r.allow;
    if (auto s = StoreField(rec, kServiceRuleSchedule, kNameWidth, r.schedule, where + "schedule"); !s) return s;
    if (auto s = StoreField(rec, kServiceRuleDescription, kDescriptionWidth, r.description, where + "description");
        !s) {
      return s;
    }
  }
  return {};
}

}  // namespace

// The signature chooses the layout: version 2 has a 16-byte header, and version 1 has a 12-byte
// header with the shared .Dat signature.
Result<UserDefineFile> ParseUserDefineFile(std::span<const uint8_t> bytes, std::string_view file) {
  FileCursor in(file, bytes);
  auto signature = in.TakeLe32("signature");
  if (!signature) return signature.error();
  UserDefineFile f;
  if (*signature == kUserDefineV2Signature) {
    // Taking the rest of the header (12 bytes here, 8 in version 1) only confirms the bytes are
    // there. The fields are then read through h at their offsets from the file's start.
    auto head = in.Take(kUserHeaderSizeV2 - 4, "header");
    if (!head) return head.error();
    const uint8_t* h = bytes.data();  // the header is known to be there now
    f.version = 2;
    f.urlFilter = h[kUrlFilter];
    f.dnsRule = h[kDnsRule];
    f.urlLog = h[kUrlLog];
    f.urlLogDays = LoadLe32(h + kUrlLogDays);
  } else if (*signature == kDatSignature) {
    auto head = in.Take(kUserHeaderSizeV1 - 4, "header");
    if (!head) return head.error();
    const uint8_t* h = bytes.data();
    f.version = 1;
    f.urlFilter = h[kUrlFilter];
    // Version 1 stores no dnsRule, urlLog or urlLogDays, and its groups start at 12, so fixed
    // values stand in for them.
    f.dnsRule = 1;
    f.urlLog = 0;
    f.urlLogDays = 1;
  } else {
    return Damage(file, 0, "signature is neither 0x26581950 (version 2) nor 0x26581949 (version 1)");
  }
  // In both versions the group count is the word at offset 4, inside the header already taken.
  uint32_t count = LoadLe32(bytes.data() + 4);
  for (uint32_t i = 0; i < count; ++i) {
    auto g = ParseGroup(in, i);
    if (!g) return g.error();
    f.groups.push_back(std::move(*g));
  }
  if (auto s = in.ExpectEnd(); !s) return s.error();
  return f;
}

Result<std::vector<uint8_t>> WriteUserDefineFile(const UserDefineFile& f) {
  // The version field of f is ignored. The 16-byte zeroed header keeps byte 11 at 0, so a
  // version-1 file read and written back comes out as version 2 with its filled-in values.
  std::vector<uint8_t> out(kUserHeaderSizeV2, 0);
  StoreLe32(out.data(), kUserDefineV2Signature);
  StoreLe32(out.data() + 4, static_cast<uint32_t>(f.groups.size()));
  out[kUrlFilter] = f.urlFilter;
  out[kDnsRule] = f.dnsRule;
  out[kUrlLog] = f.urlLog;
  StoreLe32(out.data() + kUrlLogDays, f.urlLogDays);
  for (size_t i = 0; i < f.groups.size(); ++i) {
    if (auto s = WriteGroup(out, f.groups[i]); !s) {
      // A group's failure gains a prefix such as `user group 2 ("guests"): ` in front of the rule
      // and field text from WriteGroup.
      return Prefixed(s, Named("user group", i, f.groups[i].name)).error();
    }
  }
  return out;
}

}  // namespace zr::console
