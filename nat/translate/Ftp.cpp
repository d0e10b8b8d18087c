#include "nat/translate/Ftp.h"

#include <cstdio>
#include <cstring>

#include "base/Bytes.h"
#include "nat/translate/Checksum.h"
#include "nat/translate/NatTranslator.h"
#include "nat/translate/TranslateStrings.h"
#include "platform/clock/Clock.h"
#include "runtime/Logging.h"

namespace zr::nat {

bool ParsePortCommand(const uint8_t* text, size_t length, PortCommand& command) {
  static constexpr char kVerb[] = "PORT ";
  if (length < sizeof kVerb - 1 || std::memcmp(text, kVerb, sizeof kVerb - 1) != 0) return false;
  size_t i = sizeof kVerb - 1;
  uint32_t fields[6];
  for (int f = 0; f < 6; ++f) {
    uint32_t value = 0;
    size_t digits = 0;
    while (i < length && text[i] >= '0' && text[i] <= '9') {
      if (++digits > 3) return false;
      value = value * 10 + static_cast<uint32_t>(text[i] - '0');
      ++i;
    }
    if (digits == 0) return false;
    fields[f] = value % 256;
    if (f < 5) {
      if (i >= length || text[i] != ',') return false;
      ++i;
    }
  }
  if (i + 1 >= length || text[i] != '\r' || text[i + 1] != '\n') return false;
  command.address = (fields[0] << 24) | (fields[1] << 16) | (fields[2] << 8) | fields[3];
  command.port = static_cast<uint16_t>(fields[4] * 256 + fields[5]);
  command.lineLength = i + 2;
  return true;
}

std::string FormatPortCommand(uint32_t address, uint16_t port) {
  char text[64];
  std::snprintf(text, sizeof text, "PORT %u,%u,%u,%u,%u,%u\r\n", address >> 24, (address >> 16) & 0xFF,
                (address >> 8) & 0xFF, address & 0xFF, port / 256u, port % 256u);
  return text;
}

int NatTranslator::FtpInspectOutbound(Packet& p, uint32_t controlIndex, int controlLine, uint32_t originalSeq,
                                      uint32_t now) {
  const LineSettings& settings = driver_.Settings();
  if (p.info.dstPort != settings.ftpListen || p.view.totalLength <= 45) return kSent;
  uint8_t* payload = p.view.transport + p.view.transportHeaderLength;
  const size_t payloadLength = p.view.transportLength - p.view.transportHeaderLength;
  if (payloadLength < 4 || std::memcmp(payload, "PORT", 4) != 0) return kSent;
  PortCommand command;
  // A command that does not parse is the server's to refuse.
  if (!ParsePortCommand(payload, payloadLength, command)) return kSent;
  // The data connection may only come back to the client that asked for
  // it: a command naming another host opens nothing.
  if (command.address != p.info.srcIp) return kSent;

  SessionTable& table = sessions_.Tcp();
  NatSession& control = table.At(controlIndex);
  const uint32_t tcpTime = timeouts_.tcp.load(std::memory_order_relaxed);
  // An outbound packet revives an expired control session anyway; doing it
  // before the allocation keeps the scan from reclaiming it under us.
  if (TickBefore(control.expiry, now)) control.expiry = now + tcpTime;

  const SessionLookup found = table.LookupSession(command.address, command.port);
  uint32_t dataIndex = found.index;
  if (!found.found) {
    const SlotAllocation slot = sessions_.AllocateSessionSlot(kProtoTcp, controlLine, now);
    if (slot.index == SLOTS_EXHAUSTED) {
      ZR_LOG(2, TranslateText(kStrSessionTableFull), "Tcp");
      return kDropped;
    }
    if (slot.index < 0) return kDropped;
    dataIndex = static_cast<uint32_t>(slot.index);
    if (!table.LinkSessionKey(found.bucket, command.address, command.port, dataIndex)) {
      table.AbandonSlot(dataIndex);
      return kNoKeyNode;
    }
    SessionStart start;
    start.remoteIp = p.info.dstIp;
    start.remotePort = static_cast<uint16_t>(settings.ftpConnect);
    start.lanIp = command.address;
    start.lanPort = command.port;
    start.lanAdapter = p.record.Adapter();
    std::memcpy(start.lanMac.data(), p.record.EthSrc(), 6);
    start.expiry = now + tcpTime;
    start.ipTotalLength = static_cast<uint32_t>(p.view.totalLength);
    StartSession(table.At(dataIndex), start, schedule_);
  }

  const std::string text = FormatPortCommand(LineAddress(table.SessionLine(dataIndex)), table.TranslatedValue(dataIndex));
  const auto growth = static_cast<int32_t>(text.size()) - static_cast<int32_t>(command.lineLength);
  const size_t total = p.view.totalLength + static_cast<size_t>(static_cast<ptrdiff_t>(growth));
  // What follows the command in the segment moves with it; a segment that
  // would no longer fit its slot cannot be rewritten and is dropped (the
  // client sends it again).
  if (total > 65535 || kRecordIp + total > p.record.Capacity()) return kDropped;
  std::memmove(payload + text.size(), payload + command.lineLength, payloadLength - command.lineLength);
  std::memcpy(payload, text.data(), text.size());
  p.view.SetTotalLength(total);
  p.record.SetFrameLength(static_cast<uint32_t>(total + kEthHeaderSize));
  RecomputeChecksums(p.view.ip, total);

  // The stream changed length at this segment: later segments move by the
  // new total, this one and earlier ones keep what they had. A command sent
  // again (same sequence number) changes nothing more.
  if (growth != 0 && (control.seqDelta == control.seqDeltaBefore || SeqAfter(originalSeq, control.seqCorrectionPos))) {
    control.seqCorrectionPos = originalSeq;
    control.seqDeltaBefore = control.seqDelta;
    control.seqDelta += growth;
  }
  return kSent;
}

}  // namespace zr::nat
