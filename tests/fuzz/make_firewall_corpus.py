#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_firewall into corpus/firewall.

First byte: 0x80 a rule file whose digest the target fills in (0x00 as it
stands), 0x01 console arrivals (length byte, bytes), 0x02 a rule hit
(prefix length, prefix, IPv4 packet).
"""
import hashlib
import os
import struct
import sys

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "firewall")
os.makedirs(out, exist_ok=True)


def rule(kind, side, rid, action, schedule=b"", ports=(0, 65535, 0, 65535), flags=63, name=b"r"):
    r = bytearray(3436)
    r[1] = 1
    r[2] = kind
    struct.pack_into("<I", r, 8, side)
    r[12:12 + len(schedule)] = schedule
    struct.pack_into("<IB", r, 2116, rid, action)
    struct.pack_into("<IIII", r, 2124, 0, 0xFFFFFFFF, 0xC0000200, 0xC00002FF)
    if kind == 2:
        struct.pack_into("<HH", r, 2140, 8, 20)
        r[2144:2144 + len(name)] = name
    else:
        struct.pack_into("<HHHHB", r, 2140, *ports, flags)
        r[2149:2149 + len(name)] = name
    return bytes(r)


def rule_file(rules, base=100):
    head = bytearray(60)
    head[0:8] = b"tvfilter"
    struct.pack_into("<II", head, 8, 1, base)
    data = bytearray(head + b"".join(rules))
    digest = hashlib.md5(bytes(data[:24]) + bytes(33) + bytes(data[57:])).hexdigest().encode()
    data[24:56] = digest
    return bytes(data)


def write(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


rules = [rule(0, 1, 1, 0, ports=(0, 65535, 23, 23)), rule(1, 0, 2, 1, b"office", (53, 53, 0, 65535), 0),
         rule(2, 1, 3, 1), rule(3, 1, 4, 1)]
write("rules_good", b"\x00" + rule_file(rules))
write("rules_fill_digest", b"\x80" + rule_file(rules)[:60] + rules[0] + rules[2])
write("rules_header_only", b"\x00" + rule_file([]))
write("channel_split", b"\x01" + b"\x03\xff\x00\x04" + b"\x03\x01\x00\x00" + b"\x0c" + b"\xff\x00\x04\x02\x00\x00" * 2)
write("channel_other_type", b"\x01" + b"\x06\xff\x00\x05\x01\x00\x00" + b"\x01\x00")
packet = bytes([0x45, 0, 0, 40, 0, 0, 0x40, 0, 64, 6, 0, 0, 192, 0, 2, 10, 198, 51, 100, 1]) + struct.pack("!HH", 40000, 23)
write("hit_tcp", b"\x02" + bytes([10]) + b"zrfw 0 1 0" + packet)
icmp = bytes([0x45, 0, 0, 28, 0, 0, 0, 0, 64, 1, 0, 0, 192, 0, 2, 10, 192, 0, 2, 1, 8, 0])
write("hit_icmp", b"\x02" + bytes([10]) + b"zrfw 2 3 1" + icmp)
