/*
 * Answers one-letter console commands with lines of text sent to one socket index. The pool,
 * counter and line letters read the driver and pool directly. The session letters hand a
 * DiagnosticLine callback to the session-diagnostics writers, which send each line of text through
 * SendText.
 */
#include "nat/core/NatDiagnostics.h"

#include "nat/core/DriverLink.h"
#include "nat/core/PacketPool.h"
#include "nat/core/SocketServer.h"
#include "nat/translate/SessionDiagnostics.h"

namespace zr::nat {

namespace {

constexpr const char* kHelp[] = {
    "===========命令解释==============",
    "t : Tcp Session的占用情况",
    "h : Tcp 哈希表的节点分布情况",
    "a :  read thread 包缓存的利用状态",
    "c : 接收字节数和发送字节数",
    "q : 显示连接",
    "m : 显示每条线路上的具体信息",
    "o : tcp udp icmp session 占用统计",
    "===========end===================",
};

}  // namespace

NatDiagnostics::NatDiagnostics(DriverLink& driver, std::function<PacketPool*()> pool, const SessionTables* sessions)
    : driver_(driver), pool_(std::move(pool)), sessions_(sessions) {}

void NatDiagnostics::Answer(char letter, SocketServer& server, unsigned index) {
  // Text goes through "%s", so a '%' in it is never read as a format.
  const DiagnosticLine line = [&](const std::string& text) { server.SendText(index, "%s", text.c_str()); };
  switch (letter) {
    case '?':
      for (const char* text : kHelp) server.SendText(index, "%s", text);
      break;

    case 'a': {
      // The header goes out even with no pool, which then leaves only the total shown.
      server.SendText(index, "包缓存的利用状态: 总数 %d, 以下序号已占用:", kPoolSlots);
      // An empty pool_ function counts as no pool.
      PacketPool* pool = pool_ ? pool_() : nullptr;
      if (!pool) break;
      // One line per slot that is not free, in slot order.
      for (int i = 0; i < kPoolSlots; ++i)
        if (pool->State(i) != kSlotFree) server.SendText(index, "%d \n", i);
      break;
    }

    case 'c': {
      TrafficCounters& traffic = driver_.Traffic();
      server.SendText(index, "recv %llu send %llu", static_cast<unsigned long long>(traffic.bytesReceived.load()),
                      static_cast<unsigned long long>(traffic.bytesSent.load()));
      // The counters are cleared after they are read, so each 'c' reports the bytes since the
      // previous 'c'.
      traffic.bytesReceived = 0;
      traffic.bytesSent = 0;
      break;
    }

    case 'm': {
      const LineBindings& b = driver_.Bindings();
      server.SendText(index, "\r\n状态: ");
      server.SendText(index, "内网卡MTU: %d  ", b.lanMtu);
      for (int i = 0; i < kMaxLines; ++i) {
        // A line with no adapter gets a single line and no session counts.
        if (b.lineAdapter[i].load() == kNoAdapter) {
          server.SendText(index, "外网卡%d当前无效", i + 1);
          continue;
        }
        server.SendText(index, "外网卡%d:MTU: %d,First DNS: %s  Second DNS: %s", i + 1, b.lineMtu[i],
                        b.lineDns1Text[i].c_str(), b.lineDns2Text[i].c_str());
        int tcp = 0, udp = 0, icmp = 0;
        // Without session tables the counts stay 0 against the per-line capacities.
        if (sessions_) {
          tcp = InUseInLineRange(sessions_->Tcp(), i);
          udp = InUseInLineRange(sessions_->Udp(), i);
          icmp = InUseInLineRange(sessions_->Icmp(), i);
        }
        server.SendText(index, "        TCP占用:%d/%d,UDP占用:%d/%d,Icmp占用:%d/%d", tcp, static_cast<int>(kTcpSessionsPerLine), udp,
                        static_cast<int>(kUdpSessionsPerLine), icmp, static_cast<int>(kIcmpSessionsPerLine));
      }
      break;
    }

    case 't':
      if (sessions_) WriteSessionOccupancy(*sessions_, line);
      break;
    case 'h':
      if (sessions_) WriteTcpHashDistribution(*sessions_, line);
      break;
    case 'q':
      if (sessions_) WriteActiveSessions(*sessions_, line);
      break;
    case 'o':
      if (sessions_) WriteSessionCounts(*sessions_, line);
      break;
    // Unknown letters send nothing back.
    default:
      break;
  }
}

}  // namespace zr::nat
