#!/usr/bin/env python3
"""A minimal console of the NAT engine's control channel, for the namespace
tests: connects to 127.0.0.1:PORT, sends the blocks given as hex on the
command line (each after the first frame arrived), and prints every status
frame as "running" or "stopped <text>" until COUNT frames or SECONDS pass."""
import socket
import struct
import sys
import time


def main():
    port, count, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    blocks = [bytes.fromhex(b) for b in sys.argv[4:]]
    deadline = time.monotonic() + seconds
    s = None
    while s is None:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=1)
        except OSError:
            if time.monotonic() > deadline:
                print("no connection", flush=True)
                return 1
            time.sleep(0.1)
    data = b""
    frames = 0
    while frames < count and time.monotonic() < deadline:
        s.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            chunk = s.recv(4096)
        except socket.timeout:
            break
        if not chunk:
            print("closed", flush=True)
            break
        data += chunk
        while len(data) >= 6:
            mark, ftype, code, length = struct.unpack("<HBBH", data[:6])
            if len(data) < 6 + length:
                break
            body, data = data[6:6 + length], data[6 + length:]
            if mark != 0x00FF or ftype != 5:
                print("frame %04x %d %d %d" % (mark, ftype, code, length), flush=True)
            elif code == 2:
                print("running", flush=True)
            else:
                print("stopped " + body.split(b"\0")[0].decode("utf-8", "replace").strip(), flush=True)
            frames += 1
            if blocks:
                s.sendall(blocks.pop(0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
