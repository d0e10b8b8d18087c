#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets over the console's files, the
registry and ini readers, the control channels, the log frame and DHCP
datagrams into corpus/<target>. Each target's source says how its inputs
are laid out.

    make_service_corpora.py [ZRCTL]

ZRCTL (a built zrctl) is needed for the console_files seeds only: it writes
the sample configuration's console directory, with names in GBK and bytes
that are no character, and every file becomes a seed behind its kind byte.
"""
import json
import os
import re
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# The order of zrctl's FileKinds() (tools/zrctl/ConsoleDir.cpp): the first
# byte of a console_files input picks the kind by it.
KINDS = ["ZRCtrl.ini", "DHCP.ini", "QosBWAD.ini", "NaptRuleFile.rul", "FwAccessService.Dat",
         "FwUserDefine.Dat", "FwTimer.Dat", "FwHttpPort.Dat", "FwURL.Dat", "FWIPMACFile.rul",
         "FWIPMACTABLE.INI", "FWFilterFile1.rul", "FWFilterFile2.rul", "FWFilterFile3.rul",
         "FWFilterFile4.rul", "GQosRule.rul", "GQosRuleRecv.rul", "DhcpHold.DAT", "DhcpIP.DAT"]


def console_files(zrctl):
    text = open(os.path.join(ROOT, "config", "sample.json"), encoding="utf-8").read()
    config = json.loads(re.sub(r"^\s*//.*$", "", text, flags=re.M))
    config.pop("dialer", None)
    config["userGroups"][0]["description"] = "员工 \\xff"
    config["schedules"][0]["description"] = "办公时间"
    config["urlLists"][0]["name"] = "浪费时间"
    config["userGroups"][0]["urlRules"][0]["list"] = "浪费时间"
    config["portMappings"][0]["description"] = "网页 \\x5cx41"
    config["qos"]["receiveRules"] = [{"name": "下载", "level": 4, "protocol": "tcp"}]
    config["firewall"]["levels"][0]["rules"][0]["name"] = "局域网"
    config["dhcp"]["reservations"].append({"name": "扫描仪", "address": "192.0.2.121", "hostName": "scanner"})
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "config.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(config, f, ensure_ascii=False)
        env = dict(os.environ, ZR_REGISTRY=os.path.join(tmp, "registry.reg"))
        subprocess.run([zrctl, "apply", path, "--dir", os.path.join(tmp, "console")], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        with open(os.path.join(tmp, "console", "FWIPMACTABLE.INI"), "wb") as f:
            f.write(b"2024/01/02 03:04:05\r\n192.0.2.10\t02-00-00-00-00-0a\r\n")
        for i, name in enumerate(KINDS):
            data = open(os.path.join(tmp, "console", name), "rb").read()
            write("console_files", name, bytes([i]) + data)


def zrctl_config():
    text = open(os.path.join(ROOT, "config", "sample.json"), encoding="utf-8").read()
    write("zrctl_config", "sample", text.encode())
    config = json.loads(re.sub(r"^\s*//.*$", "", text, flags=re.M))
    config["userGroups"][0]["name"] = "员工 \\xff"
    config["urlLists"][0]["name"] = "浪费时间"
    config["userGroups"][0]["urlRules"][0]["list"] = "浪费时间"
    config["wan"][1]["interface"] = "wän2"
    config["portMappings"][0]["line"] = "wan1"
    config["dialer"] = {"autoDial": True, "entries": [{"name": "isp1", "user": "alice", "password": "pw \\xff"},
                                                      {"name": "isp2", "userEnciphered": "00112233445566ff"}]}
    write("zrctl_config", "texts", json.dumps(config, ensure_ascii=False).encode())
    write("zrctl_config", "small", b'{"lan": {"interface": "lan0", "address": "192.0.2.1", "mask": "255.255.255.0",'
          b' "mac": "02:00:00:00:01:01"}, /* one line */ "wan": [{"interface": "wan1", "dialUp": true}]}')


def console_text():
    for name, coding, data in [("gbk", 0, "办公室 staff".encode("gbk")), ("utf8", 1, "wän2 中".encode()),
                               ("stray", 0, b"\xff\xb0\xa1\\x41\x80\xb0-"), ("escapes", 1, b"a\\xff\\x5Cx41\\X4"),
                               ("euro", 0, b"\x80\x81\x40\xfe\xfe")]:
        write("console_text", name, bytes([coding]) + data)


def registry():
    write("registry", "every_form", (
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "; the console's path\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex\\FIREWALL\\FIREWALLCTRL]\r\n"
        "\"inipath\"=\"/etc/zr/console/ZRCtrl.ini\"\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex\\FIREWALL\\NAT]\r\n"
        "\"TcpTime\"=dword:0001d4c0\r\n"
        "@=\"default \\\"q\\\" \\\\\"\r\n"
        "\"Path\"=hex(2):25,00,61,00,00,00\r\n"
        "\"Sources\"=hex(7):61,00,00,00,62,00,00,00,\\\r\n  00,00\r\n"
        "\"Blob\"=hex:00,ff\r\n"
        "\"Wide\"=hex(b):01\r\n"
        "\"Gone\"=-\r\n\r\n"
        "[-HKEY_LOCAL_MACHINE\\Software\\Old]\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Tarvex\\LineAutoDial\\isp1]\r\n"
        "\"user\"=\"0011223344556677\"\r\n").encode())
    write("registry", "empty", b"   \n")


def ini():
    write("ini", "console", (
        "; written by hand\r\n[ServicePort]\r\nNatport=963\r\nLogsUDPPort = 1965 \r\nFwport=-1\r\n"
        "[CtrSysinfo]\r\nLanIP=3221225985\r\nLanIPmask=4294967040\r\nnote line\r\n=x\r\n"
        "[ServicePort]\r\nNatport=1\r\n[CtrIfVisual]\r\nCount=2\r\nTemp1=gif\r\nTemp2=jpg\r\n"
        "[PARAMETERS]\nEnableVpnQosService=TRUE\n[]\n[x\n").encode() + b"[DHCP]\nIPPoolName=\xb0\xec\x00tail\n")


def log_frame():
    def frame(module, level, text, ms=1700000000123):
        return struct.pack("<IBBBBIIQ", 0x474C525A, 1, module, level, 0, 4242, 4, ms) + text
    write("log_frame", "nat", frame(4, 0, "线路 1 已连接".encode()))
    write("log_frame", "controls", frame(3, 2, b"a\r\nb\x1b[2J\xc2\x9b\x7f\\x\xff"))
    write("log_frame", "bad_time", frame(9, 7, b"x", ms=0xFFFFFFFFFFFFFFFF))
    write("log_frame", "cut", frame(4, 1, "长".encode()[:2]))


def dhcp_message():
    def options(*items):
        out = b""
        for code, value in items:
            out += bytes([code, len(value)]) + value
        return out + b"\xff"

    def rec(control, data):
        return bytes([control]) + struct.pack("<H", len(data)) + data

    ip = lambda s: bytes(int(x) for x in s.split("."))
    discover = options((53, b"\x01"), (12, b"laptop"))
    request = options((53, b"\x03"), (50, ip("192.0.2.100")), (54, ip("192.0.2.1")))
    write("dhcp_message", "dora", rec(0x40, b"\x01" + discover) + rec(0x40, b"\x01" + request) +
          rec(0x80 | 25, b"") + rec(0x40, b"\x01" + options((53, b"\x07"))))
    write("dhcp_message", "holds", rec(0x40, b"\x07" + options((53, b"\x01"))) +
          rec(0x40, b"\x09" + options((53, b"\x01"), (12, b"scanner"))))
    write("dhcp_message", "in_use", rec(0x20 | 0, b"") + rec(0x40, b"\x02" + discover) +
          rec(0x40, b"\x02" + options((53, b"\x04"), (50, ip("192.0.2.101")))))
    write("dhcp_message", "renew", rec(0x40, b"\x03" + options((53, b"\x03"), (50, ip("192.0.2.130")))))
    raw = bytearray(300)
    raw[0], raw[1], raw[2] = 1, 1, 6
    raw[236:240] = b"\x63\x82\x53\x63"
    raw[240:] = bytes(options((53, b"\x01"), (12, b"x" * 200)))[:60]
    write("dhcp_message", "raw", rec(0, bytes(raw)))


def dhcp_control():
    def rec(op, data):
        return bytes([op, len(data)]) + data
    lease = struct.pack("<I", 0xC0000270) + b"\x02\x00\x5e\x00\x53\x10" + b"pc".ljust(64, b"\0") + b"\0\0" + \
        struct.pack("<I", 5000)
    write("dhcp_control", "requests", rec(0, b"\xff\x00\xdc\x01\x00\x00\x00\x00") + rec(0, b"\xff\x00\xdc\x05") +
          rec(3, b"\xff\x00\xdc\x01\x00") + rec(0, b"\xff\x00\xdc\x02\x00\x00\x00\x00"))
    write("dhcp_control", "notices", rec(1, lease) + rec(0, b"\xff\x00\xdc\x03\x00\x00\x00\x00") + rec(2, lease))
    write("dhcp_control", "hang_up", rec(0, b"\xfe\x00\xdc\x01\x00"))


def nat_control():
    def block(data):
        return bytes([len(data)]) + data
    write("nat_control", "commands", b"".join(block(bytes([0xff, 0x00, 0x05, c, 0, 0])) for c in range(1, 9)))
    write("nat_control", "letters", b"".join(block(bytes([c])) for c in b"?thacqmo"))
    write("nat_control", "reset", block(b"~") + block(b"\xff\x00\x05\x01\x00\x00"))
    write("nat_control", "status_frame", block(b"\xff\x00\x05\x03\x50\x00" + b"error".ljust(80, b"\0")))


def main():
    zrctl_config()
    console_text()
    registry()
    ini()
    log_frame()
    dhcp_message()
    dhcp_control()
    nat_control()
    if len(sys.argv) > 1:
        console_files(sys.argv[1])


if __name__ == "__main__":
    main()
