#!/usr/bin/python3
"""A scripted ONC RPC client, run in a network namespace: rpc_client.py HOST udp|tcp STEPS.json RESULTS.json.

Each step is {"call": [program, version, procedure], "args": HEX, "xid": N, "uid": N, "groups": [...],
"credential": HEX (a raw credential body, flavour "flavour"), "port": N and "from": ADDRESS (the source),
"wait": S} or
{"raw": HEX} (bytes sent as they are: whole records on TCP), or, on UDP, {"burst": [steps]}: sent one after
another before any reply is awaited, from one socket unless a step names its own "from" (with its "port"), their
replies listed in the order they came; or
{"flood": step, "count": N} and {"garbage": N}: N copies of a call with their own xids, or N random
datagrams of 1 to 200 bytes, sent without waiting; their result is the number of replies that came. It prints one JSON list: per step the reply's
bytes in hex (without the record mark), "" when nothing came within the wait, or "closed" when a TCP
server closed the connection. The list goes to RESULTS.json."""

import json
import random
import select
import socket
import struct
import sys


def call_message(step, xid):
    program, version, procedure = step["call"]
    flavour = step.get("flavour", 1)
    if "credential" in step:
        body = bytes.fromhex(step["credential"])
    else:
        groups = step.get("groups", [])
        body = struct.pack(">II", 0, 0) + struct.pack(">III", step.get("uid", 0), step.get("gid", 0), len(groups))
        body += b"".join(struct.pack(">I", g) for g in groups)
    padded = body + b"\0" * (-len(body) % 4)
    verifier = bytes.fromhex(step.get("verifier", "0000000000000000"))
    return (struct.pack(">IIIIII", xid, 0, step.get("rpcvers", 2), program, version, procedure)
            + struct.pack(">II", flavour, len(body)) + padded + verifier + bytes.fromhex(step.get("args", "")))


def receive_record(s):
    data = b""
    while True:
        mark = b""
        while len(mark) < 4:
            piece = s.recv(4 - len(mark))
            if not piece:
                return None
            mark += piece
        (word,) = struct.unpack(">I", mark)
        length = word & 0x7FFFFFFF
        while length:
            piece = s.recv(min(length, 65536))
            if not piece:
                return None
            data += piece
            length -= len(piece)
        if word & 0x80000000:
            return data


def main():
    host, transport, script, output = sys.argv[1:5]
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    steps = json.load(open(script))
    results = []
    # Each run's transaction ids are its own, so that the server's duplicate cache never takes one run's
    # calls for another's.
    base = random.randrange(1 << 20, 1 << 30)
    stream = None
    bound = None
    for number, step in enumerate(steps):
        if "flood" in step or "garbage" in step:
            s = socket.socket(family, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
            s.bind(("", step.get("port", 0)))
            s.setblocking(False)
            count, got = step.get("count", step.get("garbage")), 0
            for index in range(count):
                if "flood" in step:
                    message = call_message(step["flood"], base + 0x100000 + index)
                else:
                    message = random.randbytes(random.randint(1, 200))
                s.sendto(message, (host, 2049))
                try:
                    while s.recv(70000):
                        got += 1
                except BlockingIOError:
                    pass
            s.settimeout(step.get("wait", 5))
            try:
                while s.recv(70000):
                    got += 1
            except socket.timeout:
                pass
            s.close()
            results.append(got)
            continue
        if "burst" in step:
            sockets = {}  # by source address and port: the burst's unless a call names its own address
            for index, inner in enumerate(step["burst"]):
                source = (inner["from"], inner.get("port", 0)) if "from" in inner else ("", step.get("port", 0))
                if source not in sockets:
                    sockets[source] = socket.socket(family, socket.SOCK_DGRAM)
                    sockets[source].setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    sockets[source].bind(source)
                message = call_message(inner, inner.get("xid", base + 0x10000 + 16 * number + index))
                sockets[source].sendto(message, (host, 2049))
            replies = []
            while len(replies) < len(step["burst"]):
                ready, _, _ = select.select(list(sockets.values()), [], [], step.get("wait", 3))
                if not ready:
                    break
                replies.extend(s.recv(70000).hex() for s in ready)
            for s in sockets.values():
                s.close()
            results.append(replies)
            continue
        xid = step.get("xid", base + number)
        message = bytes.fromhex(step["raw"]) if "raw" in step else call_message(step, xid)
        wait = step.get("wait", 3)
        port = step.get("port", 0)
        try:
            if transport == "udp":
                s = socket.socket(family, socket.SOCK_DGRAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind((step.get("from", ""), port))
                s.settimeout(wait)
                s.sendto(message, (host, step.get("to", 2049)))
                try:
                    results.append(s.recv(70000).hex())
                except socket.timeout:
                    results.append("")
                s.close()
                continue
            if stream is None or bound != port or step.get("fresh"):
                if stream:
                    stream.close()
                stream = socket.socket(family, socket.SOCK_STREAM)
                stream.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                stream.bind((step.get("from", ""), port))
                stream.connect((host, step.get("to", 2049)))
                bound = port
            stream.settimeout(wait)
            if "raw" in step:
                stream.sendall(message)
            else:
                stream.sendall(struct.pack(">I", 0x80000000 | len(message)) + message)
            try:
                reply = receive_record(stream)
                results.append("closed" if reply is None else reply.hex())
                if reply is None:
                    stream.close()
                    stream = None
            except socket.timeout:
                results.append("")
            except ConnectionError:
                results.append("closed")
                stream = None
        except OSError as error:
            results.append(f"error {error}")
            stream = None
    with open(output, "w") as out:
        json.dump(results, out)


if __name__ == "__main__":
    main()
