#!/usr/bin/env python3
# A console on the NAT's console port that prints one line per status frame
# the engine sends it: "running" or "stopped".
# usage: nat_status_watch.py PORT
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
data = b""
while True:
    chunk = s.recv(4096)
    if not chunk:
        break
    data += chunk
    while len(data) >= 6:
        if data[:4] == b"\xff\x00\x05\x02":
            print("running", flush=True); data = data[6:]
        elif data[:4] == b"\xff\x00\x05\x03":
            if len(data) < 6 + 80: break
            print("stopped", flush=True); data = data[6 + 80:]
        else:
            data = data[1:]
