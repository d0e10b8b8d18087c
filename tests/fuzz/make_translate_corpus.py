#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_translate into corpus/translate.

An input is a run of packets: cell byte (0x08 from a line, 0x04 port
mapping, bit 0 the line), time byte (0x80 advance the clock by the low 7
bits in seconds, 0x40 sweep), frame length (u16 little-endian), frame.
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
    return (~s) & 0xFFFF


def ip(a):
    return bytes(int(x) for x in a.split("."))


def packet(src, dst, proto, transport, frag=0):
    total = 20 + len(transport)
    head = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, 0x1234, frag, 64, proto, 0, ip(src), ip(dst))
    head = head[:10] + struct.pack("!H", csum(head)) + head[12:]
    return head + transport


def pseudo(src, dst, proto, seg):
    return ip(src) + ip(dst) + struct.pack("!BBH", 0, proto, len(seg))


def tcp(src, dst, sport, dport, flags, seq=1000, ack=0, payload=b"", options=b""):
    off = (20 + len(options)) // 4
    seg = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, off << 4, flags, 64240, 0, 0) + options + payload
    c = csum(pseudo(src, dst, 6, seg) + seg)
    return packet(src, dst, 6, seg[:16] + struct.pack("!H", c) + seg[18:])


def udp(src, dst, sport, dport, payload):
    seg = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    c = csum(pseudo(src, dst, 17, seg) + seg)
    return packet(src, dst, 17, seg[:6] + struct.pack("!H", c) + seg[8:])


def icmp(src, dst, ident, kind=8):
    msg = struct.pack("!BBHHH", kind, 0, 0, ident, 1) + b"x" * 32
    return packet(src, dst, 1, msg[:2] + struct.pack("!H", csum(msg)) + msg[4:])


def frame(p):
    return b"\x02\x00\x5e\x10\x00\x01\x02\x00\x5e\x10\x00\x05\x08\x00" + p


def entry(cell, time, p):
    f = frame(p)
    return bytes([cell, time]) + struct.pack("<H", len(f)) + f


HOST, LAN, LINE, SERVER = "192.0.2.5", "192.0.2.1", "203.0.113.133", "198.18.0.80"
MSS = b"\x02\x04\x05\xb4"
SEEDS = {
    "tcp_session": entry(0, 0, tcp(HOST, SERVER, 40000, 80, 0x02, options=MSS))
    + entry(0x08, 0, tcp(SERVER, LINE, 80, 50001, 0x12, ack=1001, options=MSS))
    + entry(0, 0x81, tcp(HOST, SERVER, 40000, 80, 0x11, seq=1001)),
    "dns_relay": entry(0, 0, udp(HOST, LAN, 5353, 53, b"\x12\x34query"))
    + entry(0x08, 0, udp("198.51.100.53", LINE, 53, 50001, b"\x12\x34answer")),
    "ping": entry(0, 0, icmp(HOST, SERVER, 0x1111)) + entry(0x08, 0x40, icmp(SERVER, LINE, 50001, 0)),
    "ftp_port": entry(0, 0, tcp(HOST, SERVER, 3000, 21, 0x02, seq=999))
    + entry(0, 0, tcp(HOST, SERVER, 3000, 21, 0x18, payload=b"PORT 192,0,2,5,4,1\r\n"))
    + entry(0x08, 0, tcp(SERVER, LINE, 21, 50001, 0x10, ack=1030))
    + entry(0x08, 0, tcp(SERVER, LINE, 20, 50002, 0x02)),
    "port_map": entry(0x0C, 0, tcp("198.18.5.5", LINE, 33000, 8081, 0x02))
    + entry(0x04, 0, tcp("192.0.2.80", "198.18.5.5", 81, 33000, 0x12)),
    "big_udp": entry(0x00, 0, udp(HOST, SERVER, 5000, 9999, bytes(range(256)) * 5))
    + entry(0x01, 0, udp(HOST, SERVER, 5000, 9999, b"y" * 1000)),
    "fragments": entry(0, 0, packet(HOST, SERVER, 17, struct.pack("!HHHH", 5000, 9999, 1408, 0) + b"z" * 792,
                                     frag=0x2000))
    + entry(0, 0, packet(HOST, SERVER, 17, b"w" * 600, frag=100)),
}

out = os.path.join(os.path.dirname(os.path.abspath(sys.argv[0])), "corpus", "translate")
os.makedirs(out, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
