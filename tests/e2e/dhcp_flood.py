#!/usr/bin/python3
"""Bad input for LanDhcp's socket, sent from a LAN namespace: the bulk
through a broadcast UDP socket (the kernel fragments what exceeds the MTU),
the crafted cases as whole frames with scapy.

  dhcp_flood.py lengths IFACE     datagrams of every length 0..8192 to port 67
  dhcp_flood.py crafted IFACE     malformed options; prints the replies seen
  dhcp_flood.py flood IFACE N     N DISCOVERs from random MACs, paced
  dhcp_flood.py lazy PORT SECONDS a console that sends requests and never reads

Every loop is bounded in count and time.
"""
import os
import random
import socket
import struct
import sys
import time

from scapy.all import BOOTP, DHCP, IP, UDP, AsyncSniffer, Ether, Raw, conf, fragment

BROADCAST = "ff:ff:ff:ff:ff:ff"
COOKIE = b"\x63\x82\x53\x63"


def frame(src_mac, payload):
    pkt = Ether(src=src_mac, dst=BROADCAST) / IP(src="0.0.0.0", dst="255.255.255.255") / \
        UDP(sport=68, dport=67) / Raw(payload)
    return fragment(pkt, fragsize=1400) if len(payload) > 1400 else [pkt]


def bootp_head(mac, xid):
    head = bytearray(236)
    head[0], head[1], head[2] = 1, 1, 6
    head[4:8] = struct.pack("!I", xid)
    head[28:34] = mac
    return head


def random_mac(rng):
    return bytes([0x02] + [rng.randrange(256) for _ in range(5)])


def broadcast_socket(iface):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, iface.encode())
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    s.bind(("0.0.0.0", 68))
    return s


def lengths(iface):
    rng = random.Random(1)
    sock = broadcast_socket(iface)
    start = time.time()
    for n in range(0, 8193):
        mac = random_mac(rng)
        if n % 2 and n >= 240:
            # A DISCOVER's head and cookie, then random bytes as options.
            data = bytes(bootp_head(mac, n)) + COOKIE + bytes([53, 1, 1])
            data += rng.randbytes(max(0, n - len(data)))
            data = data[:n]
        else:
            data = rng.randbytes(n)
        sock.sendto(data, ("255.255.255.255", 67))
        if n % 64 == 0:
            time.sleep(0.01)  # let the server keep up rather than lose them all in its socket buffer
        if time.time() - start > 120:
            sys.exit("lengths: out of time at %d" % n)
    sock.close()
    print("sent 8193 datagrams")


def crafted(iface):
    rng = random.Random(2)
    cases = {
        # name: options after the fixed part
        "length past the end": COOKIE + bytes([53, 1, 1, 12, 200]) + b"abc",
        "host name of 255": COOKIE + bytes([53, 1, 1, 12, 255]) + b"h" * 255 + bytes([255]),
        "no cookie": bytes([53, 1, 1, 255]),
        "no end option": COOKIE + bytes([53, 1, 1, 61, 7, 1]) + b"\x02\x00\x00\x00\xbb\x05",
        "length byte missing": COOKIE + bytes([53, 1, 1, 50]),
    }
    sniffer = AsyncSniffer(iface=iface, filter="udp and dst port 68", store=True)
    sniffer.start()
    time.sleep(0.5)
    sock = conf.L2socket(iface=iface)
    macs = {}
    for i, (name, options) in enumerate(cases.items()):
        mac = bytes([0x02, 0, 0, 0, 0xbb, i + 1])
        macs[mac] = name
        data = bytes(bootp_head(mac, 0x5000 + i)) + options
        data += bytes(max(0, 300 - len(data)))
        for f in frame("02:00:00:00:aa:02", data):
            sock.send(f)
        time.sleep(0.6)  # past the ARP probe of the address offered
    time.sleep(1.5)
    sock.close()
    seen = sniffer.stop()
    for p in seen:
        if BOOTP in p:
            mac = bytes(p[BOOTP].chaddr[:6])
            if mac in macs:
                kinds = [o[1] for o in p[DHCP].options if isinstance(o, tuple) and o[0] == "message-type"]
                print("%s: %s %s" % (macs[mac], "offer" if kinds == [2] else kinds, p[BOOTP].yiaddr))


def flood(iface, count):
    rng = random.Random(3)
    sock = broadcast_socket(iface)
    start = time.time()
    for n in range(count):
        mac = random_mac(rng)
        data = bytes(bootp_head(mac, 0x7000 + n)) + COOKIE + bytes([53, 1, 1, 255])
        data += bytes(300 - len(data))
        sock.sendto(data, ("255.255.255.255", 67))
        time.sleep(0.001)
        if time.time() - start > 60:
            break
    sock.close()
    print("sent %d DISCOVERs" % (n + 1))


def lazy(port, seconds):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.settimeout(0.2)
    end = time.time() + seconds
    sent = 0
    closed = False
    while time.time() < end:
        try:
            s.send(b"\xff\x00\xdc\x01\x00")
            sent += 1
        except (BrokenPipeError, ConnectionResetError):
            closed = True
            break
        except socket.timeout:
            pass
        time.sleep(0.002)
    print("requests %d, closed by the service: %s" % (sent, "yes" if closed else "no"))


if __name__ == "__main__":
    what = sys.argv[1]
    if what == "lengths":
        lengths(sys.argv[2])
    elif what == "crafted":
        crafted(sys.argv[2])
    elif what == "flood":
        flood(sys.argv[2], int(sys.argv[3]))
    elif what == "lazy":
        lazy(int(sys.argv[2]), float(sys.argv[3]))
    else:
        sys.exit(__doc__)
