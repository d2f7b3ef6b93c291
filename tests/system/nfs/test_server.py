"""The kernel's NFS server with portmap, mountd and nfsd on a machine behind the TAP, judged by clients that
nobody here wrote: rpcinfo and libnfs's tools from the namespace, and tshark on the wire. These need root;
without it they are skipped."""

import hashlib
import re

import pytest

from net.test_inet_tap import GUEST, PEER, guest_on_tap, namespace, needs_root  # noqa: F401
from machine import pattern
from nfs.ganesha import tshark_nfs

pytestmark = needs_root

EXPORTS = "/export -maproot=0"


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
