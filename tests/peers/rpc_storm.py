#!/usr/bin/python3
"""Many TCP callers of an NFS server at once, run in a network namespace:
rpc_storm.py HOST SEED SECONDS DIRECTORY FILE RESULTS.json.

Each of eight threads opens connection after connection from a reserved port until SECONDS have passed. On each
it sends a few pipelined NULL, GETATTR and READDIR calls of the DIRECTORY handle (hex) and reads of up to 64 KiB
of the FILE handle, each record split into fragments of random sizes and written in random pieces. Some connections are abandoned mid-record: cut
short, sometimes after a shutdown of the writing side, and closed, with a reset when the linger time is zero.
The others read every reply and check its transaction id. RESULTS.json gets the counts of calls, replies,
wrong replies and failed connections, with the first few notes."""

import errno
import json
import random
import socket
import struct
import sys
import threading
import time

from rpc_client import call_message, receive_record

NFS = 100003
THREADS = 8


def xdr_opaque(data):
    return struct.pack(">I", len(data)) + data + b"\0" * (-len(data) % 4)


def record(rng, message):
    """The message as a record of fragments, now and then with an empty one among them."""
    wire, at = b"", 0
    while at < len(message):
        step = rng.choice([len(message), rng.randrange(1, len(message) + 1), 4, 1])
        piece = message[at:at + step]
        at += len(piece)
        if rng.random() < 0.05:
            wire += struct.pack(">I", 0)
        wire += struct.pack(">I", (0x80000000 if at == len(message) else 0) | len(piece)) + piece
    return wire


def connect(rng, host):
    """A connection from a reserved port that none of our own earlier connections still holds."""
    for _ in range(100):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.settimeout(20)
        try:
            s.bind(("", rng.randrange(600, 1020)))
            s.connect((host, 2049))
            return s
        except OSError as error:
            s.close()
            if error.errno not in (errno.EADDRINUSE, errno.EADDRNOTAVAIL):
                raise
    raise OSError(errno.EADDRNOTAVAIL, "no reserved port free")


def main():
    host, seed, seconds, output = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[6]
    directory, file = (xdr_opaque(bytes.fromhex(handle)) for handle in sys.argv[4:6])
    arguments = {0: lambda rng: b"", 1: lambda rng: directory,
                 6: lambda rng: file + struct.pack(">QI", rng.randrange(100000), rng.choice([100, 8192, 65536])),
                 16: lambda rng: directory + struct.pack(">QQI", 0, 0, 4096)}
    stats = {"calls": 0, "replies": 0, "abandoned": 0, "wrong": 0, "failed": 0, "notes": []}
    lock = threading.Lock()
    deadline = time.monotonic() + seconds

    def note(kind, text):
        with lock:
            stats[kind] += 1
            if len(stats["notes"]) < 20:
                stats["notes"].append(text)

    def worker(index):
        rng = random.Random(seed * 1000 + index)
        rounds = 0
        while time.monotonic() < deadline:
            rounds += 1
            try:
                s = connect(rng, host)
                pending, wire = set(), b""
                for call in range(rng.randrange(1, 7)):
                    xid = (seed % 2000) << 20 | index << 16 | (rounds % 4096) << 4 | call
                    procedure = rng.choice(list(arguments))
                    pending.add(xid)
                    wire += record(rng, call_message({"call": [NFS, 3, procedure],
                                                      "args": arguments[procedure](rng).hex()}, xid))
                abandon = rng.random() < 0.3
                if abandon:
                    wire = wire[:rng.randrange(len(wire))]
                at = 0
                while at < len(wire):
                    step = rng.choice([len(wire), rng.randrange(1, 2000), 1, 3])
                    s.sendall(wire[at:at + step])
                    at += step
                    if rng.random() < 0.1:
                        time.sleep(rng.random() * 0.02)
                with lock:
                    stats["calls"] += len(pending)
                if abandon:
                    with lock:
                        stats["abandoned"] += 1
                    if rng.random() < 0.5:
                        s.shutdown(socket.SHUT_WR)
                    if rng.random() < 0.5:
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    s.close()
                    continue
                while pending:
                    reply = receive_record(s)
                    if reply is None:
                        note("wrong", f"{index}/{rounds}: closed with {len(pending)} calls unanswered")
                        break
                    xid = struct.unpack(">I", reply[:4])[0]
                    if xid not in pending:
                        note("wrong", f"{index}/{rounds}: reply to {xid:#x}, not asked for")
                        continue
                    pending.discard(xid)
                    with lock:
                        stats["replies"] += 1
                s.close()
            except OSError as error:
                note("failed", f"{index}/{rounds}: {error!r}")

    threads = [threading.Thread(target=worker, args=(index,)) for index in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    json.dump(stats, open(output, "w"))


if __name__ == "__main__":
    main()
