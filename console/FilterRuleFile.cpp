/*
 * Reads and writes the firewall's filter rule files: a 60-byte header with an MD5 digest text,
 * then fixed 3436-byte rule records. ParseFilterRuleFile checks the magic and that the rest splits
 * into whole records, then decodes each record with DecodeFilterRule. WriteFilterRuleFile encodes
 * every rule into a zeroed buffer and only then fills in the digest that FilterDigest computes
 * over it. Checking the digest is a separate step: VerifyFilterDigest recomputes FilterDigest over
 * the bytes as read and compares the result with the stored text.
 */
#include "console/FilterRuleFile.h"

#include <nettle/md5.h>

#include "base/Bytes.h"
#include "console/ConsoleFiles.h"
#include "console/FileCursor.h"

namespace zr::console {

using namespace filter;

std::optional<FilterRule> DecodeFilterRule(std::span<const uint8_t> r) {
  if (r.size() < kRecordSize) return std::nullopt;
  const uint8_t* p = r.data();
  FilterRule f;
  f.marker = p[kMarker];
  f.enabled = p[kEnabled];
  f.kind = p[kKind];
  f.side = LoadLe32(p + kSide);
  f.schedule = LoadText(p + kSchedule, kScheduleWidth);
  f.id = LoadLe32(p + kId);
  f.action = p[kAction];
  std::memcpy(f.options.data(), p + kOptions, 3);
  f.sourceFirst = LoadLe32(p + kSourceFirst);
  f.sourceLast = LoadLe32(p + kSourceLast);
  f.destinationFirst = LoadLe32(p + kDestinationFirst);
  f.destinationLast = LoadLe32(p + kDestinationLast);
  // Kind 2 (ICMP) and every other kind use the same offsets from 2140 on, so only one tail is
  // read. A TCP or UDP record leaves icmpType and icmpCode at zero.
  if (f.kind == kKindIcmp) {
    f.icmpType = LoadLe16(p + kIcmpType);
    f.icmpCode = LoadLe16(p + kIcmpCode);
    f.name = LoadText(p + kIcmpRuleName, kRuleNameWidth);
    f.description = LoadText(p + kIcmpRuleDescription, kRuleDescriptionWidth);
  } else {
    f.sourcePortFirst = LoadLe16(p + kSourcePortFirst);
    f.sourcePortLast = LoadLe16(p + kSourcePortLast);
    f.destinationPortFirst = LoadLe16(p + kDestinationPortFirst);
    f.destinationPortLast = LoadLe16(p + kDestinationPortLast);
    f.tcpFlags = p[kTcpFlags];
    f.name = LoadText(p + kPortRuleName, kRuleNameWidth);
    f.description = LoadText(p + kPortRuleDescription, kRuleDescriptionWidth);
  }
  return f;
}

Status EncodeFilterRule(const FilterRule& f, std::span<uint8_t> r) {
  if (r.size() < kRecordSize) return MakeError(EINVAL, "filter rule buffer too small");
  // Zeroing first means the tail that this kind does not use stays zero, and so do the bytes after
  // each text.
  std::fill(r.begin(), r.begin() + kRecordSize, uint8_t{0});
  uint8_t* p = r.data();
  p[kMarker] = f.marker;
  p[kEnabled] = f.enabled;
  p[kKind] = f.kind;
  StoreLe32(p + kSide, f.side);
  // StoreField fails when the text plus its NUL is longer than the field, and its error names the
  // field. For example, a 2104-character schedule fails against the 2104-byte width.
  if (auto s = StoreField(r, kSchedule, kScheduleWidth, f.schedule, "schedule"); !s) return s;
  StoreLe32(p + kId, f.id);
  p[kAction] = f.action;
  std::memcpy(p + kOptions, f.options.data(), 3);
  StoreLe32(p + kSourceFirst, f.sourceFirst);
  StoreLe32(p + kSourceLast, f.sourceLast);
  StoreLe32(p + kDestinationFirst, f.destinationFirst);
  StoreLe32(p + kDestinationLast, f.destinationLast);
  // An ICMP record's name and description start 5 bytes earlier (2144 and 2404 instead of 2149 and
  // 2409), so their offsets are chosen by kind before storing.
  size_t name = kPortRuleName, description = kPortRuleDescription;
  if (f.kind == kKindIcmp) {
    StoreLe16(p + kIcmpType, f.icmpType);
    StoreLe16(p + kIcmpCode, f.icmpCode);
    name = kIcmpRuleName;
    description = kIcmpRuleDescription;
  } else {
    StoreLe16(p + kSourcePortFirst, f.sourcePortFirst);
    StoreLe16(p + kSourcePortLast, f.sourcePortLast);
    StoreLe16(p + kDestinationPortFirst, f.destinationPortFirst);
    StoreLe16(p + kDestinationPortLast, f.destinationPortLast);
    p[kTcpFlags] = f.tcpFlags;
  }
  if (auto s = StoreField(r, name, kRuleNameWidth, f.name, "name"); !s) return s;
  return StoreField(r, description, kRuleDescriptionWidth, f.description, "description");
}

std::string FilterDigest(std::span<const uint8_t> bytes) {
  // 57 = 24 + 33: the file must reach past the NUL at byte 56. VerifyFilterDigest treats the empty
  // result as "too short".
  if (bytes.size() < kDigestOffset + kDigestTextSize) return {};
  static const uint8_t kZero[kDigestTextSize] = {};
  md5_ctx ctx;
  md5_init(&ctx);
  // The hash covers bytes 0..23, then 33 zero bytes in place of the stored digest and its NUL,
  // then everything from byte 57 to the end, so the stored digest never affects its own value.
  md5_update(&ctx, kDigestOffset, bytes.data());
  md5_update(&ctx, kDigestTextSize, kZero);
  size_t rest = kDigestOffset + kDigestTextSize;
  md5_update(&ctx, bytes.size() - rest, bytes.data() + rest);
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_digest(&ctx, MD5_DIGEST_SIZE, digest);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  // Each byte becomes two lower-case digits, high nibble first: 0xa7 gives "a7". The 16 digest
  // bytes therefore give 32 characters.
  for (uint8_t b : digest) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

Status VerifyFilterDigest(std::span<const uint8_t> bytes, std::string_view file) {
  std::string want = FilterDigest(bytes);
  if (want.empty()) return Damage(file, 0, "shorter than the 57 bytes that hold the digest");
  std::string_view stored(reinterpret_cast<const char*>(bytes.data() + kDigestOffset), kDigestTextSize);
  // The stored text must match all 32 digits and be followed by the NUL at byte 56; upper-case
  // digits count as a mismatch.
  if (stored.substr(0, 32) == want && stored[32] == '\0') return {};
  // LoadText reads the stored digest for the message, so the report shows it as the file holds it.
  std::string shown = LoadText(bytes.data() + kDigestOffset, kDigestTextSize);
  return Damage(file, kDigestOffset,
                "digest mismatch: the file says \"" + shown + "\", its content gives \"" + want +
                    "\" (a record was changed after the console wrote it)");
}

Result<FilterRuleFile> ParseFilterRuleFile(std::span<const uint8_t> bytes, std::string_view file) {
  FileCursor in(file, bytes);
  auto head = in.TakeMagicHeader(kHeaderSize, kFilterMagic);
  if (!head) return head.error();
  // No rule count is stored; the rest after the header must divide by 3436. A 6932-byte file holds
  // 2 rules, while a 6933-byte file is reported as 6873 bytes of rules.
  if (in.Remaining() % kRecordSize != 0) {
    return in.DamageHere(std::to_string(in.Remaining()) +
                         " bytes of rules are not a whole number of 3436-byte records");
  }
  FilterRuleFile f;
  f.level = LoadLe32(head->data() + kLevelOffset);
  f.baseId = LoadLe32(head->data() + kBaseIdOffset);
  while (in.Remaining() > 0) f.rules.push_back(*DecodeFilterRule(*in.Take(kRecordSize, "rule")));
  return f;
}

Result<std::vector<uint8_t>> WriteFilterRuleFile(const FilterRuleFile& f) {
  // The buffer starts zeroed, so bytes 16..23, the digest area 24..56 and bytes 57..59 are all
  // zero when FilterDigest hashes it.
  std::vector<uint8_t> out(kHeaderSize + f.rules.size() * kRecordSize, 0);
  std::memcpy(out.data(), kFilterMagic.data(), 8);
  StoreLe32(out.data() + kLevelOffset, f.level);
  StoreLe32(out.data() + kBaseIdOffset, f.baseId);
  for (size_t i = 0; i < f.rules.size(); ++i) {
    auto s = EncodeFilterRule(f.rules[i], std::span<uint8_t>(out).subspan(kHeaderSize + i * kRecordSize, kRecordSize));
    if (!s) return MakeError(EINVAL, "filter rule " + std::to_string(i) + ": " + s.error().text);
  }
  // Only the 32 digits are copied in. Byte 56 keeps the NUL from the zeroed buffer, which
  // VerifyFilterDigest requires.
  std::string digest = FilterDigest(out);
  std::memcpy(out.data() + kDigestOffset, digest.data(), digest.size());
  return out;
}

}  // namespace zr::console
