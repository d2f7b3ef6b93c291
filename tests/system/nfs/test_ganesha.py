"""The NFS client against nfs-ganesha, a real version 3 server, in a network namespace behind the TAP, with
tshark as the judge of what went over the wire. These need root; without it they are skipped and say why."""

import os
import re
import subprocess
import time

import pytest

from net.test_inet_tap import GUEST, PEER, guest_on_tap, namespace, needs_root  # noqa: F401
from nfs.ganesha import Ganesha, needs_ganesha, tshark_nfs

pytestmark = [needs_root, needs_ganesha]

STAT_LINE = re.compile(r"^(\S+) mode (\d+) uid (\d+) gid (\d+) size (\d+) mtime (\d+)\.(\d+) ino (\d+) nlink (\d+)$",
                       re.M)


@pytest.fixture
def export(tmp_path):
    tree = tmp_path / "export"
    tree.mkdir()
    (tree / "file").write_bytes(b"x" * 5000)
    os.chown(tree / "file", 1234, 567)
    os.chmod(tree / "file", 0o640)
    (tree / "dir").mkdir()
    (tree / "dir" / "inner").write_text("inner\n")
    os.utime(tree / "dir" / "inner", (1000000000, 1234567890))
    tree.chmod(0o755)
    return tree


@pytest.fixture
def ganesha(namespace, tmp_path, export):  # noqa: F811
    server = Ganesha(namespace, tmp_path, export)
    yield server
    server.stop()


def guest_stats(machine, *paths):
    output = machine.run("/tests/nfs/stat " + " ".join(paths))
    return {m[1]: tuple(int(x) for x in m.groups()[1:]) for m in STAT_LINE.finditer(output)}


def host_stat(path):
    st = os.stat(path)
    return (int(oct(st.st_mode)[2:]), st.st_uid, st.st_gid, st.st_size, st.st_mtime_ns // 10**9,
            st.st_mtime_ns % 10**9, st.st_ino, st.st_nlink)


@pytest.mark.parametrize("transport", ["udp", "tcp"])
def test_stat_and_df_of_a_version_3_mount_match_the_server(lab, namespace, ganesha, export, tmp_path,  # noqa: F811
                                                           transport):
    pcap = tmp_path / "nfs.pcap"
    namespace.capture(pcap)
    machine = guest_on_tap(lab, namespace)
    machine.run("mkdir -p /mnt/nfs")
    machine.run(f"mount -t nfs -o nfsv3,{transport} {PEER}:{export} /mnt/nfs", seconds=120)
    paths = {"/mnt/nfs": export, "/mnt/nfs/file": export / "file", "/mnt/nfs/dir": export / "dir",
             "/mnt/nfs/dir/inner": export / "dir" / "inner"}
    seen = guest_stats(machine, *paths)
    for guest_path, host_path in paths.items():
        assert seen[guest_path] == host_stat(host_path), guest_path
    assert "error ENOENT" in machine.run("/tests/nfs/stat /mnt/nfs/missing")
    df = machine.run("/tests/nfs/stat -f /mnt/nfs")
    machine.run("umount /mnt/nfs")
    time.sleep(2)

    assert not tshark_nfs(pcap, "_ws.malformed", "frame.number")
    fsstat = tshark_nfs(pcap, "nfs.procedure_v3 == 18 && rpc.msgtyp == 1", "nfs.fsstat3_resok.tbytes",
                        "nfs.fsstat3_resok.fbytes", "nfs.fsstat3_resok.abytes", "nfs.fsstat3_resok.tfiles",
                        "nfs.fsstat3_resok.ffiles")
    assert fsstat
    tbytes, fbytes, abytes, tfiles, ffiles = (int(x) for x in fsstat[-1])
    blocks = re.search(r"blocks (\d+) bfree (\d+) bavail (\d+) files (\d+) ffree (\d+)", df)
    assert blocks and [int(x) for x in blocks.groups()] == [tbytes // 512, fbytes // 512, abytes // 512, tfiles,
                                                             ffiles]
    # Every call speaks as root, with an empty machine name.
    calls = tshark_nfs(pcap, f"ip.src == {GUEST} && rpc.msgtyp == 0 && rpc.program == 100003",
                       "rpc.auth.flavor", "rpc.auth.machinename", "rpc.auth.uid", "rpc.auth.gid")
    assert calls
    assert all(call[0].split(",")[0] == "1" and call[1] == "" and call[2] == "0" and call[3] == "0" for call in calls), calls
