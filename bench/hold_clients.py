#!/usr/bin/python3
"""Clients that hold a server's connections, for bench/http_hold_bench.sh.

  hold_clients.py idle N PORT    N keep-alive connections, each answered once,
                                 then idle; spread over loopback addresses
                                 127.0.0.2 and on, at most 1000 from each
  hold_clients.py slow N PORT    N connections sending a request head one byte
                                 every 2 seconds; one the server closes is
                                 opened again, as an attacker would

Prints "ready" once every connection is open (and, for idle ones, answered),
then holds them until killed.
"""
import resource
import socket
import sys
import time

kind, n, port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

def connect(i):
    s = socket.socket()
    s.bind((f"127.0.0.{2 + i // 1000}", 0))
    s.connect(("127.0.0.1", port))
    return s


socks = []
for i in range(n):
    s = connect(i)
    socks.append(s)
    if kind == "idle":
        s.sendall(b"GET /version HTTP/1.1\r\nHost: b\r\n\r\n")
if kind == "idle":
    for s in socks:
        got = b""
        while b"protocol" not in got:
            chunk = s.recv(4096)
            if not chunk:
                sys.exit(f"connection closed: {got[:100]!r}")
            got += chunk
print("ready", flush=True)
head = b"GET /demo.dds HTTP/1.1\r\nHost: slow\r\nX-Slow: " + b"a" * 4000 + b"\r\n\r\n"
k = 0
while True:
    time.sleep(2)
    if kind == "slow":
        for i, s in enumerate(socks):
            try:
                s.send(head[k % len(head):k % len(head) + 1])
            except OSError:
                s.close()
                try:
                    socks[i] = connect(i)
                except OSError:
                    pass
        k += 1
