"""The NFS client against the scripted server of tests/peers/nfs_peer.py, in a network namespace behind the
TAP: version 2, which no Debian server speaks, and the replies that no real server sends on purpose. tshark
judges the wire, the peer's own answers included. These need root; without it they are skipped."""

import json
import os
import re
import struct
import subprocess
import time
from pathlib import Path

import pytest

from net.test_inet_tap import GUEST, PEER, guest_on_tap, namespace, needs_root  # noqa: F401
from nfs.ganesha import tshark_nfs
from nfs.test_ganesha import STAT_LINE, guest_stats, mbuf_levels, mbuf_levels_return, written_pattern

pytestmark = needs_root

PEER_PROGRAM = Path(__file__).resolve().parents[2] / "peers" / "nfs_peer.py"


class ScriptedServer:
    def __init__(self, namespace, folder, export):  # noqa: F811
        self.switches = folder / "switches.json"
        self.set()
        self.process = namespace.start("/usr/bin/python3", str(PEER_PROGRAM), str(export), str(self.switches),
                                       PEER, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        assert self.process.stdout.readline().strip() == "serving"

    def set(self, **switches):
        self.switches.write_text(json.dumps(switches))


@pytest.fixture
def export(tmp_path):
    tree = tmp_path / "export"
    tree.mkdir()
    (tree / "file").write_bytes(b"y" * 3000)
    os.chown(tree / "file", 42, 43)
    (tree / "dir").mkdir()
    (tree / "dir" / "name").write_text("name\n")
    return tree


@pytest.fixture
def peer(namespace, tmp_path, export):  # noqa: F811
    return ScriptedServer(namespace, tmp_path, export)


def mounted(lab, namespace, export, options, pcap):  # noqa: F811
    namespace.capture(pcap)
    machine = guest_on_tap(lab, namespace)
    machine.run("mkdir -p /mnt/nfs")
    machine.run(f"mount -t nfs -o {options} {PEER}:{export} /mnt/nfs", seconds=120)
    return machine


def v2_stat(path):
    st = os.stat(path)
    microseconds = st.st_mtime_ns // 1000 % 10**6
    return (int(oct(st.st_mode)[2:]), st.st_uid, st.st_gid, st.st_size, st.st_mtime_ns // 10**9,
            microseconds * 1000, st.st_ino & 0xffffffff, st.st_nlink)


def nfsstats(machine):
    raw = re.search(r"nfsstats ([0-9a-f]+)", machine.run("/tests/nfs/stat -s"))[1]
    counters = struct.unpack("<83I", bytes.fromhex(raw))
    return {"requests": counters[71], "unexpected": counters[73], "invalid": counters[74]}


@pytest.mark.parametrize("transport", ["udp", "tcp"])
def test_a_version_2_mount_shows_the_server_as_it_is(lab, namespace, peer, export, tmp_path, transport):  # noqa: F811
    pcap = tmp_path / "nfs.pcap"
    machine = mounted(lab, namespace, export, f"nfsv2,{transport},wsize=100000,resvport", pcap)
    assert "wsize 8192" in machine.run("mount -t nfs -o getargs /mnt/nfs")
    paths = {"/mnt/nfs": export, "/mnt/nfs/file": export / "file", "/mnt/nfs/dir/name": export / "dir" / "name"}
    seen = guest_stats(machine, *paths)
    for guest_path, host_path in paths.items():
        assert seen[guest_path] == v2_stat(host_path), guest_path
    df = machine.run("/tests/nfs/stat -f /mnt/nfs")
    machine.run("umount /mnt/nfs")
    assert not tshark_nfs(pcap, "_ws.malformed", "frame.number")
    assert tshark_nfs(pcap, f"ip.src == {GUEST} && nfs.procedure_v2", "frame.number")
    assert not tshark_nfs(pcap, f"ip.src == {GUEST} && nfs.procedure_v3", "frame.number")
    ports = tshark_nfs(pcap, f"ip.src == {GUEST} && nfs.procedure_v2", f"{transport}.srcport")
    assert ports and all(int(port) < 1024 for (port,) in ports), ports
    statfs = tshark_nfs(pcap, "nfs.procedure_v2 == 17 && rpc.msgtyp == 1", "nfs.statfs.bsize",
                        "nfs.statfs.blocks", "nfs.statfs.bfree", "nfs.statfs.bavail")
    bsize, blocks, bfree, bavail = statfs[-1]
    assert f"frsize {bsize} " in df and f"blocks {blocks} bfree {bfree} bavail {bavail} " in df


HOSTILE = [
    # switches, version, what a stat of a name then says
    ({"lookup": "self"}, "nfsv2", "EBADRPC"),
    ({"lookup": "self"}, "nfsv3", "EBADRPC"),
    ({"lookup": "handle0"}, "nfsv3", "EBADRPC"),
    ({"lookup": "handle65"}, "nfsv3", "EBADRPC"),
    ({"lookup": "stale"}, "nfsv3", "ESTALE"),
    ({"lookup": "stale"}, "nfsv2", "ESTALE"),
    ({"bigsize": True}, "nfsv3", "EFBIG"),
    ({"deny": "rpcmismatch"}, "nfsv3", "EOPNOTSUPP"),
    ({"deny": "progunavail"}, "nfsv2", "EPROTONOSUPPORT"),
]


@pytest.mark.parametrize("transport", ["udp", "tcp"])
def test_hostile_replies_give_errors_and_the_mount_goes_on(lab, namespace, peer, export, tmp_path,  # noqa: F811
                                                            transport):
    pcap = tmp_path / "nfs.pcap"
    machine = mounted(lab, namespace, export, f"nfsv3,{transport},noac", pcap)
    for switches, version, error in HOSTILE:
        machine.run("umount /mnt/nfs")
        machine.run(f"mount -t nfs -o {version},{transport},noac {PEER}:{export} /mnt/nfs")
        peer.set(**switches)
        said = machine.run("/tests/nfs/stat /mnt/nfs/dir/name")
        assert f"error {error}" in said, (switches, version, said)
        peer.set()
        # The next look asks the server again, and finds the name.
        assert STAT_LINE.search(machine.run("/tests/nfs/stat /mnt/nfs/dir/name")), (switches, version)
    before = nfsstats(machine)
    peer.set(before="xid")
    assert STAT_LINE.search(machine.run("/tests/nfs/stat /mnt/nfs/file"))
    peer.set(before="call")
    assert STAT_LINE.search(machine.run("/tests/nfs/stat /mnt/nfs/file"))
    peer.set()
    after = nfsstats(machine)
    assert after["unexpected"] > before["unexpected"] and after["invalid"] > before["invalid"]
    machine.run("umount /mnt/nfs")
    # The peer's own answers, hostile ones included, are well-formed RPC.
    assert not tshark_nfs(pcap, f"ip.src == {PEER} && _ws.malformed && !nfs.fh.length", "frame.number")


def test_a_listed_name_with_its_directorys_own_handle_is_left_out_of_the_caches(lab, namespace, peer, export,  # noqa: F811
                                                                                 tmp_path):
    machine = mounted(lab, namespace, export, "nfsv3,tcp,rdirplus", tmp_path / "nfs.pcap")
    peer.set(plus_self=True)
    assert "name" in machine.run("ls -a /mnt/nfs/dir").split()
    peer.set()
    # The directory keeps its own attributes, and the name is looked up on the server, which gives the
    # file's own handle.
    seen = guest_stats(machine, "/mnt/nfs/dir", "/mnt/nfs/dir/name")
    assert str(seen["/mnt/nfs/dir"][0]).startswith("40"), seen
    assert str(seen["/mnt/nfs/dir/name"][0]).startswith("100") and seen["/mnt/nfs/dir/name"][3] == 5, seen
    machine.run("umount /mnt/nfs")


def test_a_directory_read_ends_when_replies_bring_no_names_or_old_ones(lab, namespace, peer, export,  # noqa: F811
                                                                       tmp_path):
    machine = mounted(lab, namespace, export, "nfsv3,tcp", tmp_path / "nfs.pcap")
    peer.set(readdir_stall=2)
    assert machine.run("ls -a /mnt/nfs/dir", seconds=60).split() == [".", ".."]
    # A server that lists every cookie from the start would be asked for the same names for ever.
    peer.set(readdir_repeat=True)
    assert "ls: " in machine.run("ls -a /mnt/nfs 2>&1", seconds=60, status=1)
    # One whose cookies go round through several blocks, each asked once, then read from the cache.
    many = export / "many"
    many.mkdir()
    for n in range(2000):
        (many / f"name{n:04}").touch()
    peer.set(readdir_back=[1500, 500])
    assert "ls: " in machine.run("ls -a /mnt/nfs/many 2>&1", seconds=60, status=1)
    peer.set()
    assert machine.run("ls -a /mnt/nfs/many | wc -l", seconds=60).split() == ["2002"]
    machine.run("umount /mnt/nfs")


@pytest.mark.parametrize("options", ["nfsv3,tcp", "nfsv3,tcp,rdirplus"])
def test_a_directory_listed_again_after_it_changed_starts_with_no_verifier(lab, namespace, peer, export,  # noqa: F811
                                                                           tmp_path, options):
    """A listing from cookie 0 carries the verifier 0 (RFC 1813), not the one of an earlier listing: a server
    that checks verifiers refuses that one once the directory changed, and the directory could not be listed
    again."""
    machine = mounted(lab, namespace, export, options, tmp_path / "nfs.pcap")
    peer.set(verifier=True)
    assert machine.run("ls -a /mnt/nfs/dir").split() == [".", "..", "name"]
    (export / "dir" / "new").touch()
    machine.run("sleep 5")  # past the attributes cached for the directory
    assert machine.run("ls -a /mnt/nfs/dir").split() == [".", "..", "name", "new"]
    machine.run("umount /mnt/nfs")


def test_a_name_for_an_ancestor_locks_no_parent_after_its_child(lab, namespace, peer, export, tmp_path):  # noqa: F811
    """"loop" in dir names the root, "dir2" in the root names dir: two lookups at once, one holding dir and
    waiting for the root, the other holding the root and waiting for dir, waited for each other for ever."""
    machine = mounted(lab, namespace, export, "nfsv3,tcp", tmp_path / "nfs.pcap")
    machine.run("ls /mnt/nfs/dir")
    peer.set(aliases={"loop": ".", "dir2": "dir"}, lookup_delay={"loop": 3})
    machine.run("/tests/nfs/stat /mnt/nfs/dir/loop > /tmp/loop & sleep 1; /tests/nfs/stat /mnt/nfs/dir2 > /tmp/dir2;"
                " wait", seconds=120)
    peer.set()
    for output, path in [("/tmp/loop", export), ("/tmp/dir2", export / "dir")]:
        assert int(STAT_LINE.search(machine.run(f"cat {output}"))[8]) == path.stat().st_ino
    machine.run("umount /mnt/nfs")


def test_udp_replies_count_only_from_the_servers_address_and_port(lab, namespace, peer, export,  # noqa: F811
                                                                    tmp_path):
    neighbour = "10.9.0.3"
    namespace.run("ip", "addr", "add", f"{neighbour}/24", "dev", "tap0")
    pcap = tmp_path / "nfs.pcap"
    machine = mounted(lab, namespace, export, "nfsv3,udp,noconn,noac", pcap)
    # A connected socket filters by itself; an unconnected one must do as well.
    for options in ("noconn", "noac"):
        machine.run("umount /mnt/nfs")
        machine.run(f"mount -t nfs -o nfsv3,udp,noac,{options} {PEER}:{export} /mnt/nfs")
        for forger in ([PEER, 3049], [neighbour, 2049]):
            peer.set(forge=forger)
            said = machine.run("/tests/nfs/stat /mnt/nfs/dir/name")
            peer.set()
            assert STAT_LINE.search(said), (options, forger, said)
    machine.run("umount /mnt/nfs")
    # mount's own call to the MOUNT daemon goes over UDP as well, and must not take another's answer.
    for forger in ([PEER, 3049], [neighbour, 635]):
        peer.set(forge=forger)
        said = machine.run(f"mount -t nfs -o nfsv3,udp {PEER}:{export} /mnt/nfs 2>&1", status=None)
        peer.set()
        assert machine.status == 0, (forger, said)
        machine.run("umount /mnt/nfs")
    forged = tshark_nfs(pcap, f"(ip.src == {neighbour} || udp.srcport == 3049) && nfs.status == 13", "rpc.xid")
    assert len(forged) >= 4


def test_a_reply_on_one_mounts_socket_answers_no_call_of_another(lab, namespace, peer, export, tmp_path):  # noqa: F811
    machine = mounted(lab, namespace, export, "nfsv3,udp,noac", tmp_path / "nfs.pcap")
    machine.run(f"mkdir -p /mnt/other && mount -t nfs -o nfsv3,udp,noac {PEER}:{export} /mnt/other")
    # Each call's forged twin reaches the other mount's socket while the call still waits for its answer.
    peer.set(cross=2)
    said = machine.run("/tests/nfs/stat /mnt/other/file & sleep 1; /tests/nfs/stat /mnt/nfs/dir/name; wait")
    peer.set()
    assert len(STAT_LINE.findall(said)) == 2 and "error" not in said, said
    machine.run("umount /mnt/other; umount /mnt/nfs")


def test_a_refusing_mount_daemon_gives_the_error_its_status_stands_for(lab, namespace, peer, export):  # noqa: F811
    machine = guest_on_tap(lab, namespace)
    machine.run("mkdir -p /mnt/nfs")
    for status, words in [(13, "Permission denied"), (10004, "Not supported"), (0xfffffffd, "Input/output error")]:
        peer.set(mount_status=status)
        said = machine.run(f"mount -t nfs -o udp {PEER}:{export} /mnt/nfs", status=None)
        assert machine.status != 0 and f"{export}: {words}" in said, (status, said)


def test_stream_replies_in_fragments_and_an_impossible_record(lab, namespace, peer, export, tmp_path):  # noqa: F811
    pcap = tmp_path / "nfs.pcap"
    machine = mounted(lab, namespace, export, "nfsv3,tcp,noac", pcap)
    peer.set(fragments=3)
    assert STAT_LINE.search(machine.run("/tests/nfs/stat /mnt/nfs/dir/name"))
    peer.set(mark=70000)
    machine.start("/tests/nfs/stat /mnt/nfs/file")
    machine.expect("impossible packet length", 60)
    peer.set()
    assert STAT_LINE.search(machine.finish(seconds=120))
    machine.run("umount /mnt/nfs")


@pytest.mark.long
def test_lost_calls_go_again_with_their_xid_and_try_later_with_new_ones(lab, namespace, peer, export,  # noqa: F811
                                                                         tmp_path):
    pcap = tmp_path / "nfs.pcap"
    machine = mounted(lab, namespace, export, "nfsv3,udp,noac", pcap)
    peer.set(drop=2)
    assert STAT_LINE.search(machine.run("/tests/nfs/stat /mnt/nfs/file", seconds=120))
    peer.set(trylater=3)
    assert STAT_LINE.search(machine.run("/tests/nfs/stat /mnt/nfs/dir", seconds=120))
    peer.set()
    machine.run("umount /mnt/nfs")
    calls = tshark_nfs(pcap, f"ip.src == {GUEST} && rpc.msgtyp == 0 && rpc.program == 100003",
                       "frame.time_relative", "rpc.xid", "nfs.procedure_v3")
    xids = [xid for _, xid, _ in calls]
    repeated = {xid for xid in xids if xids.count(xid) >= 3}
    assert repeated, "no call went out again with its xid"
    jukebox = tshark_nfs(pcap, f"ip.src == {PEER} && nfs.status == 10008", "frame.time_relative", "rpc.xid")
    assert len(jukebox) == 3
    answered = [float(t) for t, _ in jukebox]
    resent = [float(t) for t, xid, _ in calls if float(t) > answered[0]][:3]
    assert len({xid for _, xid in jukebox}) == 3
    gaps = [later - earlier for earlier, later in zip(answered, resent)]
    for gap, delay in zip(gaps, [1, 2, 4]):
        assert delay - 0.5 <= gap <= delay + 1.5, gaps


def test_an_ultrix_program_mounts_a_version_2_export(lab, namespace, peer, export, tmp_path):  # noqa: F811
    from ecoff import ZMAGIC, ecoff_program
    from net.test_inet_tap import GUEST_MAC, NamespacedMachine

    pcap = tmp_path / "nfs.pcap"
    namespace.capture(pcap)
    program = ecoff_program("compat/ultrix", ZMAGIC, "ultrix_start", 0x1234)
    disk = lab.root_disk({"/ultrix": (program, 0o755), "/where": "native", "/emul/ultrix/where": "emul"})
    machine = NamespacedMachine(namespace, [disk], ["--net", f"builtin=tap:tap0,mac={GUEST_MAC}"])
    lab._machines.append(machine)
    machine.await_shell()
    machine.run(f"ifconfig le0 inet {GUEST}/24 up; mkdir -p /mnt/nfs")
    handle = struct.pack(">Q", os.lstat(export).st_ino).hex() + "00" * 24
    # The handle says what is mounted; the name is only shown, and a short one fits the mount record's
    # 90 bytes whatever the length of the test's folder.
    name = f"{PEER}:/ultrix-export"
    said = machine.run(f"/ultrix nfs {PEER} {handle} /mnt/nfs {name}")
    assert f"ultrix nfs /mnt/nfs/file size {(export / 'file').stat().st_size}" in said
    assert f"{name} on /mnt/nfs type nfs" in machine.run("mount")
    machine.run("umount /mnt/nfs")
    ports = tshark_nfs(pcap, f"ip.src == {GUEST} && nfs.procedure_v2", "udp.srcport")
    assert ports and all(int(port) < 1024 for (port,) in ports)


def test_the_first_time_out_is_three_seconds_and_doubles(lab, namespace, peer, export, tmp_path):  # noqa: F811
    pcap = tmp_path / "nfs.pcap"
    getattr_ = 1
    peer.set(drop=3, drop_procedures=[getattr_])
    mounted(lab, namespace, export, "nfsv3,udp", pcap)
    time.sleep(2)
    sent = [float(t) for t, _ in tshark_nfs(pcap, f"ip.src == {GUEST} && nfs.procedure_v3 == 1 && rpc.msgtyp == 0",
                                            "frame.time_relative", "rpc.xid")]
    assert len(sent) >= 4
    gaps = [later - earlier for earlier, later in zip(sent, sent[1:4])]
    for gap, expected in zip(gaps, [3, 6, 12]):
        assert expected - 0.2 <= gap <= expected + 0.8, gaps


def test_a_signal_ends_a_hung_call_on_an_interruptible_mount(lab, namespace, peer, export, tmp_path):  # noqa: F811
    machine = mounted(lab, namespace, export, "nfsv3,udp,intr,noac", tmp_path / "nfs.pcap")
    machine.run("/tests/nfs/stat /mnt/nfs/file")
    peer.set(silent=True)
    said = machine.run("/tests/nfs/interrupt /mnt/nfs/file", seconds=120)
    peer.set()
    assert "after SIGUSR1 still waiting" in said
    ended = re.search(r"after SIGINT ended in (\d+) ms with EINTR", said)
    assert ended and int(ended[1]) < 500, said
    assert STAT_LINE.search(machine.run("/tests/nfs/stat /mnt/nfs/file"))


@pytest.mark.parametrize("transport", ["udp", "tcp"])
def test_version_2_reads_and_a_read_longer_than_asked(lab, namespace, peer, export, tmp_path, transport):  # noqa: F811
    (export / "big").write_bytes(bytes(i % 253 for i in range(20000)))
    pcap = tmp_path / "nfs.pcap"
    machine = mounted(lab, namespace, export, f"nfsv2,{transport}", pcap)
    machine.run("cp /mnt/nfs/big /tmp/big && cp /mnt/nfs/file /tmp/file", seconds=300)
    machine.run("umount /mnt/nfs")
    machine.run(f"mount -t nfs -o nfsv3,{transport} {PEER}:{export} /mnt/nfs")
    peer.set(readextra=8)
    refused = machine.run("cat /mnt/nfs/dir/name", status=None)
    assert machine.status != 0 and ("EBADRPC" in refused or "Malformed" in refused), refused
    peer.set()
    machine.run("umount /mnt/nfs")
    machine.halt()
    assert machine.disks[0].read("/tmp/big") == (export / "big").read_bytes()
    assert machine.disks[0].read("/tmp/file") == (export / "file").read_bytes()
    assert not tshark_nfs(pcap, f"ip.src == {PEER} && _ws.malformed && nfs.procedure_v2", "frame.number")


@pytest.mark.parametrize("transport", ["udp", "tcp"])
def test_garbled_results_give_errors_and_the_mount_goes_on(lab, namespace, peer, export, tmp_path,  # noqa: F811
                                                               transport):
    machine = mounted(lab, namespace, export, f"nfsv3,{transport},noac", tmp_path / "nfs.pcap")
    machine.run("/tests/nfs/stat /mnt/nfs/file /mnt/nfs/dir/name; cat /mnt/nfs/file > /dev/null")
    for seed in range(6):
        peer.set(garbage=seed)
        # No reads: a garbled size may make the file as long as it says, and reading it would never end.
        machine.run("for i in 1 2 3 4 5 6 7 8; do /tests/nfs/stat /mnt/nfs/file /mnt/nfs/dir/name /mnt/nfs/dir "
                    "/mnt/nfs/x$i; /tests/nfs/stat -r /mnt/nfs/file; done", status=None, seconds=300)
    peer.set()
    assert STAT_LINE.search(machine.run("/tests/nfs/stat /mnt/nfs/file /mnt/nfs/dir/name"))
    assert machine.run("cat /mnt/nfs/dir/name") == "name\n"
    machine.run("umount /mnt/nfs")


@pytest.mark.parametrize("transport", ["udp", "tcp"])
def test_version_2_writes_lists_and_changes_names_on_the_server(lab, namespace, peer, export, tmp_path,  # noqa: F811
                                                               transport):
    os.chmod(export, 0o777)
    pcap = tmp_path / "nfs.pcap"
    machine = mounted(lab, namespace, export, f"nfsv2,{transport}", pcap)
    # The peer's handles are inode numbers alone, which the host hands out again at once: the directory is
    # removed last, so that no new file gets its number while the client still knows it as a directory.
    said = machine.run("cd /mnt/nfs && mkdir made gone && cp file made/copy && "
                       "/tests/nfs/names write made/big 100000 </dev/null && echo x > made/doomed && "
                       "rm made/doomed && ls -a made; cd /", seconds=300)
    assert said.split() == ["written", "close", "ok", ".", "..", "big", "copy"], said
    assert (export / "made" / "copy").read_bytes() == (export / "file").read_bytes()
    assert (export / "made" / "big").read_bytes() == bytes(i * 7 % 251 for i in range(100000))
    # The server's ENOSPC reaches the program once: by the write, or at the latest by the close.
    peer.set(enospc=True)
    said = machine.run("/tests/nfs/names write /mnt/nfs/made/full 20000 </dev/null; "
                       "/tests/nfs/names write /mnt/nfs/made/after 20000 </dev/null", status=None)
    assert said.count("ENOSPC") + said.count("No space left on device") == 1, said
    assert (export / "made" / "after").read_bytes() == bytes(i * 7 % 251 for i in range(20000))
    machine.run("rmdir /mnt/nfs/gone && umount /mnt/nfs")
    assert not (export / "gone").exists()
    time.sleep(2)
    assert not tshark_nfs(pcap, "_ws.malformed", "frame.number")
    calls = tshark_nfs(pcap, f"ip.src == {GUEST} && rpc.msgtyp == 0 && rpc.program == 100003", "rpc.procedure",
                       "nfs.write.offset")
    offsets = [int(offset) for procedure, offset in calls if procedure == "8"]
    # Each WRITE carries at most the version 2 limit of 8192 bytes, from a boundary of it.
    assert offsets and all(offset % 8192 == 0 for offset in offsets), offsets


def test_a_version_3_enospc_reaches_the_writer_once(lab, namespace, peer, export, tmp_path):  # noqa: F811
    os.chmod(export, 0o777)
    pcap = tmp_path / "nfs.pcap"
    machine = mounted(lab, namespace, export, "nfsv3,udp", pcap)
    peer.set(enospc=True)
    # The error comes back by the write, or at the latest by the close; the next file is written whole.
    said = machine.run("/tests/nfs/names write /mnt/nfs/full 20000 </dev/null; "
                       "/tests/nfs/names write /mnt/nfs/after 20000 </dev/null", status=None)
    assert said.count("ENOSPC") + said.count("No space left on device") == 1, said
    assert (export / "after").read_bytes() == bytes(i * 7 % 251 for i in range(20000))
    machine.run("umount /mnt/nfs")
    assert not tshark_nfs(pcap, "_ws.malformed", "frame.number")
    statuses = tshark_nfs(pcap, "nfs.procedure_v3 == 7 && rpc.msgtyp == 1", "nfs.status")
    assert [status for (status,) in statuses].count("28") == 1, statuses


def test_the_copying_tools_report_a_write_refused_at_the_close(lab, namespace, peer, export, tmp_path):  # noqa: F811
    os.chmod(export, 0o777)
    machine = mounted(lab, namespace, export, "nfsv3,udp", tmp_path / "nfs.pcap")
    # Less than a block: the client sends it when the file is closed, and only then hears of the error.
    machine.run("yes abcdefghi | head -n 300 > /tmp/source; mkdir /tmp/t && cp /tmp/source /tmp/t/tar"
                " && (cd /tmp/t && tar -cf /tmp/t.tar tar)")
    for turn, (command, said_by, name) in enumerate([
            ("cp /tmp/source /mnt/nfs/cp", "cp: /mnt/nfs/cp", "cp"),
            ("tee /mnt/nfs/tee < /tmp/source > /dev/null", "tee: /mnt/nfs/tee", "tee"),
            ("dd if=/tmp/source of=/mnt/nfs/dd", "dd: /mnt/nfs/dd", "dd"),
            ("(cd /mnt/nfs && tar -xf /tmp/t.tar)", "tar: tar", "tar")], 1):
        peer.set(enospc=turn)
        said = machine.run(command, status=1)
        assert f"{said_by}: No space left on device\n" in said, said
        assert (export / name).stat().st_size < 3000, name
    machine.run("cp /tmp/source /mnt/nfs/whole")
    assert (export / "whole").stat().st_size == 3000
    machine.run("umount /mnt/nfs")


def test_output_redirected_by_the_shell_reports_a_write_refused_at_the_close(lab, namespace, peer, export,  # noqa: F811
                                                                            tmp_path):
    os.chmod(export, 0o777)
    machine = mounted(lab, namespace, export, "nfsv3,udp", tmp_path / "nfs.pcap")
    machine.run("yes abcdefghi | head -n 300 > /tmp/source")
    # The program's own exit makes the last close of its standard output.
    for turn, (command, name) in enumerate([
            ("cat /tmp/source > /mnt/nfs/cat", "cat"),
            ("sort -o /mnt/nfs/sort /tmp/source", "sort"),
            ("dd if=/tmp/source > /mnt/nfs/dd", "dd"),
            ("sh -c 'cat /tmp/source; exit 0' > /mnt/nfs/sh", "sh")], 1):
        peer.set(enospc=turn)
        said = machine.run(command, status=1)
        assert said.count("No space left on device") == 1, said
        assert f"{name}: stdout: No space left on device\n" in said, said
        assert (export / name).stat().st_size < 3000, name
    # A program that writes nothing has nothing to report, even to a server that would refuse it.
    peer.set(enospc=5)
    assert "stdout" not in machine.run("cat /dev/null > /mnt/nfs/none")
    machine.run("cat /tmp/source > /mnt/nfs/refused", status=1)
    machine.run("cat /tmp/source > /mnt/nfs/whole && cmp /tmp/source /mnt/nfs/whole")
    assert (export / "whole").stat().st_size == 3000
    machine.run("umount /mnt/nfs")


def test_the_cookies_of_the_root_decide_at_mount_how_offsets_are_kept(lab, namespace, peer, export, tmp_path):  # noqa: F811
    names = sorted(f"{i:03d}" + "n" * 27 for i in range(300))
    (export / "many").mkdir()
    for name in names:
        (export / "many" / name).write_bytes(b"")
    pcap = tmp_path / "nfs.pcap"
    machine = mounted(lab, namespace, export, "nfsv3,udp", pcap)
    said = machine.run("/tests/nfs/names offsets /mnt/nfs/many")
    machine.run("umount /mnt/nfs")
    assert re.findall(r"^name (\S+)$", said, re.M) == [".", "..", *names]
    # The peer's cookies are small numbers, which a cookie kept in the order of its words puts in the upper
    # half of the offset: the probe of the root at mount turns them round.
    offsets = [int(offset) for offset in re.findall(r"^offset (\d+)$", said, re.M)]
    assert len(offsets) > 1 and all(0 < offset < 1 << 32 for offset in offsets), offsets
    time.sleep(2)
    assert not tshark_nfs(pcap, "_ws.malformed", "frame.number")
    cookies = [int(cookie) for (cookie,) in tshark_nfs(pcap, "nfs.procedure_v3 == 16 && rpc.msgtyp == 0",
                                                       "nfs.cookie3")]
    # The server is asked with its own cookies, as it gave them.
    assert cookies[0] == 0 and all(cookie < 400 for cookie in cookies) and len(set(cookies)) > 2, cookies


def test_writes_from_lent_pages_whose_replies_are_lost_go_again_and_complete(lab, namespace, peer, export,  # noqa: F811
                                                                             tmp_path):
    os.chmod(export, 0o777)
    size = 1 << 20
    pcap = tmp_path / "nfs.pcap"
    machine = mounted(lab, namespace, export, "nfsv3,udp", pcap)
    machine.run("/tests/nfs/names write /mnt/nfs/first 100000 </dev/null", seconds=120)
    before = mbuf_levels(machine)
    # The peer writes the data of the first WRITEs but their replies never arrive: the client sends them
    # again, from the same lent pages, and the call ends only when the copies held for that are freed too.
    peer.set(lose_replies=4, drop_procedures=[7])
    said = machine.run(f"/tests/nfs/names write /mnt/nfs/resent {size} </dev/null", seconds=600)
    assert "close ok" in said, said
    mbuf_levels_return(machine, before)
    machine.run("umount /mnt/nfs")
    assert (export / "resent").read_bytes() == written_pattern(size)
    assert not tshark_nfs(pcap, "_ws.malformed", "frame.number")
    calls = tshark_nfs(pcap, f"ip.src == {GUEST} && rpc.msgtyp == 0 && nfs.procedure_v3 == 7", "rpc.xid",
                       "nfs.write.stable", "nfs.count3")
    sent = {}
    for xid, stable, count in calls:
        sent.setdefault(xid, []).append((stable, count))
    resent = [copies for copies in sent.values() if len(copies) > 1]
    # Each lost reply's call went again, unstable and whole as the first copy.
    assert len(resent) >= 4 and all(copies[0][0] == "0" and len(set(copies)) == 1 for copies in resent), resent


def test_writes_that_the_server_takes_in_part_go_on_from_where_it_stopped(lab, namespace, peer, export,  # noqa: F811
                                                                          tmp_path):
    os.chmod(export, 0o777)
    size, taken = 100000, 1000
    pcap = tmp_path / "nfs.pcap"
    machine = mounted(lab, namespace, export, "nfsv3,udp", pcap)
    peer.set(short_writes=taken)
    # Written behind from lent pages, and through the page cache at the close.
    said = machine.run(f"/tests/nfs/names write /mnt/nfs/short {size} </dev/null", seconds=600)
    assert "close ok" in said, said
    machine.run("umount /mnt/nfs")
    assert (export / "short").read_bytes() == written_pattern(size)
    # Every reply took at most what the server takes; the rest of each call went again.
    counts = [int(count) for (count,) in tshark_nfs(pcap, "nfs.procedure_v3 == 7 && rpc.msgtyp == 1", "nfs.count3")]
    assert max(counts) == taken and sum(counts) >= size, counts


def test_forty_readers_on_a_fresh_mount_start_with_at_most_sixteen_calls_out(lab, namespace, peer, export,  # noqa: F811
                                                                              tmp_path):
    readers = 40
    for i in range(readers):
        (export / f"r{i}").write_bytes(bytes([i]) * 100)
    pcap = tmp_path / "nfs.pcap"
    machine = mounted(lab, namespace, export, "nfsv3,udp", pcap)
    machine.start(f"/tests/nfs/names readers /mnt/nfs/r {readers}")
    machine.expect("ready", 120)
    # While the server says nothing, every call that goes out stays outstanding.
    peer.set(silent=True)
    silence = time.time()
    machine.send("\r")
    machine.run_for(6)  # long enough for time-outs to send the first calls again
    peer.set()
    said = machine.finish(seconds=300)
    assert all(f"reader {i} got 100 first {i}\n" in said for i in range(readers)), said
    machine.run("umount /mnt/nfs")
    calls = tshark_nfs(pcap, f"ip.src == {GUEST} && rpc.msgtyp == 0 && rpc.program == 100003",
                       "frame.time_epoch", "rpc.xid")
    out = []
    for _, xid in (call for call in calls if float(call[0]) > silence):
        if xid in out:
            break  # the first call sent again: the time-out came before any reply
        out.append(xid)
    assert len(out) == 16, [call for call in calls if float(call[0]) > silence][:30]


def test_a_silly_rename_whose_probe_times_out_fails_and_overwrites_nothing(lab, namespace, peer, export,  # noqa: F811
                                                                           tmp_path):
    (export / "held").write_text("held\n")
    pcap = tmp_path / "nfs.pcap"
    machine = mounted(lab, namespace, export, "nfsv3,udp,soft,retrans=2,timeo=10", pcap)
    machine.start("/tests/nfs/names hold /mnt/nfs/held")
    pid = int(machine.expect(re.compile(r"pid (\d+)"))[1])
    name = f".nfsA{pid & 0xffff:04x}4.4"
    (export / name).write_text("another file\n")
    # The probe for a free temporary name is never answered: only a missing name would make it free.
    peer.set(drop_names=[".nfsA"])
    machine.send("\r")
    outcome = machine.expect(re.compile(r"unlink (\w+)"), seconds=120)[1]
    peer.set()
    machine.send("\r")
    machine.finish(seconds=120)
    machine.run("umount /mnt/nfs")
    assert outcome != "ok"
    assert (export / name).read_text() == "another file\n" and (export / "held").read_text() == "held\n"
    probes = tshark_nfs(pcap, f"ip.src == {GUEST} && nfs.procedure_v3 == 3 && nfs.name == \"{name}\"", "rpc.xid")
    renames = tshark_nfs(pcap, f"ip.src == {GUEST} && nfs.procedure_v3 == 14", "rpc.xid")
    assert probes and not renames, (probes, renames)


def test_a_mkdir_or_remove_whose_first_reply_is_lost_succeeds(lab, namespace, peer, export, tmp_path):  # noqa: F811
    os.chmod(export, 0o777)
    (export / "doomed").write_text("x\n")
    pcap = tmp_path / "nfs.pcap"
    machine = mounted(lab, namespace, export, "nfsv2,udp", pcap)
    # The server does each call, but its first reply is lost: the call that goes again meets the outcome of
    # the first (EEXIST, ENOENT), which is the success the caller is owed.
    peer.set(lose_replies=1, drop_procedures=[14])
    machine.run("mkdir /mnt/nfs/made", seconds=120)
    peer.set(lose_replies=2, drop_procedures=[10])
    machine.run("rm /mnt/nfs/doomed", seconds=120)
    peer.set()
    machine.run("umount /mnt/nfs")
    assert (export / "made").is_dir() and not (export / "doomed").exists()
    time.sleep(2)
    calls = tshark_nfs(pcap, f"ip.src == {GUEST} && rpc.msgtyp == 0 && rpc.program == 100003", "rpc.procedure",
                       "rpc.xid")
    for procedure in ("14", "10"):
        xids = [xid for p, xid in calls if p == procedure]
        assert len(xids) >= 2 and len(set(xids)) == 1, (procedure, calls)
