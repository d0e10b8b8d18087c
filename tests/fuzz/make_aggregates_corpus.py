#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_aggregates into corpus/aggregates.

An input is a run of queue messages: cell byte (bits 0-1 queue: TCP
sessions, TCP port mappings, sessions, port mappings; bits 2-3 interface:
LAN, line 1, line 2, unknown; 0x10 clock, 0x20 sweep, 0x40 the sender
refuses the offload header, 0x80 it has none), flags byte (0x01 checksum
left to the sender, 0x02 aggregate, the rest bytes cut off by the copy
range), length (u16 little-endian), IPv4 packet.
"""
import os
import struct
import sys


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s


def ip(a):
    return bytes(int(x) for x in a.split("."))


def tcp(src, dst, sport, dport, flags, seq, ack, payload=b"", options=b"", partial=False):
    off = (20 + len(options)) // 4
    seg = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, off << 4, flags, 65535, 0, 0) + options + payload
    pseudo = ip(src) + ip(dst) + struct.pack("!BBH", 0, 6, len(seg))
    c = csum(pseudo) if partial else (~csum(pseudo + seg)) & 0xFFFF
    seg = seg[:16] + struct.pack("!H", c) + seg[18:]
    total = 20 + len(seg)
    head = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, 0x4242, 0x4000, 64, 6, 0, ip(src), ip(dst))
    head = head[:10] + struct.pack("!H", (~csum(head)) & 0xFFFF) + head[12:]
    return head + seg


def message(cell, flags, packet):
    return bytes([cell, flags]) + struct.pack("<H", len(packet)) + packet


MSS = b"\x02\x04\x05\xb4"
TS = b"\x01\x01\x08\x0a\x00\x00\x00\x01\x00\x00\x00\x02"
HOST, SERVER, LINE1, LINE2 = "192.0.2.10", "198.18.0.80", "198.51.100.12", "203.0.113.9"


def handshake(line_cell, line_addr, dport=5201):
    syn = message(0, 0, tcp(HOST, SERVER, 40000, dport, 0x02, 999, 0, options=MSS + TS))
    # The first TCP session of either line has the translated port 50000.
    syn_ack = message(line_cell, 0, tcp(SERVER, line_addr, dport, 50000, 0x12, 0, 1000, options=MSS + TS))
    return syn + syn_ack


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "aggregates")
    os.makedirs(out, exist_ok=True)
    data = bytes((i * 13 + 5) & 0xFF for i in range(65000))
    seeds = {
        "partial-aggregate-up": handshake(0x04, LINE1)
        + message(0, 0x03, tcp(HOST, SERVER, 40000, 5201, 0x18, 1000, 1, data[:30000], TS, partial=True)),
        "complete-aggregate-down": handshake(0x04, LINE1)
        + message(0x04, 0x02, tcp(SERVER, LINE1, 5201, 50000, 0x18, 1, 1000, data[:20000], TS)),
        "line2-refused": handshake(0x08, LINE2)
        + message(0x40, 0x03, tcp(HOST, SERVER, 40000, 5201, 0x18, 1000, 1, data[:9000], TS, partial=True)),
        "cut-short": handshake(0x04, LINE1)
        + message(0, 0x03 | (4 << 2), tcp(HOST, SERVER, 40000, 5201, 0x19, 1000, 1, data[:40000], TS, partial=True)[:-4]),
        "ftp-port": message(0, 0, tcp(HOST, SERVER, 40001, 21, 0x02, 5, 0, options=MSS))
        + message(0, 0x03, tcp(HOST, SERVER, 40001, 21, 0x18, 6, 1, b"PORT 192,0,2,10,4,1\r\n" + data[:3000], partial=True)),
    }
    for name, blob in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(blob)
    return 0


if __name__ == "__main__":
    sys.exit(main())
