#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_policy into corpus/policy.

An input is a target byte (0 FwAccessService.Dat, 1 FwUserDefine.Dat,
2 FwHttpPort.Dat, 3 FwURL.Dat, 4 and up a TCP payload to port 80) and the
target's data.
"""
import os
import struct
import sys

SIG = 0x26581949
SIG2 = 0x26581950


def text(s, width):
    b = s.encode()
    return b + b"\0" * (width - len(b))


def service_file():
    out = struct.pack("<II", SIG, 2)
    for name, services in (("mail", [(0, 0xFFFFFFFF, 25, 25, 1, "smtp")]),
                           ("dns", [(0xC6336435, 0xC6336436, 53, 53, 2, "dns"), (0, 0xFFFFFFFF, 853, 853, 1, "dot")])):
        out += text(name, 32) + text("", 200) + struct.pack("<I", len(services))
        for a, b, p, q, proto, sname in services:
            out += struct.pack("<IIIIB", a, b, p, q, proto) + text(sname, 200)
    return out


def group(name, ranges, url_rules, service_rules, enabled=1):
    out = text(name, 32) + text("", 200) + bytes([enabled, 1, 1]) + struct.pack("<I", len(ranges))
    for a, b in ranges:
        out += struct.pack("<II", a, b)
    out += struct.pack("<I", len(url_rules))
    for lst, sched, allow in url_rules:
        out += text(lst, 32) + text(sched, 32) + text("", 200) + bytes([allow])
    out += struct.pack("<I", len(service_rules))
    for sset, allow, sched in service_rules:
        out += text(sset, 32) + bytes([allow]) + text(sched, 32) + text("", 200)
    return out


def groups():
    return (group("A", [(0xC000020A, 0xC000020A), (0xC0000214, 0xC000021E)], [("blocked", "always", 0)],
                  [("mail", 0, "always")]) +
            group("off", [], [], [], enabled=0) + group("everyone", [], [], []))


def user_file_v2():
    return struct.pack("<IIBBBBI", SIG2, 3, 1, 1, 1, 0, 7) + groups()


def user_file_v1():
    return struct.pack("<IIBBBB", SIG, 3, 1, 0, 0, 0) + groups()


def web_port_file():
    out = struct.pack("<II", SIG, 2)
    for name, port, enabled in (("http", 80, 1), ("alt", 8080, 2)):
        out += text(name, 32) + text("", 200) + struct.pack("<IB", port, enabled) + b"\0" * 3
    return out


def url_file():
    out = struct.pack("<II", SIG, 2)
    for name, patterns in (("blocked", ["blocked.test", "a.b/c"]), ("wild", ["*.wild.test", ""])):
        out += text(name, 32) + text("", 200) + struct.pack("<I", len(patterns))
        for p in patterns:
            out += p.encode() + b"\0"
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = os.path.join(here, "corpus", "policy")
    os.makedirs(out_dir, exist_ok=True)
    seeds = {
        "service_sets": b"\0" + service_file(),
        "user_groups_v2": b"\1" + user_file_v2(),
        "user_groups_v1": b"\1" + user_file_v1(),
        "web_ports": b"\2" + web_port_file(),
        "url_lists": b"\3" + url_file(),
        "get_host": b"\4" + b"GET /Index.HTML HTTP/1.1\r\nHOST: Blocked.Test\r\nAccept: */*\r\n\r\n",
        "get_wild": b"\5" + b"get / http/1.1\r\nUser-Agent: x\r\nhost: x.wild.test\r\n\r\n",
        "get_path": b"\4" + b"GET HTTP://WEB.A.B/X HTTP/1.1\r\n\r\n",
    }
    for name, data in seeds.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
