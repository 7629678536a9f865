#!/usr/bin/python3
"""Starts N processes that each hold 8 sockets on 127.0.0.1 and sleep.

    /usr/bin/python3 bench/socket_holders.py N

Each holder owns two listening TCP sockets, a connected TCP pair (the client
end and the accepted end) and four bound UDP sockets, so the kernel's tcp and
udp tables grow by 8 rows a holder. A holder is forked from this process,
opens its sockets and then becomes `sleep`, keeping them: a small process
like the bench's other sleepers, so that what the bench adds is the sockets
alone. Prints "ready" once every holder holds its sockets; ends them all
when it gets SIGTERM.
"""
import os
import signal
import socket
import sys

SOCKETS_PER_HOLDER = 8
SLEEP = ["sleep", "100000"]


def hold(wake_w):
    held = []
    for _ in range(2):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        held.append(listener)
    client = socket.create_connection(held[0].getsockname())
    accepted, _ = held[0].accept()
    held += [client, accepted]
    for _ in range(4):
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", 0))
        held.append(udp)
    assert len(held) == SOCKETS_PER_HOLDER
    for s in held:
        s.set_inheritable(True)  # kept across the exec below
    os.write(wake_w, b"x")
    os.execvp(SLEEP[0], SLEEP)


def main():
    count = int(sys.argv[1])
    wake_r, wake_w = os.pipe()  # not inherited by the exec'd sleep
    children = []
    for _ in range(count):
        pid = os.fork()
        if pid == 0:
            try:
                os.close(wake_r)
                hold(wake_w)
            finally:
                os._exit(1)  # never back into the parent's loop
        children.append(pid)
    os.close(wake_w)
    ready = 0
    while ready < count:
        got = os.read(wake_r, count - ready)
        if not got:
            break
        ready += len(got)

    def stop(*_):
        for pid in children:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    if ready < count:
        print("a socket holder failed", file=sys.stderr, flush=True)
        stop()
    print("ready", flush=True)
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
