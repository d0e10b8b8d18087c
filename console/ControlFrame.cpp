/*
 * Builds and parses the byte blocks the console exchanges on its NAT, firewall and DHCP control
 * channels. The NAT and firewall helpers all go through EncodeFrame and DecodeFrameHeader, so they
 * share the 6-byte little-endian header. The DHCP helpers use DhcpHeader's 8-byte header instead,
 * and the 14-byte status reply is laid out by hand. Decoders accept a block that may hold only
 * part of a message and return nullopt until the whole of it is there. Through consumed they
 * report how many bytes that message used, so a caller can drop them and decode the next.
 */
#include "console/ControlFrame.h"

#include <algorithm>

#include "base/Bytes.h"

namespace zr::console {

std::vector<uint8_t> EncodeFrame(uint8_t type, uint8_t code, std::span<const uint8_t> data) {
  // The vector is sized and zero-filled first so each field can be stored at its fixed offset; 3
  // data bytes give a 9-byte frame.
  std::vector<uint8_t> out(kFrameHeaderSize + data.size());
  StoreLe16(out.data(), kFrameMark);
  out[2] = type;
  out[3] = code;
  // Callers here pass 0, 24 or 80 data bytes, all within the 16-bit length field.
  StoreLe16(out.data() + 4, static_cast<uint16_t>(data.size()));
  // The copy is skipped for empty data, whose pointer may be null.
  if (!data.empty()) std::memcpy(out.data() + kFrameHeaderSize, data.data(), data.size());
  return out;
}

std::optional<FrameHeader> DecodeFrameHeader(std::span<const uint8_t> block) {
  // Only the size is checked; judging the mark, type and length is left to each caller.
  if (block.size() < kFrameHeaderSize) return std::nullopt;
  FrameHeader h;
  h.mark = LoadLe16(block.data());
  h.type = block[2];
  h.code = block[3];
  h.length = LoadLe16(block.data() + 4);
  return h;
}

std::vector<uint8_t> NatRunningFrame() { return EncodeFrame(kFrameTypeNatStatus, kNatThreadsRunning, {}); }

std::vector<uint8_t> NatStoppedFrame(std::string_view text) {
  // The field always goes out at its full 80 bytes; zero-initialisation supplies the NUL
  // terminator and the padding.
  uint8_t field[kNatStatusTextField] = {};
  // At most 79 bytes are copied so the last byte stays zero: a 100-byte text sends its first 79.
  size_t n = std::min(text.size(), kNatStatusTextField - 1);
  std::memcpy(field, text.data(), n);
  return EncodeFrame(kFrameTypeNatStatus, kNatThreadsStopped, field);
}

std::optional<NatStatus> DecodeNatStatus(std::span<const uint8_t> block, size_t* consumed) {
  auto h = DecodeFrameHeader(block);
  if (!h || h->mark != kFrameMark || h->type != kFrameTypeNatStatus) return std::nullopt;
  // A length that runs past the block means the rest has not arrived yet, so the result is nullopt
  // rather than an error.
  if (block.size() < kFrameHeaderSize + h->length) return std::nullopt;
  NatStatus s;
  // Any code other than 2 counts as stopped, and its data is then read as text.
  s.running = h->code == kNatThreadsRunning;
  // The text is bounded by the frame's own length field, not by the 80-byte width NatStoppedFrame
  // uses.
  if (!s.running) s.text = LoadText(block.data() + kFrameHeaderSize, h->length);
  // consumed covers the header plus the announced data, e.g. 6 + 80 = 86 for a stopped frame.
  if (consumed) *consumed = kFrameHeaderSize + h->length;
  return s;
}

std::vector<uint8_t> NatCommandFrame(NatCommand command) {
  // Commands reuse frame type 5 of the status frames, with the command as the code byte and no
  // data.
  return EncodeFrame(kFrameTypeNatStatus, static_cast<uint8_t>(command), {});
}

std::vector<uint8_t> FirewallCommandFrame(FirewallCommand command) {
  return EncodeFrame(kFrameTypeFirewall, static_cast<uint8_t>(command), {});
}

std::vector<uint8_t> FirewallStatusReply(uint32_t state) {
  uint8_t data[kFirewallStatusDataSize] = {};
  // The state fills the first 4 of 24 data bytes and the rest stay zero, giving 6 + 24 = 30 bytes
  // in all.
  StoreLe32(data, state);
  return EncodeFrame(kFrameTypeFirewall, static_cast<uint8_t>(FirewallCommand::kStatus), data);
}

std::optional<uint32_t> DecodeFirewallStatus(std::span<const uint8_t> block, size_t* consumed) {
  auto h = DecodeFrameHeader(block);
  // Here the mark is not compared; a frame is taken on type 4 and code 1 alone.
  if (!h || h->type != kFrameTypeFirewall || h->code != static_cast<uint8_t>(FirewallCommand::kStatus)) {
    return std::nullopt;
  }
  // A length under 4 cannot hold the state; a block shorter than the announced frame is still
  // arriving.
  if (h->length < 4 || block.size() < kFrameHeaderSize + h->length) return std::nullopt;
  if (consumed) *consumed = kFrameHeaderSize + h->length;
  return LoadLe32(block.data() + kFrameHeaderSize);
}

std::optional<LeaseRecord> DecodeLeaseRecord(std::span<const uint8_t> r) {
  // Only the first 80 bytes are read, so longer spans are accepted.
  if (r.size() < kLeaseRecordSize) return std::nullopt;
  LeaseRecord l;
  l.address = LoadLe32(r.data());
  std::memcpy(l.mac.data(), r.data() + 4, 6);
  // Offsets 10 to 73 are the 64-byte host name; 74 and 75 are skipped.
  l.hostName = LoadText(r.data() + 10, kLeaseHostNameWidth);
  l.tick = LoadLe32(r.data() + 76);
  return l;
}

void EncodeLeaseRecord(const LeaseRecord& l, std::span<uint8_t, kLeaseRecordSize> r) {
  // Zero-filling first supplies bytes 74 and 75 and the host name's NUL terminator.
  std::fill(r.begin(), r.end(), uint8_t{0});
  StoreLe32(r.data(), l.address);
  std::memcpy(r.data() + 4, l.mac.data(), 6);
  // At most 63 bytes are copied so byte 73 stays zero.
  std::memcpy(r.data() + 10, l.hostName.data(), std::min(l.hostName.size(), kLeaseHostNameWidth - 1));
  StoreLe32(r.data() + 76, l.tick);
}

namespace {
std::vector<uint8_t> DhcpHeader(uint8_t code, uint32_t length) {
  std::vector<uint8_t> out(kDhcpHeaderSize);
  // Bytes 0 to 2 are the FF 00 DC mark that DecodeDhcpReply checks.
  out[0] = 0xFF;
  out[1] = 0x00;
  out[2] = kDhcpMark;
  out[3] = code;
  StoreLe32(out.data() + 4, length);
  return out;
}
}  // namespace

std::vector<uint8_t> DhcpRequest(DhcpCommand command) { return DhcpHeader(static_cast<uint8_t>(command), 0); }

std::vector<uint8_t> EncodeDhcpLeases(DhcpReplyType type, std::span<const LeaseRecord> leases) {
  // The header's length is the record count times 80, e.g. 3 leases give 240. Each record is then
  // appended after it in the order given.
  auto out = DhcpHeader(static_cast<uint8_t>(type), static_cast<uint32_t>(leases.size() * kLeaseRecordSize));
  for (const LeaseRecord& l : leases) {
    size_t at = out.size();
    out.resize(at + kLeaseRecordSize);
    EncodeLeaseRecord(l, std::span<uint8_t, kLeaseRecordSize>(out.data() + at, kLeaseRecordSize));
  }
  return out;
}

std::vector<uint8_t> EncodeDhcpStatus(uint32_t a, uint32_t b) {
  // The status reply does not use DhcpHeader: a 16-bit length of 8 sits at offset 4 and the two
  // values at 6 and 10, 14 bytes in all.
  std::vector<uint8_t> out(kDhcpStatusReplySize, 0);
  out[0] = 0xFF;
  out[2] = kDhcpMark;
  out[3] = static_cast<uint8_t>(DhcpReplyType::kStatus);
  StoreLe16(out.data() + 4, 8);
  StoreLe32(out.data() + 6, a);
  StoreLe32(out.data() + 10, b);
  return out;
}

std::vector<uint8_t> EncodeDhcpText(std::string_view text, uint16_t value, uint8_t flag) {
  auto out = DhcpHeader(static_cast<uint8_t>(DhcpReplyType::kText), kDhcpTextSize);
  size_t at = out.size();
  // The 255-byte payload is zeroed. It holds 252 bytes of text, of which at most 251 are copied so
  // a NUL stays, then the u16 value at 252 and the flag at 254.
  out.resize(at + kDhcpTextSize, 0);
  std::memcpy(out.data() + at, text.data(), std::min(text.size(), kDhcpTextWidth - 1));
  StoreLe16(out.data() + at + kDhcpTextWidth, value);
  out[at + kDhcpTextWidth + 2] = flag;
  return out;
}

Result<std::optional<DhcpReply>> DecodeDhcpReply(std::span<const uint8_t> block, size_t* consumed) {
  std::optional<DhcpReply> none;
  // Fewer than 4 bytes cannot show both mark and type, so the decoder waits for more.
  if (block.size() < 4) return none;
  if (block[0] != 0xFF || block[1] != 0x00 || block[2] != kDhcpMark) {
    return MakeError(EPROTO, "a DHCP reply does not start with FF 00 DC");
  }
  DhcpReply reply;
  uint8_t type = block[3];
  // The status reply is handled before the type range and the 32-bit length because its layout
  // differs; its 16-bit length field is never read.
  if (type == static_cast<uint8_t>(DhcpReplyType::kStatus)) {
    if (block.size() < kDhcpStatusReplySize) return none;
    reply.type = DhcpReplyType::kStatus;
    reply.statusA = LoadLe32(block.data() + 6);
    reply.statusB = LoadLe32(block.data() + 10);
    *consumed = kDhcpStatusReplySize;
    return std::optional<DhcpReply>(std::move(reply));
  }
  // Types 1 to 5 are known, and 4 returned above, so this admits 1, 2, 3 and 5.
  if (type < 1 || type > 5) return MakeError(EPROTO, "a DHCP reply of unknown type " + std::to_string(type));
  if (block.size() < kDhcpHeaderSize) return none;
  uint32_t length = LoadLe32(block.data() + 4);
  // A length beyond the service's output buffer cannot be a real reply, so it fails at once
  // instead of waiting for bytes that never come.
  if (length > kDhcpMaxPayload) {
    return MakeError(EPROTO, "a DHCP reply announces " + std::to_string(length) + " bytes");
  }
  reply.type = static_cast<DhcpReplyType>(type);
  if (reply.type == DhcpReplyType::kText) {
    // A text notice must be exactly 255 bytes; a lease reply may be any multiple of 80, including
    // 0.
    if (length != kDhcpTextSize) return MakeError(EPROTO, "a DHCP text notice is not 255 bytes");
  } else if (length % kLeaseRecordSize != 0) {
    return MakeError(EPROTO, "a DHCP lease reply of " + std::to_string(length) + " bytes is not whole records");
  }
  // This comes after the length checks, so a bad header fails at once even when its payload has
  // not arrived.
  if (block.size() < kDhcpHeaderSize + length) return none;
  auto payload = block.subspan(kDhcpHeaderSize, length);
  if (reply.type == DhcpReplyType::kText) {
    reply.text = LoadText(payload.data(), kDhcpTextWidth);
    reply.textValue = LoadLe16(payload.data() + kDhcpTextWidth);
    reply.textFlag = payload[kDhcpTextWidth + 2];
  } else {
    for (size_t at = 0; at < length; at += kLeaseRecordSize) {
      // Each subspan is exactly 80 bytes, so DecodeLeaseRecord always yields a value here.
      reply.leases.push_back(*DecodeLeaseRecord(payload.subspan(at, kLeaseRecordSize)));
    }
  }
  *consumed = kDhcpHeaderSize + length;
  return std::optional<DhcpReply>(std::move(reply));
}

}  // namespace zr::console
