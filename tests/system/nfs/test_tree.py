"""A tree of every kind of file copied onto nfs-ganesha and read back: what the host finds must be what the guest
wrote (SHA-256, link counts, modes, link texts), and what the guest reads back after a fresh mount must be
what it copied."""

import hashlib
import os
import re
import stat
import time

import pytest

from machine import pattern
from net.test_inet_tap import GUEST, GUEST_MAC, PEER, NamespacedMachine, namespace, needs_root  # noqa: F401
from nfs.ganesha import Ganesha, needs_ganesha, tshark_nfs
from nfs.test_ganesha import STAT_LINE, guest_stats

pytestmark = [needs_root, needs_ganesha]

SIZES = {"empty": 0, "one": 1, "page_less_one": 4095, "page": 4096, "two_pages_and_one": 8193, "large": 1 << 20}
SPARSE_AT = 100 << 20
LONG_LINK = "l" * 1023  # the longest symlink(2) takes: a path and its NUL in 1024 bytes


@pytest.fixture
def export(tmp_path):
    tree = tmp_path / "export"
    tree.mkdir()
    tree.chmod(0o777)
    return tree


def source_files():
    return {f"/src/{name}": (pattern(size, seed), 0o640 + seed % 8) for seed, (name, size) in enumerate(SIZES.items())}


def cksums(machine, folder):
    output = machine.run(f"cksum {' '.join(f'{folder}/{name}' for name in SIZES)}")
    return {line.split()[-1].rsplit("/", 1)[1]: line.split()[:2] for line in output.splitlines() if line.strip()}


@pytest.mark.parametrize("options", ["nfsv3,udp", "nfsv3,tcp,rdirplus", "nfsv3,udp,xlatecookie"])
def test_a_tree_copied_in_reads_back_the_same_on_host_and_guest(lab, namespace, tmp_path, export,  # noqa: F811
                                                                options):
    pcap = tmp_path / "tree.pcap"
    namespace.capture(pcap)
    server = Ganesha(namespace, tmp_path, export)
    try:
        machine = NamespacedMachine(namespace, [lab.root_disk(source_files())],
                                    ["--net", f"builtin=tap:tap0,mac={GUEST_MAC}"])
        lab._machines.append(machine)
        machine.await_shell()
        machine.run(f"ifconfig le0 inet {GUEST}/24 up")
        machine.run("mkdir -p /mnt/nfs")
        mount = f"mount -t nfs -o {options} {PEER}:{export} /mnt/nfs"
        machine.run(mount, seconds=120)
        machine.run("cp -p -R /src /mnt/nfs/tree", seconds=300)
        machine.run("cd /mnt/nfs/tree && ln two_pages_and_one hard && ln -s a short && cd /")
        # The shell's lines are shorter than the link.
        machine.run(f"q={LONG_LINK[:341]}; ln -s $q$q$q /mnt/nfs/tree/long")
        machine.run("/tests/nfs/names fifo /mnt/nfs/tree/fifo")
        machine.run(f"dd if=/src/one of=/mnt/nfs/tree/sparse bs=1 seek={SPARSE_AT}")
        written = cksums(machine, "/src")
        machine.run("umount /mnt/nfs")
        machine.run(mount, seconds=120)
        assert cksums(machine, "/mnt/nfs/tree") == written
        seen = guest_stats(machine, "/mnt/nfs/tree/hard", "/mnt/nfs/tree/two_pages_and_one", "/mnt/nfs/tree/fifo",
                           "/mnt/nfs/tree/sparse")
        machine.run("umount /mnt/nfs")
    finally:
        server.stop()

    tree = export / "tree"
    for seed, (name, size) in enumerate(SIZES.items()):
        data = (tree / name).read_bytes()
        assert hashlib.sha256(data).digest() == hashlib.sha256(pattern(size, seed)).digest(), name
        assert stat.S_IMODE((tree / name).stat().st_mode) == 0o640 + seed % 8, name
    assert os.stat(tree / "hard").st_ino == os.stat(tree / "two_pages_and_one").st_ino
    assert os.stat(tree / "hard").st_nlink == 2
    assert os.readlink(tree / "short") == "a" and os.readlink(tree / "long") == LONG_LINK
    assert stat.S_ISFIFO(os.lstat(tree / "fifo").st_mode)
    sparse = os.stat(tree / "sparse")
    assert sparse.st_size == SPARSE_AT + 1 and sparse.st_blocks * 512 < 1 << 20
    with open(tree / "sparse", "rb") as f:
        f.seek(SPARSE_AT)
        assert f.read() == pattern(1, 1)
    # The guest sees the links and types the host has.
    assert seen["/mnt/nfs/tree/hard"][7] == 2 == seen["/mnt/nfs/tree/two_pages_and_one"][7]
    assert seen["/mnt/nfs/tree/hard"][6] == os.stat(tree / "hard").st_ino
    assert stat.S_ISFIFO(int(str(seen["/mnt/nfs/tree/fifo"][0]), 8))
    assert seen["/mnt/nfs/tree/sparse"][3] == SPARSE_AT + 1
    time.sleep(2)
    assert not tshark_nfs(pcap, "_ws.malformed", "frame.number")
    assert tshark_nfs(pcap, "nfs.procedure_v3 == 11 && rpc.msgtyp == 0", "nfs.type") == [["7"]]


@pytest.fixture
def ganesha(namespace, tmp_path, export):  # noqa: F811
    server = Ganesha(namespace, tmp_path, export)
    yield server
    server.stop()


def test_a_store_through_a_mapping_reaches_the_server_at_msync(lab, namespace, ganesha, export):  # noqa: F811
    from nfs.test_ganesha import mounted

    (export / "mapped").write_bytes(b"x" * 5000)
    machine = mounted(lab, namespace, export, "nfsv3,udp")
    machine.start("/tests/nfs/names mmap /mnt/nfs/mapped stored-through-a-map")
    machine.expect("msync ok")
    # Still open and mapped: only the sync can have sent it.
    assert (export / "mapped").read_bytes() == b"stored-through-a-map" + b"x" * (5000 - 20)
    machine.send("\r")
    assert "close ok" in machine.finish()
    machine.run("umount /mnt/nfs")


def test_an_appending_writer_past_its_size_limit_gets_sigxfsz_and_efbig(lab, namespace, ganesha, export):  # noqa: F811
    from nfs.test_ganesha import mounted

    (export / "log").write_bytes(b"b" * 2500)
    os.chmod(export / "log", 0o666)
    machine = mounted(lab, namespace, export, "nfsv3,tcp")
    output = machine.run("/tests/nfs/names limit /mnt/nfs/log 10000")
    # 2500 bytes were there: seven whole writes fit, the eighth would pass the limit.
    assert "wrote 7000 then EFBIG, SIGXFSZ 1" in output, output
    assert "close ok" in output
    machine.run("umount /mnt/nfs")
    assert (export / "log").read_bytes() == b"b" * 2500 + b"a" * 7000


ROUNDS = 30  # 200 were run by hand; each round takes about a second of real time


def nfs_levels(machine):
    output = machine.run("/tests/nfs/names pools - nfsnodepl nfsvapl")
    return {name: int(count) for name, count in re.findall(r"^(\S+) (\d+)$", output, re.M)}


def test_unmounts_during_background_writes_end_busy_or_clean_and_free_what_they_held(lab, namespace, ganesha,  # noqa: F811
                                                                                    export):
    from nfs.test_ganesha import mounted

    machine = mounted(lab, namespace, export, "nfsv3,udp")
    machine.run("umount /mnt/nfs; dd if=/dev/zero of=/tmp/megabyte bs=65536 count=16")
    before = nfs_levels(machine)
    mount = f"mount -t nfs -o nfsv3,udp {PEER}:{export} /mnt/nfs"
    said = machine.run(f"for i in $(seq {ROUNDS}); do {mount}; cp /tmp/megabyte /mnt/nfs/w$i & umount /mnt/nfs; "
                       "echo umount=$?; wait; umount /mnt/nfs 2>/dev/null; done; true", seconds=900)
    outcomes = re.findall(r"umount=(\d)", said)
    assert len(outcomes) == ROUNDS
    assert "panic" not in machine.log
    failures = said.lower().count("busy")
    assert outcomes.count("1") == failures, said[-2000:]
    # Nodes, their attribute records and mbufs come back once the last mount is gone.
    for _ in range(10):
        after = nfs_levels(machine)
        if all(after[name] <= before[name] + (8 if name == "mbufs" else 0) for name in before):
            break
        machine.run("sleep 2")
    assert all(after[name] <= before[name] + (8 if name == "mbufs" else 0) for name in before), (before, after)
    sizes = [path.stat().st_size for path in export.iterdir() if path.name.startswith("w")]
    assert all(size in (0, 1 << 20) for size in sizes), sizes
