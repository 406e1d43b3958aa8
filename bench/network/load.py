#!/usr/bin/env python3
"""Holds a TCP table of a given size spread over many processes, for the
network refresh bench. Run inside the bench's own network namespace:

    load.py CONNS PROCS

opens CONNS/2 loopback connections to a listener of its own (CONNS sockets,
both ends), forks PROCS children that each keep an equal share of them,
prints "ready" and sleeps until killed (its children with it)."""
import os
import signal
import socket
import sys

conns, procs = int(sys.argv[1]), int(sys.argv[2])
lst = socket.socket()
lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
lst.bind(("127.0.0.1", 0))
lst.listen(4096)
port = lst.getsockname()[1]
socks = []
for _ in range(conns // 2):
    c = socket.create_connection(("127.0.0.1", port))
    s, _ = lst.accept()
    socks += [c, s]
share = (len(socks) + procs - 1) // procs
kids = []
for i in range(procs):
    pid = os.fork()
    if pid == 0:
        mine = {s.fileno() for s in socks[i * share:(i + 1) * share]}
        for s in socks:
            if s.fileno() not in mine:
                s.close()
        lst.close()
        signal.pause()
        os._exit(0)
    kids.append(pid)
for s in socks:
    s.close()
print("ready", flush=True)


def end(*_):
    for k in kids:
        try:
            os.kill(k, signal.SIGKILL)
        except ProcessLookupError:
            pass
    os._exit(0)


signal.signal(signal.SIGTERM, end)
signal.signal(signal.SIGINT, end)
while True:
    signal.pause()
