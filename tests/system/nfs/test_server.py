"""The kernel's NFS server with portmap, mountd and nfsd on a machine behind the TAP, judged by clients that
nobody here wrote: rpcinfo and libnfs's tools from the namespace, and tshark on the wire. These need root;
without it they are skipped."""

import hashlib
import json
import os
import random
import re
import struct
import subprocess
from pathlib import Path

import pytest

from net.test_inet_tap import GUEST, GUEST_MAC, PEER as PEER_ADDRESS, NamespacedMachine, guest_on_tap, namespace, needs_root  # noqa: F401
from machine import BUILD, Disk, pattern, tool
from nfs.ganesha import tshark_nfs

pytestmark = needs_root

EXPORTS = "/export -maproot=0"


SIMULATOR_DATE = 1_798_804_800  # what a machine's clock shows at power-on unless told otherwise


def on_tap(lab, namespace, disk, *options):  # noqa: F811
    """A machine on the TAP with `disk`, or with a list of disks, the first its root."""
    disks = disk if isinstance(disk, list) else [disk]
    machine = NamespacedMachine(namespace, disks, ["--net", f"builtin=tap:tap0,mac={GUEST_MAC}", *options])
    lab._machines.append(machine)
    machine.await_shell()
    machine.run(f"ifconfig le0 inet {GUEST}/24 up")
    return machine


def serving(lab, namespace, exports=EXPORTS, nfsd="-n 4"):  # noqa: F811
    machine = guest_on_tap(lab, namespace)
    machine.run("mkdir -p /export/dir && echo hello > /export/file && echo inner > /export/dir/name")
    machine.run(f"mkdir -p /etc && echo '{exports}' > /etc/exports")
    machine.run("ifconfig lo0 inet 127.0.0.1/8 up; portmap && mountd")
    machine.start(f"nfsd {nfsd} &")
    machine.run("sleep 1")
    return machine


def beside(namespace, machine, *command, timeout=120):  # noqa: F811
    return namespace.run_beside(machine, *command, timeout=timeout)


def test_rpcinfo_sees_every_version_and_transport(lab, namespace):  # noqa: F811
    machine = serving(lab, namespace)
    for flag in ("-u", "-t"):
        for version in ("2", "3"):
            said = beside(namespace, machine, "rpcinfo", flag, GUEST, "nfs", version)
            assert "ready and waiting" in said, (flag, version, said)
        said = beside(namespace, machine, "rpcinfo", flag, GUEST, "nfs", "4")
        assert "low version = 2, high version = 3" in said, said
    said = beside(namespace, machine, "rpcinfo", "-p", GUEST)
    assert re.search(r"100005\s+3\s+tcp", said), said


def test_libnfs_lists_and_reads_a_read_only_export(lab, namespace, tmp_path):  # noqa: F811
    pcap = tmp_path / "nfs.pcap"
    namespace.capture(pcap)
    machine = serving(lab, namespace, exports="/export -ro -maproot=0")
    said = beside(namespace, machine, "nfs-ls", f"nfs://{GUEST}/export")
    assert "file" in said and "dir" in said, said
    said = beside(namespace, machine, "nfs-cat", f"nfs://{GUEST}/export/dir/name")
    assert said == "inner\n", said
    assert not tshark_nfs(pcap, "_ws.malformed", "frame.number")


SOURCES = {"empty": b"", "one": b"x", "page": pattern(4095, 1), "block": pattern(4096, 2),
           "odd": pattern(8193, 3), "wide": pattern(200000, 4)}


def start_server(machine, exports=EXPORTS, nfsd="-n 4"):
    machine.run(f"mkdir -p /export /etc && echo '{exports}' > /etc/exports")
    machine.run("ifconfig lo0 inet 127.0.0.1/8 up; portmap && mountd")
    machine.start(f"nfsd {nfsd} &")
    machine.run("sleep 1")


@pytest.mark.parametrize("options", ["nfsv2,udp", "nfsv2,tcp", "nfsv3,udp", "nfsv3,tcp"])
def test_the_kernels_own_client_changes_a_tree_the_disk_then_holds(lab, options):
    disk = lab.root_disk({f"/src/{name}": data for name, data in SOURCES.items()})
    machine = lab.boot(disk)
    start_server(machine)
    machine.run("mkdir -p /mnt/nfs")
    machine.run(f"mount -t nfs -o {options},resvport 127.0.0.1:/export /mnt/nfs")
    machine.run("mkdir /mnt/nfs/tree /mnt/nfs/gone && cp /src/* /mnt/nfs/tree/")
    for name in SOURCES:
        machine.run(f"cmp /src/{name} /mnt/nfs/tree/{name}")
    machine.run("ln /mnt/nfs/tree/one /mnt/nfs/tree/hard && ln -s one /mnt/nfs/tree/soft")
    machine.run("mv /mnt/nfs/tree/page /mnt/nfs/tree/moved && mv /mnt/nfs/tree/odd /mnt/nfs/gone/odd")
    machine.run("rm /mnt/nfs/gone/odd && rmdir /mnt/nfs/gone")
    listing = machine.run("ls -l /mnt/nfs/tree")
    assert re.search(r"^-\S+\s+2 .* hard$", listing, re.M) and re.search(r"soft -> one", listing), listing
    machine.run("umount /mnt/nfs")
    machine.halt()
    disk.check()
    files = disk.files()
    assert "/export/gone" not in files and "/export/tree/page" not in files
    expected = {**SOURCES, "moved": SOURCES["page"], "hard": SOURCES["one"]}
    del expected["page"], expected["odd"]
    for name, data in expected.items():
        assert hashlib.sha256(disk.read(f"/export/tree/{name}")).digest() == hashlib.sha256(data).digest(), name


def test_mountd_judges_a_path_by_where_it_leads_not_how_it_is_spelled(lab):
    machine = lab.boot(lab.root_disk({"/export/dir/name": "inner\n"}))
    start_server(machine)
    machine.run("mkdir -p /mnt/nfs && ln -s /etc /export/up")
    for path in ("/export/../etc", "/export/dir/../../etc", "/export/up"):
        said = machine.run(f"mount -t nfs -o nfsv3,resvport 127.0.0.1:{path} /mnt/nfs 2>&1", status=1)
        assert "No such file" in said, (path, said)
    assert "/mnt/nfs" not in machine.run("mount")
    machine.run("mount -t nfs -o nfsv3,resvport 127.0.0.1:/export/up/../export/dir/. /mnt/nfs")
    assert machine.run("cat /mnt/nfs/name && umount /mnt/nfs") == "inner\n"
    machine.halt()

def test_mountd_refuses_an_export_line_too_long_to_read_whole(lab):
    # Columns padded far out: cut short, the line would lose its -ro and be exported for writing.
    exports = "# exported\n/export" + " " * 1600 + "-ro -maproot=0\n"
    machine = lab.boot(lab.root_disk({"/etc/exports": exports, "/export/file": "kept\n"}))
    machine.run("ifconfig lo0 inet 127.0.0.1/8 up; portmap")
    assert "bad line 2" in machine.run("mountd 2>&1")
    machine.start("nfsd -n 2 &")
    machine.run("sleep 1; mkdir -p /mnt/nfs; chmod 777 /export")
    said = machine.run("mount -t nfs -o nfsv3,resvport 127.0.0.1:/export /mnt/nfs 2>&1 && touch /mnt/nfs/new",
                       status=1)
    assert "No such file" in said, said
    machine.halt()

def test_reads_lend_the_files_pages_unless_told_to_copy(lab):
    """READ replies carry the server's cached file pages themselves; with the switch off the data is copied
    into clusters. Both give the file's bytes, and lending spares the server at least an instruction for each
    word it would have copied."""
    size = 1 << 20
    disk = lab.root_disk({"/export/big": pattern(size, 5), "/export/odd": pattern(12291, 6)})
    machine = lab.boot(disk)
    start_server(machine)
    machine.run("mkdir -p /mnt/nfs && cat /export/big /export/odd > /dev/null")  # the pages are cached
    switch = machine.symbol("nfsd_use_loan")
    spent = {}
    for loan in (1, 0):
        machine.write(switch, loan.to_bytes(4, "little"))
        machine.run("mount -t nfs -o nfsv3,tcp,resvport 127.0.0.1:/export /mnt/nfs")
        before = machine.counters()["kernel_instructions"]
        machine.run("cat /mnt/nfs/big > /dev/null")
        spent[loan] = machine.counters()["kernel_instructions"] - before
        machine.run("cmp /export/big /mnt/nfs/big && cmp /export/odd /mnt/nfs/odd")
        machine.run("umount /mnt/nfs")
    machine.halt()
    assert spent[0] - spent[1] > size // 4, spent


CLIENT = Path(__file__).resolve().parents[2] / "peers" / "rpc_client.py"
NFS, MOUNT, PORTMAP = 100003, 100005, 100000


def xdr_opaque(data):
    return struct.pack(">I", len(data)) + data + b"\0" * (-len(data) % 4)


def calls(namespace, machine, tmp_path, transport, steps, host=GUEST):  # noqa: F811
    script = tmp_path / f"steps-{len(steps)}-{transport}.json"
    script.write_text(json.dumps(steps))
    results = script.with_suffix(".out")
    said = namespace.run_beside(machine, "/usr/bin/python3", str(CLIENT), host, transport, str(script),
                                str(results), timeout=300)
    assert results.exists(), said
    def decoded(r):
        if isinstance(r, int):
            return r
        if isinstance(r, list):
            return [bytes.fromhex(x) for x in r]
        return bytes.fromhex(r) if r != "closed" and not r.startswith("error") else r

    return [decoded(r) for r in json.loads(results.read_text())]


def accepted(reply):
    """The accept status and the body of an accepted reply."""
    xid, kind, status = struct.unpack(">III", reply[:12])
    assert kind == 1 and status == 0, reply.hex()
    verifier_length = struct.unpack(">I", reply[16:20])[0]
    at = 20 + verifier_length
    return struct.unpack(">I", reply[at:at + 4])[0], reply[at + 4:]


def nfs_status(reply):
    accept, body = accepted(reply)
    assert accept == 0, accept
    return struct.unpack(">I", body[:4])[0], body[4:]


def mount_call(namespace, machine, tmp_path, **extra):  # noqa: F811
    """The MNT reply for /export."""
    getport = struct.pack(">IIII", MOUNT, 3, 17, 0)
    (port_reply,) = calls(namespace, machine, tmp_path, "udp",
                          [{"call": [PORTMAP, 2, 3], "args": getport.hex(), "to": 111, "port": 700}])
    mountd = struct.unpack(">I", accepted(port_reply)[1][:4])[0]
    (mnt,) = calls(namespace, machine, tmp_path, "udp", [{"call": [MOUNT, 3, 1], "args": xdr_opaque(b"/export").hex(),
                                                          "to": mountd, "port": 701, **extra}])
    return accepted(mnt)[1]


def root_handle(namespace, machine, tmp_path):  # noqa: F811
    getport = struct.pack(">IIII", MOUNT, 3, 17, 0)
    (port_reply,) = calls(namespace, machine, tmp_path, "udp",
                          [{"call": [PORTMAP, 2, 3], "args": getport.hex(), "to": 111, "port": 700}])
    mountd = struct.unpack(">I", accepted(port_reply)[1][:4])[0]
    (mnt,) = calls(namespace, machine, tmp_path, "udp",
                   [{"call": [MOUNT, 3, 1], "args": xdr_opaque(b"/export").hex(), "to": mountd, "port": 701}])
    status, body = accepted(mnt)[1][:4], accepted(mnt)[1]
    assert struct.unpack(">I", status)[0] == 0
    length = struct.unpack(">I", body[4:8])[0]
    return body[8:8 + length]


def test_mountd_keeps_one_record_of_a_client_mounting_a_path_again(lab, namespace, tmp_path):  # noqa: F811
    machine = serving(lab, namespace)
    getport = struct.pack(">IIII", MOUNT, 3, 17, 0)
    (port_reply,) = calls(namespace, machine, tmp_path, "udp",
                          [{"call": [PORTMAP, 2, 3], "args": getport.hex(), "to": 111, "port": 700}])
    mountd = struct.unpack(">I", accepted(port_reply)[1][:4])[0]
    mount = {"call": [MOUNT, 3, 1], "args": xdr_opaque(b"/export").hex(), "to": mountd, "port": 701}
    replies = calls(namespace, machine, tmp_path, "udp", [mount] * 3 + [{"call": [MOUNT, 3, 2], "to": mountd,
                                                                         "port": 701}])
    assert all(struct.unpack(">I", accepted(reply)[1][:4])[0] == 0 for reply in replies[:3])
    listed, body, at = [], accepted(replies[3])[1], 0
    while struct.unpack_from(">I", body, at)[0] == 1:  # another entry follows: its host and its path
        fields, at = [], at + 4
        for _ in range(2):
            length = struct.unpack_from(">I", body, at)[0]
            fields.append(body[at + 4:at + 4 + length].decode())
            at += 4 + (length + 3) // 4 * 4
        listed.append(tuple(fields))
    assert listed == [(PEER_ADDRESS, "/export")], listed

def listed_entries(body, fields):
    """The entries of an XDR list whose entries are `fields` opaques each, and what follows the list."""
    entries, at = [], 0
    while struct.unpack_from(">I", body, at)[0] == 1:
        entry, at = [], at + 4
        for _ in range(fields):
            length = struct.unpack_from(">I", body, at)[0]
            entry.append(body[at + 4:at + 4 + length].decode())
            at += 4 + (length + 3) // 4 * 4
        entries.append(tuple(entry))
    return entries, body[at + 4:]


DEEP = "/export/" + "/".join(["d" * 250] * 4)  # near the longest path a mount record holds


def test_mountd_answers_lists_longer_than_a_short_datagram(lab, namespace, tmp_path):  # noqa: F811
    """Mount records and export lines of long paths: DUMP and EXPORT are answered whole over TCP, and over
    UDP while a datagram holds them; a list longer than any datagram gets SYSTEM_ERR over UDP, not silence."""
    paths = [f"{DEEP}/{i:02}" for i in range(64)]
    exports = "/export -maproot=0\n" + "".join(f"{path}\n" for path in paths[:10])
    disk = lab.root_disk({"/etc/exports": exports, **{f"{path}/file": b"" for path in paths}})
    machine = on_tap(lab, namespace, disk)
    machine.run("ifconfig lo0 inet 127.0.0.1/8 up; portmap && mountd")
    ports = calls(namespace, machine, tmp_path, "udp",
                  [{"call": [PORTMAP, 2, 3], "args": struct.pack(">IIII", MOUNT, 3, protocol, 0).hex(), "to": 111,
                    "port": 700} for protocol in (17, 6)])
    udp, tcp = (struct.unpack(">I", accepted(reply)[1][:4])[0] for reply in ports)

    def mount(path):
        return {"call": [MOUNT, 3, 1], "args": xdr_opaque(path.encode()).hex(), "to": udp, "port": 701}

    dump, export = {"call": [MOUNT, 3, 2], "port": 702}, {"call": [MOUNT, 3, 5], "port": 702}
    first = calls(namespace, machine, tmp_path, "udp",
                  [mount(path) for path in paths[:12]] + [{**dump, "to": udp}, {**export, "to": udp}])
    assert all(struct.unpack(">I", accepted(reply)[1][:4])[0] == 0 for reply in first[:12])
    rest = calls(namespace, machine, tmp_path, "udp",
                 [mount(path) for path in paths[12:]] + [{**dump, "to": udp}])
    assert all(struct.unpack(">I", accepted(reply)[1][:4])[0] == 0 for reply in rest[:-1])
    streamed = calls(namespace, machine, tmp_path, "tcp", [{**dump, "to": tcp, "wait": 30},
                                                           {**export, "to": tcp, "wait": 30}])
    # A caller that asks for the long list over TCP and never reads it holds the server only for a while.
    stalled = tmp_path / "stalled.py"
    stalled.write_text(f"""import socket, struct, sys, time
sys.path.insert(0, {str(CLIENT.parent)!r})
from rpc_client import call_message
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
s.connect(({GUEST!r}, {tcp}))
message = call_message({{"call": [{MOUNT}, 3, 2]}}, 77)
s.sendall(struct.pack(">I", 0x80000000 | len(message)) + message)
time.sleep(120)
""")
    namespace.start("/usr/bin/python3", str(stalled))
    machine.run("sleep 2")
    (null,) = calls(namespace, machine, tmp_path, "udp", [{"call": [MOUNT, 3, 0], "to": udp, "port": 703, "wait": 60}])
    machine.halt()
    assert null and accepted(null) == (0, b"")

    expected_exports = [("/export",)] + [(path,) for path in paths[:10]]
    for reply, records in ((first[12], 12), (streamed[0], 64)):
        status, body = accepted(reply)
        assert status == 0 and listed_entries(body, 2) == ([(PEER_ADDRESS, p) for p in paths[:records]], b"")
    for reply in (first[13], streamed[1]):
        status, body = accepted(reply)
        lines, at = [], 0
        while struct.unpack_from(">I", body, at)[0] == 1:  # a line: its path, then its (empty) list of groups
            length = struct.unpack_from(">I", body, at + 4)[0]
            lines.append((body[at + 8:at + 8 + length].decode(),))
            at += 8 + (length + 3) // 4 * 4
            assert struct.unpack_from(">I", body, at)[0] == 0
            at += 4
        assert status == 0 and lines == expected_exports and body[at:] == struct.pack(">I", 0)
    # 64 records of 1016-byte paths are more than 65507 bytes
    assert accepted(rest[-1]) == (5, b"")


def test_a_caller_sending_its_record_slowly_holds_up_no_other(lab, namespace, tmp_path):  # noqa: F811
    """A TCP caller of the port mapper and one of the mount daemon each send a record's mark and then a byte
    now and then, never finishing it: every other caller is still answered, over either transport."""
    machine = serving(lab, namespace)
    ports = calls(namespace, machine, tmp_path, "udp",
                  [{"call": [PORTMAP, 2, 3], "args": struct.pack(">IIII", MOUNT, 3, protocol, 0).hex(), "to": 111,
                    "port": 700} for protocol in (17, 6)])
    mountd = dict(zip(("udp", "tcp"), (struct.unpack(">I", accepted(reply)[1][:4])[0] for reply in ports)))
    slow = tmp_path / "slow.py"
    slow.write_text(f"""import socket, struct, time
callers = [socket.create_connection(({GUEST!r}, port)) for port in (111, {mountd["tcp"]})]
for s in callers:
    s.sendall(struct.pack(">I", 0x80000000 | 400) + bytes(3))
for _ in range(300):
    time.sleep(0.5)
    for s in callers:
        s.send(bytes(1))
""")
    namespace.start("/usr/bin/python3", str(slow))
    machine.run("sleep 2")
    getport = {"call": [PORTMAP, 2, 3], "args": struct.pack(">IIII", NFS, 3, 6, 0).hex(), "to": 111, "wait": 20}
    null = {"call": [MOUNT, 3, 0], "wait": 20}
    answers = {transport: calls(namespace, machine, tmp_path, transport,
                                [{**getport, "port": 704}, {**null, "to": mountd[transport], "port": 705}])
               for transport in ("udp", "tcp")}
    machine.halt()
    for transport, (mapped, nothing) in answers.items():
        assert mapped and accepted(mapped)[0] == 0 and struct.unpack(">I", accepted(mapped)[1])[0] == 2049, transport
        assert nothing and accepted(nothing) == (0, b""), transport


def test_callers_holding_connections_idle_shut_no_other_out(lab, namespace, tmp_path):  # noqa: F811
    """More callers than the port mapper and the mount daemon keep connections for open TCP connections to
    each and send nothing: a later TCP caller is still answered by both."""
    machine = serving(lab, namespace)
    (port_reply,) = calls(namespace, machine, tmp_path, "udp",
                          [{"call": [PORTMAP, 2, 3], "args": struct.pack(">IIII", MOUNT, 3, 6, 0).hex(), "to": 111,
                            "port": 700}])
    mountd = struct.unpack(">I", accepted(port_reply)[1][:4])[0]
    idle = tmp_path / "idle.py"
    idle.write_text(f"""import socket, time
held = [socket.create_connection(({GUEST!r}, port)) for port in (111, {mountd}) for _ in range(24)]
time.sleep(300)
""")
    namespace.start("/usr/bin/python3", str(idle))
    machine.run("sleep 3")
    getport = {"call": [PORTMAP, 2, 3], "args": struct.pack(">IIII", NFS, 3, 6, 0).hex(), "to": 111, "port": 704,
               "wait": 20}
    mapped, nothing = calls(namespace, machine, tmp_path, "tcp",
                            [getport, {"call": [MOUNT, 3, 0], "to": mountd, "port": 705, "wait": 20}])
    machine.halt()
    assert isinstance(mapped, bytes) and mapped and isinstance(nothing, bytes) and nothing, (mapped, nothing)
    assert accepted(mapped)[0] == 0 and struct.unpack(">I", accepted(mapped)[1])[0] == 2049
    assert accepted(nothing) == (0, b"")


def v3(procedure, args, **extra):
    return {"call": [NFS, 3, procedure], "args": args.hex(), "port": 702, **extra}


def handle_of(lookup_reply):
    status, body = nfs_status(lookup_reply)
    assert status == 0, status
    length = struct.unpack(">I", body[:4])[0]
    return body[4:4 + length]


MANY = {f"/export/many/{i:04x}": b"" for i in range(1500)}


def test_procedure_edges_over_udp(lab, namespace, tmp_path):  # noqa: F811
    disk = lab.root_disk({"/export/file": b"hello\n", "/export/big": pattern(100000, 5), **MANY})
    machine = on_tap(lab, namespace, disk)
    start_server(machine)
    root = root_handle(namespace, machine, tmp_path)
    fh = xdr_opaque(root)
    lookups = calls(namespace, machine, tmp_path, "udp", [v3(3, fh + xdr_opaque(b"file")),
                                                         v3(3, fh + xdr_opaque(b"big")),
                                                         v3(3, fh + xdr_opaque(b"many"))])
    file, big, many = (xdr_opaque(handle_of(r)) for r in lookups)
    exclusive = struct.pack(">I", 2)
    guard = struct.pack(">IIIIIII", 0, 0, 0, 0, 0, 0, 1) + struct.pack(">II", 1, 1)
    steps = [
        v3(6, file + struct.pack(">QI", 6, 100)),                                # READ at the size
        v3(6, file + struct.pack(">QI", 3, 100)),                                # READ at size - 3
        v3(6, big + struct.pack(">QI", 0, 65536)),                               # READ held to 61440
        v3(7, file + struct.pack(">QII", 6, 1, 0) + xdr_opaque(b"!")),          # UNSTABLE
        v3(7, file + struct.pack(">QII", 7, 1, 1) + xdr_opaque(b"?")),          # DATA_SYNC
        v3(2, file + guard),                                                     # a stale guard
        v3(8, fh + xdr_opaque(b"excl") + exclusive + b"12345678"),
        v3(8, fh + xdr_opaque(b"excl") + exclusive + b"12345678"),
        v3(8, fh + xdr_opaque(b"excl") + exclusive + b"87654321"),
        v3(11, fh + xdr_opaque(b"node") + struct.pack(">I", 2)),                 # MKNOD of a directory
        v3(16, many + struct.pack(">QQI", 0, 0, 0xFFFFFFFF)),                   # READDIR
        v3(16, many + struct.pack(">QQI", 0, 0, 0)),
        v3(17, many + struct.pack(">QQII", 0, 0, 0xFFFFFFFF, 0x7FFFFFFF)),      # READDIRPLUS
        v3(17, many + struct.pack(">QQII", 0, 0, 1, 1)),
        v3(1, file, port=40000),                                                 # not a reserved port
        v3(1, file, groups=list(range(1, 17))),
        v3(1, file, groups=list(range(1, 18)), wait=2),                          # 17 groups: dropped
        {"call": [MOUNT, 3, 0], "port": 703},                                    # another program
        {"call": [NFS, 3, 0], "rpcvers": 3, "port": 703},
        {"call": [NFS, 4, 0], "port": 703},
        {"call": [NFS, 2, 18], "port": 703},
        {"raw": "00010203040506", "port": 704, "wait": 2},                       # garbage: no answer
    ]
    r = calls(namespace, machine, tmp_path, "udp", steps)
    status, body = nfs_status(r[0])
    count, eof = struct.unpack(">II", body[88:96])
    assert (status, count, eof) == (0, 0, 1)
    status, body = nfs_status(r[1])
    count, eof, length = struct.unpack(">III", body[88:100])
    assert (count, eof, length, body[100:104]) == (3, 1, 3, b"lo\n\0")
    assert struct.unpack(">I", nfs_status(r[2])[1][88:92])[0] == 61440
    unstable, sync = nfs_status(r[3])[1], nfs_status(r[4])[1]
    # wcc_data (pre 28 + post 88 bytes, both present), count, committed, verifier
    assert struct.unpack(">I", unstable[120:124])[0] == 0 and struct.unpack(">I", sync[120:124])[0] == 2
    assert unstable[124:132] == sync[124:132]
    assert nfs_status(r[5])[0] == 10002
    first, again, other = (nfs_status(x) for x in r[6:9])
    assert first[0] == 0 and again[0] == 0 and other[0] == 17
    assert first[1][:72] == again[1][:72]
    assert nfs_status(r[9])[0] == 10007
    for reply in r[10:14]:
        assert nfs_status(reply)[0] == 0 and len(reply) <= 65940, len(reply)
    assert struct.unpack(">IIIII", r[14][:20]) == (struct.unpack(">I", r[14][:4])[0], 1, 1, 1, 5)
    assert nfs_status(r[15])[0] == 0 and r[16] == b""
    assert accepted(r[17])[0] == 1                                               # PROG_UNAVAIL
    assert struct.unpack(">IIII", r[18][8:24]) == (1, 0, 2, 2)                   # RPC_MISMATCH 2..2
    accept, body = accepted(r[19])
    assert accept == 2 and struct.unpack(">II", body[:8]) == (2, 3)
    assert accepted(r[20])[0] == 3 and r[21] == b""
    machine.halt()
    disk.check()
    assert disk.read("/export/file") == b"hello\n!?"

    # After a reboot an hour later the write verifier is another, so that clients send their uncommitted data
    # again. (Every machine otherwise powers on at the simulator's one fixed date.)
    machine = on_tap(lab, namespace, disk, "--date", str(SIMULATOR_DATE + 3600))
    start_server(machine)
    write = v3(7, file + struct.pack(">QII", 8, 1, 0) + xdr_opaque(b"."))
    (later,) = calls(namespace, machine, tmp_path, "udp", [write])
    assert nfs_status(later)[0] == 0 and nfs_status(later)[1][124:132] != unstable[124:132]
    machine.halt()


GUEST6, PEER6 = "fd00:9::2", "fd00:9::1"


@pytest.mark.parametrize("family", ["inet", "inet6"])
def test_a_retransmitted_remove_gets_the_same_reply(lab, namespace, tmp_path, family):  # noqa: F811
    machine = guest_on_tap(lab, namespace)
    host = GUEST
    if family == "inet6":
        # The handles come by MOUNT over IPv4; the calls themselves from an IPv6 client.
        namespace.run("ip", "-6", "addr", "add", f"{PEER6}/64", "dev", "tap0", "nodad")
        machine.run(f"ifconfig le0 inet6 {GUEST6}/64 && sleep 2")  # past duplicate-address detection
        host = GUEST6
    start_server(machine, nfsd="-n 4 -6")
    machine.run("echo doomed > /export/doomed")
    fh = xdr_opaque(root_handle(namespace, machine, tmp_path))
    (lookup,) = calls(namespace, machine, tmp_path, "udp", [v3(3, fh + xdr_opaque(b"doomed"))], host=host)
    doomed = xdr_opaque(handle_of(lookup))
    remove = v3(12, fh + xdr_opaque(b"doomed"), xid=777)
    # 64 further requests push the REMOVE out of the cache's 64 entries: it is then done again.
    r = calls(namespace, machine, tmp_path, "udp", [remove, {**remove, "wait": 3}, v3(1, doomed),
                                                     v3(1, doomed, xid=778), v3(1, doomed, xid=778)]
              + [v3(1, fh)] * 64 + [remove], host=host)
    assert nfs_status(r[0])[0] == 0 and r[0] == r[1]
    assert all(nfs_status(x)[0] == 70 for x in r[2:5])
    assert all(nfs_status(x)[0] == 0 for x in r[5:-1])
    assert nfs_status(r[-1])[0] == 2


def readdir_entries(reply):
    """The (name, cookie) pairs of a version 3 READDIR reply, and its EOF flag."""
    status, body = nfs_status(reply)
    assert status == 0, status
    at = 4 + (84 if struct.unpack(">I", body[:4])[0] else 0) + 8  # post_op_attr, cookie verifier
    entries = []
    while struct.unpack_from(">I", body, at)[0]:
        length = struct.unpack_from(">I", body, at + 12)[0]
        name = body[at + 16:at + 16 + length]
        at += 16 + (length + 3) // 4 * 4
        entries.append((name, struct.unpack_from(">Q", body, at)[0]))
        at += 8
    return entries, struct.unpack_from(">I", body, at + 4)[0]


def test_a_cookie_that_no_longer_leads_to_an_entry_is_answered_as_stale(lab, namespace, tmp_path):  # noqa: F811
    """A listing resumes at the cookie of the entry before the one that comes next. When that one is removed
    meanwhile, its room goes to the entry before it and the cookie points inside a record: the answer is
    BAD_COOKIE, on which clients start the listing again, not an I/O error; a cookie still valid goes on."""
    disk = lab.root_disk(MANY)
    machine = on_tap(lab, namespace, disk)
    start_server(machine)
    root = xdr_opaque(root_handle(namespace, machine, tmp_path))
    (found,) = calls(namespace, machine, tmp_path, "udp", [v3(3, root + xdr_opaque(b"many"))])
    many = xdr_opaque(handle_of(found))
    (first,) = calls(namespace, machine, tmp_path, "udp", [v3(16, many + struct.pack(">QQI", 0, 0, 2048))])
    entries, eof = readdir_entries(first)
    assert not eof
    # An entry whose record does not start its directory block: removing it hands its room to the one before.
    at = next(i for i in range(2, len(entries) - 1) if entries[i][1] % 512)
    cookie, following = entries[at][1], entries[at + 1][0]
    machine.run(f"rm /export/many/{following.decode()}")
    resume = [v3(16, many + struct.pack(">QQI", at_cookie, 0, 2048)) for at_cookie in (cookie, entries[-1][1])]
    stale, valid = calls(namespace, machine, tmp_path, "udp", resume)
    assert nfs_status(stale)[0] == 10003
    assert readdir_entries(valid)[0]
    machine.halt()


def test_a_listing_of_a_directory_removed_while_it_is_held_ends_at_once(lab, namespace, tmp_path):  # noqa: F811
    """A tmpfs directory removed while a process still has it as its working directory reads as empty, with
    no end marked: a client that asked again from the same cookie, as the answer told it, would ask for ever.
    The empty answer is the end of the listing, in both versions."""
    machine = guest_on_tap(lab, namespace)
    machine.run("mkdir -p /export && mount -t tmpfs tmpfs /export && mkdir /export/gone")
    start_server(machine)
    v3_dir, v2_dir = xdr_opaque(root_handle(namespace, machine, tmp_path)), v2_root(namespace, machine, tmp_path)
    found = calls(namespace, machine, tmp_path, "udp", [v3(3, v3_dir + xdr_opaque(b"gone")),
                                                         v2(4, v2_dir + xdr_opaque(b"gone"))])
    gone3, gone2 = xdr_opaque(handle_of(found[0])), nfs_status(found[1])[1][:32]
    machine.start("sh -c 'cd /export/gone && sleep 300' &")
    machine.run("sleep 1; rmdir /export/gone")
    listed3, listed2 = calls(namespace, machine, tmp_path, "udp", [v3(16, gone3 + struct.pack(">QQI", 0, 0, 4096)),
                                                                    v2(16, gone2 + struct.pack(">II", 0, 4096))])
    assert readdir_entries(listed3) == ([], 1)
    assert nfs_status(listed2) == (0, struct.pack(">II", 0, 1))  # no entry; the end
    machine.run("kill %2")


def test_a_version_2_call_is_not_answered_with_a_version_3_reply_of_the_same_id(lab, namespace, tmp_path):  # noqa: F811
    """The cache numbers the procedures of both versions alike: a version 2 REMOVE that came with the id of
    a version 3 REMOVE just done got that call's saved reply, and its own file stayed."""
    machine = guest_on_tap(lab, namespace)
    start_server(machine)
    machine.run("echo one > /export/first; echo two > /export/second")
    v3_dir = xdr_opaque(root_handle(namespace, machine, tmp_path))
    v2_dir = v2_root(namespace, machine, tmp_path)
    first, second = calls(namespace, machine, tmp_path, "udp", [v3(12, v3_dir + xdr_opaque(b"first"), xid=901),
                                                               v2(10, v2_dir + xdr_opaque(b"second"), xid=901)])
    assert nfs_status(first)[0] == 0
    assert nfs_status(second) == (0, b"")
    assert not {"first", "second"} & set(machine.run("ls /export").split())
    machine.halt()


def test_stream_records_are_held_to_the_largest_request(lab, namespace, tmp_path):  # noqa: F811
    machine = guest_on_tap(lab, namespace)
    start_server(machine)
    fh = xdr_opaque(root_handle(namespace, machine, tmp_path))
    (lookup,) = calls(namespace, machine, tmp_path, "udp", [v3(8, fh + xdr_opaque(b"w") + struct.pack(">I", 0)
                                                               + struct.pack(">IIIIII", 0, 0, 0, 0, 0, 0))])
    status, body = nfs_status(lookup)
    assert status == 0
    file = xdr_opaque(body[8:8 + struct.unpack(">I", body[4:8])[0]])
    huge = b"z" * 65537
    fragment = b"q" * 659
    fragments = b"".join(struct.pack(">I", len(fragment)) + fragment for _ in range(99))
    fragments += struct.pack(">I", 0x80000000 | 700) + b"q" * 700
    r = calls(namespace, machine, tmp_path, "tcp", [
        v3(7, file + struct.pack(">QII", 0, 65537, 2) + xdr_opaque(huge)),
        v3(7, file + struct.pack(">QII", 0, 5, 2) + xdr_opaque(b"fives")),
        {"raw": struct.pack(">I", 0x80000000 | 65941).hex(), "port": 702, "wait": 5},
        v3(1, file, port=705),
        {"raw": fragments.hex(), "port": 705, "wait": 5},
    ])
    assert nfs_status(r[0])[0] == 5 and nfs_status(r[1])[0] == 0
    assert r[2] == "closed" and nfs_status(r[3])[0] == 0 and r[4] == "closed"


STORM = Path(__file__).resolve().parents[2] / "peers" / "rpc_storm.py"


@pytest.mark.parametrize("seed", [10011])
def test_many_tcp_callers_abandoning_records_leave_the_server_serving(lab, namespace, tmp_path, seed):  # noqa: F811
    """Eight callers pipeline fragmented calls over connection after connection and abandon some mid-record,
    shutting their side or resetting: the server answers every call it was meant to, and is still there."""
    machine = on_tap(lab, namespace, lab.root_disk({"/export/big": pattern(100000, 5)}))
    start_server(machine, nfsd="-t -u -n 4")
    root = root_handle(namespace, machine, tmp_path)
    (lookup,) = calls(namespace, machine, tmp_path, "udp", [v3(3, xdr_opaque(root) + xdr_opaque(b"big"))])
    results = tmp_path / "storm.json"
    said = namespace.run_beside(machine, "/usr/bin/python3", str(STORM), GUEST, str(seed), "20", root.hex(),
                                handle_of(lookup).hex(), str(results), timeout=120)
    assert results.exists(), said
    stats = json.loads(results.read_text())
    (null,) = calls(namespace, machine, tmp_path, "tcp", [{"call": [NFS, 3, 0], "port": 706, "wait": 20}])
    assert "panic" not in machine.log
    assert isinstance(null, bytes) and accepted(null) == (0, b""), null
    assert stats["replies"] > 0 and stats["abandoned"] > 0 and not stats["wrong"] and not stats["failed"], stats
    machine.halt()


SECOND = "10.9.0.3"


@pytest.mark.parametrize("exports", ["/export -maproot=1234:55", "/export -ro -maproot=0",
                                     f"/export {PEER_ADDRESS} -maproot=0", "/export -noresvport -maproot=0"])
def test_exports_decide_who_may_mount_and_as_whom(lab, namespace, tmp_path, exports):  # noqa: F811
    namespace.run("ip", "addr", "add", f"{SECOND}/24", "dev", "tap0")
    machine = guest_on_tap(lab, namespace)
    start_server(machine, exports=exports)
    fh = xdr_opaque(root_handle(namespace, machine, tmp_path))
    create = v3(8, fh + xdr_opaque(b"made") + struct.pack(">I", 0) + struct.pack(">IIIIII", 0, 0, 0, 0, 0, 0))
    machine.run("chmod 777 /export")
    elsewhere = v3(3, fh + xdr_opaque(b"absent"), port=706, **{"from": SECOND})
    r = calls(namespace, machine, tmp_path, "udp", [create, v3(1, fh, port=40000), elsewhere])
    refused = mount_call(namespace, machine, tmp_path, **{"from": SECOND})
    if "-maproot=1234" in exports:
        status, body = nfs_status(r[0])
        attributes = 8 + struct.unpack(">I", body[4:8])[0] + 4
        # The group comes from the directory, as a new file's always does here.
        assert status == 0 and struct.unpack(">I", body[attributes + 12:attributes + 16])[0] == 1234
        assert re.search(r"\b1234\b", machine.run("ls -l /export/made"))
    elif "-ro" in exports:
        assert nfs_status(r[0])[0] == 30
    if "-noresvport" in exports:
        assert nfs_status(r[1])[0] == 0
    else:
        assert struct.unpack(">III", r[1][4:16]) == (1, 1, 1) and struct.unpack(">I", r[1][16:20])[0] == 5
    if PEER_ADDRESS in exports:
        assert nfs_status(r[2])[0] == 13 and struct.unpack(">I", refused[:4])[0] == 13
    else:
        assert nfs_status(r[2])[0] == 2 and struct.unpack(">I", refused[:4])[0] == 0


def test_a_read_only_export_refuses_attribute_changes_of_every_kind_of_file(lab, namespace, tmp_path):  # noqa: F811
    """A SETATTR that sets a size besides a mode is refused on a read-only export as one without it is, also
    on a FIFO, whose file system ignores the size but not the mode."""
    (tmp_path / "tree").mkdir()
    os.mkfifo(tmp_path / "tree/fifo")
    os.chmod(tmp_path / "tree/fifo", 0o600)
    disk = Disk(lab.folder / "fifo.img")  # made from the folder itself: a copy of it would not keep the fifo
    tool(BUILD / "mkimage", disk, "--from", tmp_path / "tree", "--size", 16)
    machine = on_tap(lab, namespace, [lab.root_disk(), disk])
    machine.run("mkdir -p /export && mount /dev/sd1a /export")
    start_server(machine, exports="/export -ro -maproot=0")
    root, root2 = root_handle(namespace, machine, tmp_path), v2_root(namespace, machine, tmp_path)
    found = calls(namespace, machine, tmp_path, "udp", [v3(3, xdr_opaque(root) + xdr_opaque(b"fifo")),
                                                         v2(4, root2 + xdr_opaque(b"fifo"))])
    fifo, fifo2 = xdr_opaque(handle_of(found[0])), nfs_status(found[1])[1][:32]
    leave_times, no_guard = struct.pack(">II", 0, 0), struct.pack(">I", 0)
    mode_and_size = struct.pack(">IIII", 1, 0o666, 0, 0) + struct.pack(">IQ", 1, 0) + leave_times + no_guard
    mode_only = struct.pack(">IIII", 1, 0o666, 0, 0) + struct.pack(">I", 0) + leave_times + no_guard
    unset = 0xFFFFFFFF
    v2_mode_and_size = struct.pack(">8I", 0o666, unset, unset, 0, unset, unset, unset, unset)
    r = calls(namespace, machine, tmp_path, "udp", [v3(2, fifo + mode_and_size), v3(2, fifo + mode_only),
                                                     v2(2, fifo2 + v2_mode_and_size)])
    assert [nfs_status(reply)[0] for reply in r] == [30, 30, 30]  # EROFS
    listing = machine.run("ls -l /export/fifo")
    assert listing.startswith("prw------- "), listing
    machine.halt()


def test_setattr_refuses_a_time_that_is_not_one(lab, namespace, tmp_path):  # noqa: F811
    """A second or more of nanoseconds (version 3) or of microseconds (version 2) is refused and leaves the
    file's times alone; the largest fractions are taken. Version 2's one exception, a whole second of
    microseconds, is its clients' way to ask for the server's time."""
    machine = on_tap(lab, namespace, lab.root_disk({"/export/file": b"x"}))
    start_server(machine)
    root, root2 = root_handle(namespace, machine, tmp_path), v2_root(namespace, machine, tmp_path)
    found = calls(namespace, machine, tmp_path, "udp", [v3(3, xdr_opaque(root) + xdr_opaque(b"file")),
                                                         v2(4, root2 + xdr_opaque(b"file"))])
    file, file2 = xdr_opaque(handle_of(found[0])), nfs_status(found[1])[1][:32]
    unset, client_time = 0xFFFFFFFF, 2

    def times3(nanoseconds):
        return (struct.pack(">4I", 0, 0, 0, 0) + struct.pack(">3I", client_time, 1000, nanoseconds)
                + struct.pack(">3I", client_time, 2000, nanoseconds) + struct.pack(">I", 0))

    def times2(microseconds):
        return struct.pack(">8I", unset, unset, unset, unset, 1000, 0, 2000, microseconds)

    getattr3 = v3(1, file)
    r = calls(namespace, machine, tmp_path, "udp", [
        v3(2, file + times3(999_999_999)), v3(2, file + times3(10**9)), v3(2, file + times3(0xFFFFFFFF)),
        v2(2, file2 + times2(10**6 + 1)), v2(2, file2 + times2(0xFFFFFFFE)), getattr3,
        v2(2, file2 + times2(999_999)), getattr3,
        v2(2, file2 + struct.pack(">8I", unset, unset, unset, unset, 1000, 10**6, 2000, 10**6)), getattr3])
    assert [nfs_status(reply)[0] for reply in r] == [0, 22, 22, 5, 5, 0, 0, 0, 0, 0]  # INVAL; version 2 has only IO
    times = [struct.unpack(">4I", nfs_status(reply)[1][60:76]) for reply in (r[5], r[7], r[9])]  # atime, mtime
    assert times[:2] == [(1000, 999_999_999, 2000, 999_999_999), (1000, 0, 2000, 999_999_000)]
    atime, _, mtime, _ = times[2]
    assert atime == mtime and mtime not in (1000, 2000), times[2]  # the server's clock, not the seconds sent
    machine.halt()


def test_nfssvc_refusals_and_the_last_nfsd_taking_the_sockets_down(lab, namespace):  # noqa: F811
    machine = guest_on_tap(lab, namespace)
    machine.guest("nfs/server")
    messages = machine.run("dmesg")
    assert "mountd_set_exports_list: the set command takes one entry at a time" in messages
    assert "mountd_set_exports_list: unknown command 0x600" in messages
    start_server(machine)
    assert "ready and waiting" in namespace.run_beside(machine, "rpcinfo", "-u", GUEST, "nfs", "3")
    machine.run("kill %1; sleep 1")
    assert "ready and waiting" not in namespace.run_beside(machine, "rpcinfo", "-n", "2049", "-u", GUEST, "nfs",
                                                           "3")
    machine.start("nfsd -n 2 &")
    machine.run("sleep 1")
    assert "ready and waiting" in namespace.run_beside(machine, "rpcinfo", "-u", GUEST, "nfs", "3")


def nfsstats(machine):
    raw = re.search(r"nfsstats ([0-9a-f]+)", machine.run("/tests/nfs/stat -s"))[1]
    return struct.unpack("<83I", bytes.fromhex(raw))


def v2(procedure, args, **extra):
    return {"call": [NFS, 2, procedure], "args": args.hex(), "port": 702, **extra}


def v2_write(fh, offset, data, claimed=None):
    length = len(data) if claimed is None else claimed
    return v2(8, fh + struct.pack(">III", 0, offset, 0) + struct.pack(">I", length) + data + b"\0" * (-len(data) % 4))


def v2_created(namespace, machine, tmp_path, root):  # noqa: F811
    """The version 2 handle of /export/gathered, made empty in the export whose handle is `root`."""
    sattr = struct.pack(">8I", 0o100644, *[0xFFFFFFFF] * 2, 0, *[0xFFFFFFFF] * 4)
    (created,) = calls(namespace, machine, tmp_path, "udp", [v2(9, root + xdr_opaque(b"gathered") + sattr)])
    status, body = nfs_status(created)
    assert status == 0
    return body[:32]


def test_version_2_writes_are_gathered_and_the_later_data_wins(lab, namespace, tmp_path):  # noqa: F811
    machine = guest_on_tap(lab, namespace)
    start_server(machine)
    getport = struct.pack(">IIII", MOUNT, 1, 17, 0)
    (port_reply,) = calls(namespace, machine, tmp_path, "udp",
                          [{"call": [PORTMAP, 2, 3], "args": getport.hex(), "to": 111, "port": 700}])
    mountd = struct.unpack(">I", accepted(port_reply)[1][:4])[0]
    (mnt,) = calls(namespace, machine, tmp_path, "udp", [{"call": [MOUNT, 1, 1], "to": mountd, "port": 701,
                                                          "args": xdr_opaque(b"/export").hex()}])
    status, root = struct.unpack(">I", accepted(mnt)[1][:4])[0], accepted(mnt)[1][4:36]
    assert status == 0
    fh = v2_created(namespace, machine, tmp_path, root)
    before = nfsstats(machine)[82]
    (first,) = calls(namespace, machine, tmp_path, "udp", [{"port": 707, "burst": [v2_write(fh, 0, b"a" * 8192),
                                                                       v2_write(fh, 8192, b"b" * 8192)]}])
    merged = nfsstats(machine)[82] - before
    (second,) = calls(namespace, machine, tmp_path, "udp", [{"port": 708, "burst": [v2_write(fh, 0, b"c" * 8192),
                                                                        v2_write(fh, 4096, b"d" * 8192)]}])
    (malformed,) = calls(namespace, machine, tmp_path, "udp", [v2_write(fh, 0, b"e" * 100, claimed=8192)])
    assert len(first) == 2 and merged == 1
    for reply in first:
        status, attributes = nfs_status(reply)
        assert status == 0 and struct.unpack(">I", attributes[20:24])[0] == 16384
    assert len(second) == 2 and all(nfs_status(reply)[0] == 0 for reply in second)
    assert nfs_status(malformed)[0] == 5
    machine.halt()
    assert machine.disks[0].read("/export/gathered") == b"c" * 4096 + b"d" * 8192 + b"b" * 4096


def test_overlapping_version_2_writes_of_many_threads_land_in_the_order_sent(lab, namespace, tmp_path):  # noqa: F811
    """Bursts of version 2 writes to one file that continue and overlap one another, served by four nfsds: the
    file holds what the writes give in the order they were sent. Overlapping writes of one file were taken
    by several threads at once, and whichever got the file's lock last won, often the earlier data."""
    machine = guest_on_tap(lab, namespace)
    start_server(machine, nfsd="-n 4")
    fh = v2_created(namespace, machine, tmp_path, v2_root(namespace, machine, tmp_path))
    dice = random.Random(68)
    region = 16384  # each burst's own, so that later bursts do not hide what an earlier one left
    expected = bytearray()
    bursts = []
    for number in range(40):
        base, burst, end = number * region, [], 0
        for _ in range(dice.randrange(4, 10)):
            size = dice.choice([1, 100, 1024, 4096, 8192, dice.randrange(1, 8193)])
            offset = end if burst and dice.random() < 0.4 else dice.randrange(0, region - size)
            offset = min(offset, region - size)
            end = offset + size
            data = bytes([dice.randrange(1, 256)]) * size
            burst.append(v2_write(fh, base + offset, data))
            expected.extend(bytes(max(0, base + end - len(expected))))
            expected[base + offset:base + end] = data
        bursts.append({"port": 707, "burst": burst, "wait": 10})
    replies = calls(namespace, machine, tmp_path, "udp", bursts)
    assert [len(r) for r in replies] == [len(b["burst"]) for b in bursts]
    assert all(nfs_status(reply)[0] == 0 for r in replies for reply in r)
    machine.halt()
    written = machine.disks[0].read("/export/gathered")
    wrong = [at for at in range(len(expected)) if written[at:at + 1] != expected[at:at + 1]]
    assert len(written) == len(expected) and not wrong, (len(written), len(expected), wrong[:1], len(wrong))


@pytest.mark.parametrize("exports, intruder", [
    ("/export -maproot=0", {"from": PEER_ADDRESS, "port": 40000}),     # from a port that is not reserved
    (f"/export {PEER_ADDRESS} -maproot=0", {"from": SECOND, "port": 709}),  # from an address not exported to
])
def test_a_write_waiting_to_be_gathered_takes_no_other_clients_write_along(lab, namespace, tmp_path, exports,
                                                                           intruder):  # noqa: F811
    """A version 2 write that continues one waiting to be gathered, sent by the same user from a source the
    export refuses, is refused on its own rather than written with the first one."""
    namespace.run("ip", "addr", "add", f"{SECOND}/24", "dev", "tap0")
    machine = guest_on_tap(lab, namespace)
    start_server(machine, exports=exports)
    fh = v2_created(namespace, machine, tmp_path, v2_root(namespace, machine, tmp_path))
    (replies,) = calls(namespace, machine, tmp_path, "udp", [{"port": 707, "burst": [
        {**v2_write(fh, 0, b"a" * 8192), "xid": 1001}, {**v2_write(fh, 8192, b"b" * 8192), "xid": 1002, **intruder}]}])
    by_xid = {struct.unpack(">I", reply[:4])[0]: reply for reply in replies}
    status, attributes = nfs_status(by_xid[1001])
    assert status == 0 and struct.unpack(">I", attributes[20:24])[0] == 8192
    if intruder["port"] >= 1024:  # AUTH_TOOWEAK
        assert struct.unpack(">III", by_xid[1002][4:16]) == (1, 1, 1) and by_xid[1002][16:20] == struct.pack(">I", 5)
    else:
        assert nfs_status(by_xid[1002])[0] == 13  # EACCES
    machine.halt()
    assert machine.disks[0].read("/export/gathered") == b"a" * 8192


NAMES_PROGRAM = Path(__file__).resolve().parents[2] / "peers" / "nfs_names.c"
SIZES = [1, 65535, 65536, 65537, 196609, 4 << 20]


def test_libnfs_copies_in_names_and_reads_back(lab, namespace, tmp_path):  # noqa: F811
    program = tmp_path / "nfs_names"
    subprocess.run(["cc", "-o", str(program), str(NAMES_PROGRAM), "-lnfs"], check=True)
    machine = guest_on_tap(lab, namespace)
    start_server(machine)
    machine.run("chmod 777 /export")
    url = f"nfs://{GUEST}/export"
    for size in SIZES:
        source = tmp_path / f"in{size}"
        source.write_bytes(pattern(size, size % 251))
        said = namespace.run_beside(machine, "nfs-cp", str(source), f"{url}/f{size}", timeout=300)
        assert "error" not in said.lower() and "failed" not in said.lower(), said
    for size in SIZES:
        back = tmp_path / f"out{size}"
        namespace.run_beside(machine, "nfs-cp", f"{url}/f{size}", str(back), timeout=300)
        assert hashlib.sha256(back.read_bytes()).digest() == hashlib.sha256(pattern(size, size % 251)).digest()
    said = namespace.run_beside(machine, str(program), GUEST, "/export",
                                "mkdir", "/d", "--", "mkdir", "/d/e", "--", "symlink", "f1", "/d/s", "--",
                                "mknod", "/d/fifo", "--", "link", "/f1", "/d/hard", "--",
                                "rename", "/f65535", "/d/moved", "--", "stat", "/f1", "--", "readlink", "/d/s",
                                "--", "stat", "/d/fifo", "--", "unlink", "/f65536", "--", "rmdir", "/d/e", "--",
                                "rmdir", "/d")
    lines = said.strip().splitlines()
    assert lines[:6] == ["ok"] * 6, said
    assert lines[6].split()[1:] == ["2", "1"] and lines[7] == "f1", said
    assert lines[8].startswith("10644 "), said
    assert lines[9:11] == ["ok", "ok"] and lines[11].startswith("error"), said
    listing = namespace.run_beside(machine, "nfs-ls", "-R", url)
    assert "moved" in listing and "fifo" in listing and "f65536" not in listing, listing
    machine.halt()
    disk = machine.disks[0]
    disk.check()
    assert disk.read("/export/d/moved") == pattern(65535, 65535 % 251)
    assert disk.read(f"/export/f{4 << 20}") == pattern(4 << 20, (4 << 20) % 251)


def test_public_lookups_and_a_kerberos_credential(lab, namespace, tmp_path):  # noqa: F811
    disk = lab.root_disk({"/export/a/b/c": b"deep\n", "/export/site/index.html": b"<p>\n"})
    machine = on_tap(lab, namespace, disk)
    start_server(machine, exports="/export -public -index=index.html -maproot=0")
    public = struct.pack(">I", 0)
    # A full-name credential: form 0, a ticket of 8 bytes, and one word after it; its verifier, form 0.
    kerberos = {"flavour": 4, "credential": struct.pack(">II", 0, 8).hex() + "11" * 8 + "00000000",
                "verifier": struct.pack(">III", 4, 16, 0).hex() + "22" * 12}
    r = calls(namespace, machine, tmp_path, "udp", [
        # The public handle stands for the root of the exported file system.
        v3(3, public + xdr_opaque(b"export/a/b/c")),
        v3(3, public + xdr_opaque(b"export/site")),
        v3(3, public + xdr_opaque(b"%2Fexport%2Fa")),
        v3(3, public + xdr_opaque(b"export/a/%2")),
        v3(1, public),
        *[v3(1, public, **kerberos) for _ in range(20)],
    ])
    deep, site, rooted, cut, stale = (nfs_status(x) for x in r[:5])
    assert deep[0] == 0 and struct.unpack(">Q", deep[1][4 + len(handle_of(r[0])) + 4 + 20:][:8])[0] == 5
    # The directory's index file comes back in its place.
    assert site[0] == 0 and struct.unpack(">I", site[1][4 + len(handle_of(r[1])) + 4:][:4])[0] == 1
    assert rooted[0] == 0 and cut[0] == 2 and stale[0] == 70
    for reply in r[5:]:
        assert struct.unpack(">III", reply[4:16]) == (1, 1, 1) and struct.unpack(">I", reply[16:20])[0] == 5


def v2_root(namespace, machine, tmp_path):  # noqa: F811
    getport = struct.pack(">IIII", MOUNT, 1, 17, 0)
    (port_reply,) = calls(namespace, machine, tmp_path, "udp",
                          [{"call": [PORTMAP, 2, 3], "args": getport.hex(), "to": 111, "port": 700}])
    mountd = struct.unpack(">I", accepted(port_reply)[1][:4])[0]
    (mnt,) = calls(namespace, machine, tmp_path, "udp", [{"call": [MOUNT, 1, 1], "to": mountd, "port": 701,
                                                          "args": xdr_opaque(b"/export").hex()}])
    assert struct.unpack(">I", accepted(mnt)[1][:4])[0] == 0
    return accepted(mnt)[1][4:36]


RENAMES = [
    # from, to, version 3 status, version 2 status
    (b"dir", b"file", 17, 21),
    (b"file", b"dir", 17, 20),
    (b".", b"elsewhere", 22, 5),
    (b"file", b"file", 0, 0),
    (b"file", b"other", 0, 0),
]


@pytest.mark.parametrize("version", [2, 3])
def test_rename_answers_each_case_of_its_table(lab, namespace, tmp_path, version):  # noqa: F811
    disk = lab.root_disk({"/export/dir/inner": b"", "/export/other": b"other\n"})
    machine = on_tap(lab, namespace, disk)
    start_server(machine)
    if version == 3:
        fh = xdr_opaque(root_handle(namespace, machine, tmp_path))
        call = v3
    else:
        fh = v2_root(namespace, machine, tmp_path)
        call = v2
    rename = 14 if version == 3 else 11
    for source, target, v3_status, v2_status in RENAMES:
        machine.run("echo file > /export/file")
        (reply,) = calls(namespace, machine, tmp_path, "udp",
                         [call(rename, fh + xdr_opaque(source) + fh + xdr_opaque(target))])
        assert nfs_status(reply)[0] == (v3_status if version == 3 else v2_status), (source, target)
    listing = machine.run("ls /export")
    assert "other" in listing and "dir" in listing and "file" not in listing, listing


def pool_counts(machine):
    said = machine.run("/tests/nfs/names pools - nfsrvdescpl")
    return int(re.search(r"nfsrvdescpl (\d+)", said)[1]), int(re.search(r"mbufs (\d+)", said)[1])


def test_a_flood_and_garbage_leave_the_server_serving_with_its_memory_back(lab, namespace, tmp_path):  # noqa: F811
    machine = guest_on_tap(lab, namespace)
    start_server(machine)
    fh = xdr_opaque(root_handle(namespace, machine, tmp_path))
    # The level is taken once the pools have served a little, so that what their caches keep counts too.
    calls(namespace, machine, tmp_path, "udp", [{"flood": v3(1, fh), "count": 50, "port": 711}])
    descriptors, mbufs = pool_counts(machine)
    machine.start("sh -c 'while :; do /tests/nfs/names pools - nfsrvdescpl >> /tmp/samples; sleep 1; done' &")
    machine.run("sleep 1")
    r = calls(namespace, machine, tmp_path, "udp", [{"flood": v3(1, fh), "count": 20000, "port": 709},
                                                     v3(1, fh),
                                                     {"garbage": 2000, "port": 710, "wait": 3},
                                                     v3(1, fh)])
    # Garbage queued ahead of a call neither gets an answer nor holds the call up.
    assert r[0] > 0 and nfs_status(r[1])[0] == 0 and r[2] == 0 and nfs_status(r[3])[0] == 0
    machine.run("kill %2; sleep 2")
    text = machine.run("cat /tmp/samples")
    held = [int(n) for n in re.findall(r"nfsrvdescpl (\d+)", text)]
    queued = [int(n) for n in re.findall(r"mbufs (\d+)", text)]
    assert held and max(held) <= 16 and max(queued) < mbufs + 3000, text
    after = pool_counts(machine)
    assert after[0] == descriptors and after[1] < mbufs + 64, (descriptors, mbufs, after)
