"""The NFS client against nfs-ganesha, a real version 3 server, in a network namespace behind the TAP, with
tshark as the judge of what went over the wire. These need root; without it they are skipped and say why."""

import hashlib
import os
import re
import stat
import subprocess
import time

import pytest

from net.test_inet_tap import GUEST, GUEST_MAC, PEER, NamespacedMachine, guest_on_tap, namespace, needs_root  # noqa: F401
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
    # A user in the most groups there may be, 16: its calls carry them all.
    assert "/mnt/nfs/dir/inner mode" in machine.run("/tests/nfs/stat -g /mnt/nfs/dir/inner")
    machine.run("umount /mnt/nfs")

    assert not tshark_nfs(pcap, "_ws.malformed", "frame.number")
    fsstat = tshark_nfs(pcap, "nfs.procedure_v3 == 18 && rpc.msgtyp == 1", "nfs.fsstat3_resok.tbytes",
                        "nfs.fsstat3_resok.fbytes", "nfs.fsstat3_resok.abytes", "nfs.fsstat3_resok.tfiles",
                        "nfs.fsstat3_resok.ffiles")
    assert fsstat
    tbytes, fbytes, abytes, tfiles, ffiles = (int(x) for x in fsstat[-1])
    blocks = re.search(r"blocks (\d+) bfree (\d+) bavail (\d+) files (\d+) ffree (\d+)", df)
    assert blocks and [int(x) for x in blocks.groups()] == [tbytes // 512, fbytes // 512, abytes // 512, tfiles,
                                                             ffiles]
    # Every call speaks as root or as that user, with an empty machine name.
    calls = tshark_nfs(pcap, f"ip.src == {GUEST} && rpc.msgtyp == 0 && rpc.program == 100003",
                       "rpc.auth.flavor", "rpc.auth.machinename", "rpc.auth.uid", "rpc.auth.gid")
    user_groups = ",".join(str(gid) for gid in [1000, *range(100, 116)])
    credentials = {(call[2], call[3]) for call in calls}
    assert all(call[0].split(",")[0] == "1" and call[1] == "" for call in calls), calls
    assert credentials == {("0", "0"), ("1000", user_groups)}, credentials


PEER6, GUEST6 = "fd00:9::1", "fd00:9::2"


@pytest.mark.parametrize("transport", ["udp", "tcp"])
def test_a_mount_over_ipv6_reads_and_writes_the_server(lab, namespace, ganesha, export, tmp_path,  # noqa: F811
                                                       transport):
    pcap = tmp_path / "nfs6.pcap"
    namespace.run("ip", "-6", "addr", "add", f"{PEER6}/64", "dev", "tap0", "nodad")
    namespace.capture(pcap)
    machine = guest_on_tap(lab, namespace)
    machine.run(f"ifconfig le0 inet6 {GUEST6}/64 && sleep 2")  # past duplicate-address detection
    machine.run("mkdir -p /mnt/nfs")
    machine.run(f"mount -t nfs -o nfsv3,{transport} [{PEER6}]:{export} /mnt/nfs", seconds=120)
    assert f"server [{PEER6}] port 2049" in machine.run("mount -t nfs -o getargs /mnt/nfs")
    paths = {"/mnt/nfs/file": export / "file", "/mnt/nfs/dir/inner": export / "dir" / "inner"}
    seen = guest_stats(machine, *paths)
    for guest_path, host_path in paths.items():
        assert seen[guest_path] == host_stat(host_path), guest_path
    assert machine.run("cat /mnt/nfs/dir/inner") == "inner\n"
    machine.run("echo written over IPv6 > /mnt/nfs/written && umount /mnt/nfs")
    assert (export / "written").read_text() == "written over IPv6\n"
    time.sleep(2)

    # Every NFS call went over IPv6, and all of it decodes.
    assert tshark_nfs(pcap, f"ipv6.src == {GUEST6} && rpc.msgtyp == 0 && rpc.program == 100003", "frame.number")
    assert not tshark_nfs(pcap, f"ip.src == {GUEST} && rpc.program == 100003", "frame.number")
    assert not tshark_nfs(pcap, "_ws.malformed", "frame.number")


def mounted(lab, namespace, export, options, pcap=None):  # noqa: F811
    if pcap:
        namespace.capture(pcap)
    machine = guest_on_tap(lab, namespace)
    machine.run("mkdir -p /mnt/nfs")
    machine.run(f"mount -t nfs -o {options} {PEER}:{export} /mnt/nfs", seconds=120)
    return machine


def arguments(machine):
    output = machine.run("mount -t nfs -o getargs /mnt/nfs")
    return {key: int(value, 0) for key, value in re.findall(r"(\w+) (0x[0-9a-f]+|-?\d+)", output)}


TIMER_TICKS_PER_SECOND = 256


def test_mount_arguments_are_held_to_their_limits_and_read_back(lab, namespace, ganesha, export):  # noqa: F811
    machine = mounted(lab, namespace, export, "nfsv3,udp,wsize=100000,rsize=300,timeo=1,retrans=1")
    first = arguments(machine)
    assert (first["wsize"], first["rsize"]) == (61440, 512)
    assert first["timeo"] == TIMER_TICKS_PER_SECOND and first["retrans"] == 10
    assert first["flags"] & 0x200 and first["type"] == 2 and first["port"] == 2049
    # An update keeps version 3, whatever it asks.
    machine.run("mount -t nfs -u -o nfsv2,timeo=10000,retrans=500 /mnt/nfs")
    updated = arguments(machine)
    assert updated["flags"] & 0x200
    assert updated["timeo"] == 60 * TIMER_TICKS_PER_SECOND and updated["retrans"] == 100
    # Nobody may unmount while a process stands in the mount.
    busy = machine.run("cd /mnt/nfs; umount /mnt/nfs; echo umount=$?; cd /")
    assert "umount=1" in busy and "busy" in busy.lower(), busy
    machine.run("umount /mnt/nfs")
    machine.run("mount -t nfs -o nfsv3,tcp,wsize=100000 " f"{PEER}:{export} /mnt/nfs")
    assert arguments(machine)["wsize"] == 65536 and arguments(machine)["type"] == 1
    machine.run("umount /mnt/nfs")
    machine.guest("nfs/mount_args")


def marked_phases(pcap, display_filter):
    """NFS calls from the guest between the echo requests it sends as markers: one list per phase."""
    frames = tshark_nfs(pcap, f"ip.src == {GUEST} && (icmp.type == 8 || ({display_filter}))", "icmp.type",
                        "nfs.procedure_v3")
    phases = [[]]
    for icmp, procedure in frames:
        if icmp:
            phases.append([])
        elif procedure:
            phases[-1].append(int(procedure))
    return phases


def test_attribute_name_and_access_caches_answer_without_the_server(lab, namespace, ganesha, export,  # noqa: F811
                                                                      tmp_path):
    an_hour_ago = time.time() - 3600
    for path in (export / "file", export / "dir", export):
        os.utime(path, (an_hour_ago, an_hour_ago))
    pcap = tmp_path / "nfs.pcap"
    machine = mounted(lab, namespace, export, "nfsv3,udp", pcap)
    marker = f"ping -c 1 {PEER} >/dev/null"
    long_name = "n" * 255
    # The first look finds the names on the server, the second fills the access cache of the directory.
    machine.run(f"/tests/nfs/stat /mnt/nfs/file /mnt/nfs/missing; /tests/nfs/stat /mnt/nfs/file; {marker}; "
                f"/tests/nfs/stat /mnt/nfs/file /mnt/nfs/missing; {marker}; "
                f"/tests/nfs/stat -w /mnt/nfs/file; {marker}; /tests/nfs/stat -r /mnt/nfs/file; {marker}; "
                f"/tests/nfs/stat /mnt/nfs/{long_name}; {marker}; /tests/nfs/stat /mnt/nfs/{long_name}n; {marker}")
    second = machine.run("/tests/nfs/stat /mnt/nfs/missing /mnt/nfs/" + long_name + "n")
    assert "missing error ENOENT" in second and "error ENAMETOOLONG" in second
    machine.run("umount /mnt/nfs")
    time.sleep(2)
    lookup, getattr_, access = 3, 1, 4
    phases = marked_phases(pcap, "rpc.msgtyp == 0 && rpc.program == 100003")
    assert lookup in phases[0], phases
    # Within the attribute lifetime a second look at a name, found or missing, sends nothing.
    assert phases[1] == [], phases
    # A grant for reading and writing answers a later question about reading.
    assert access in phases[2] and access not in phases[3], phases
    assert lookup in phases[4] and phases[5] == [], phases
    names = tshark_nfs(pcap, f"ip.src == {GUEST} && nfs.procedure_v3 == 3", "nfs.name")
    assert [long_name] in names and [long_name + "n"] not in names
    assert getattr_ not in phases[1]


@pytest.mark.long
def test_a_stopped_server_is_reported_and_a_soft_mount_gives_up(lab, namespace, ganesha, export):  # noqa: F811
    machine = mounted(lab, namespace, export, "nfsv3,udp,deadthresh=1,timeo=10,noac")
    machine.run("/tests/nfs/stat /mnt/nfs/file")
    os.killpg(ganesha.process.pid, 19)  # SIGSTOP: nothing answers, nothing refuses
    try:
        machine.start("/tests/nfs/stat /mnt/nfs/file")
        machine.expect("not responding", 120)
    finally:
        os.killpg(ganesha.process.pid, 18)  # SIGCONT
    machine.expect("is alive again", 120)
    assert "mode" in machine.finish(seconds=120)
    machine.run("umount /mnt/nfs")
    machine.run(f"mount -t nfs -o nfsv3,udp,soft,retrans=2,timeo=10,noac {PEER}:{export} /mnt/nfs")
    machine.run("/tests/nfs/stat /mnt/nfs/file")
    os.killpg(ganesha.process.pid, 19)
    try:
        gave_up = machine.run("/tests/nfs/stat /mnt/nfs/file", seconds=180)
    finally:
        os.killpg(ganesha.process.pid, 18)
    assert "error EINTR" in gave_up


def test_a_stream_mount_reconnects_to_a_restarted_server(lab, namespace, ganesha, export, tmp_path):  # noqa: F811
    pcap = tmp_path / "nfs.pcap"
    machine = mounted(lab, namespace, export, "nfsv3,tcp,noac", pcap)
    assert STAT_LINE.search(machine.run("/tests/nfs/stat /mnt/nfs/file"))
    ganesha.stop()
    machine.start("/tests/nfs/stat /mnt/nfs/file /mnt/nfs/dir/inner")
    time.sleep(5)
    ganesha.start()
    said = machine.finish(seconds=300)
    assert len(STAT_LINE.findall(said)) == 2, said
    machine.run("umount /mnt/nfs")
    connections = tshark_nfs(pcap, f"ip.src == {GUEST} && tcp.flags.syn == 1 && tcp.dstport == 2049", "tcp.srcport")
    assert len(connections) >= 2, connections


@pytest.mark.parametrize("transport", ["udp", "tcp"])
def test_files_read_through_the_page_cache_equal_the_server_copies(lab, namespace, ganesha, export, tmp_path,  # noqa: F811
                                                                     transport):
    sizes = [0, 1, 4095, 4096, 8193, 100000]
    for size in sizes:
        (export / f"data{size}").write_bytes(bytes((i * 7 + size) % 251 for i in range(size)))
    pcap = tmp_path / "nfs.pcap"
    machine = mounted(lab, namespace, export, f"nfsv3,{transport},rsize=8192", pcap)
    machine.run("mkdir -p /tmp/copies && " + " && ".join(f"cp /mnt/nfs/data{size} /tmp/copies/" for size in sizes),
                seconds=300)
    machine.run("umount /mnt/nfs")
    machine.halt()
    for size in sizes:
        assert machine.disks[0].read(f"/tmp/copies/data{size}") == (export / f"data{size}").read_bytes(), size
    counts = [int(count) for (count,) in tshark_nfs(pcap, f"ip.src == {GUEST} && nfs.procedure_v3 == 6",
                                                    "nfs.count3")]
    assert counts and max(counts) <= 8192
    assert not tshark_nfs(pcap, "_ws.malformed", "frame.number")


def test_symbolic_links_are_followed_through_their_text(lab, namespace, ganesha, export):  # noqa: F811
    os.symlink("dir/inner", export / "short")
    os.symlink("/" + "l" * 1022, export / "long")
    machine = mounted(lab, namespace, export, "nfsv3,tcp")
    assert machine.run("cat /mnt/nfs/short") == "inner\n"
    listing = machine.run("ls -l /mnt/nfs/short /mnt/nfs/long")
    assert "short -> dir/inner" in listing and re.search(r"1023 .* /mnt/nfs/long -> /l{100}", listing), listing
    machine.run("umount /mnt/nfs")


def pattern(size, seed=0):
    return bytes((i * 13 + seed + i // 4096) % 251 for i in range(size))


@pytest.mark.parametrize("transport", ["udp", "tcp"])
def test_writes_go_out_unstable_then_commit_and_reach_the_server(lab, namespace, ganesha, export, tmp_path,  # noqa: F811
                                                                  transport):
    sizes = [1, 4095, 4096, 8193, 100000, 4 << 20]
    for size in sizes:
        (export / f"src{size}").write_bytes(pattern(size, size))
        (export / f"dst{size}").write_bytes(b"old contents that the copy replaces" * 200)
        os.chmod(export / f"dst{size}", 0o666)
    pcap = tmp_path / "nfs.pcap"
    machine = mounted(lab, namespace, export, f"nfsv3,{transport},wsize=8192", pcap)
    machine.run(" && ".join(f"cp /mnt/nfs/src{size} /mnt/nfs/dst{size}" for size in sizes), seconds=600)
    seen = guest_stats(machine, *(f"/mnt/nfs/dst{size}" for size in sizes))
    machine.run("umount /mnt/nfs")
    time.sleep(2)
    for size in sizes:
        assert (export / f"dst{size}").read_bytes() == pattern(size, size), size
        assert seen[f"/mnt/nfs/dst{size}"][3] == size
    assert not tshark_nfs(pcap, "_ws.malformed", "frame.number")
    writes = tshark_nfs(pcap, f"ip.src == {GUEST} && rpc.msgtyp == 0 && nfs.procedure_v3 == 7", "rpc.xid",
                        "nfs.write.stable", "nfs.count3", "nfs.offset3")
    assert writes and all(int(count) <= 8192 for _, _, count, _ in writes)
    # Write-behind sends whole transfers unstable, nearly all of them once; the close commits them.
    unstable = {(xid, int(offset)) for xid, stable, count, offset in writes if stable == "0" and count == "8192"}
    transfers = (4 << 20) // 8192
    assert transfers - 2 <= len({offset for _, offset in unstable}) and len(unstable) < transfers * 11 // 10
    assert tshark_nfs(pcap, f"ip.src == {GUEST} && nfs.procedure_v3 == 21", "frame.number")


@pytest.mark.parametrize("transport", ["udp", "tcp"])
def test_names_made_and_changed_in_the_guest_are_so_on_the_server(lab, namespace, ganesha, export, tmp_path,  # noqa: F811
                                                                   transport):
    os.chmod(export, 0o777)
    pcap = tmp_path / "nfs.pcap"
    machine = mounted(lab, namespace, export, f"nfsv3,{transport}", pcap)
    said = machine.run("cd /mnt/nfs && mkdir d1 d2 d3 && echo hello > d1/a && cp file d1/copy && ln d1/a d2/hard && "
                       "ln -s ../d1/a d2/soft && mv d1/copy d2/moved && mv d2/hard d2/hard2 && rmdir d3 && "
                       "/tests/nfs/names excl d1/x && /tests/nfs/names fifo d1/fifo && echo gone > d1/b && "
                       "rm d1/b && cat d2/hard2 d2/soft; cd /")
    assert said.split() == ["first", "ok", "second", "EEXIST", "fifo", "ok", "hello", "hello"], said
    machine.run("umount /mnt/nfs")
    time.sleep(2)
    assert (export / "d1" / "a").read_text() == "hello\n"
    assert os.stat(export / "d1" / "a").st_nlink == 2
    assert os.path.samefile(export / "d1" / "a", export / "d2" / "hard2")
    assert os.readlink(export / "d2" / "soft") == "../d1/a"
    assert (export / "d2" / "moved").read_bytes() == (export / "file").read_bytes()
    assert sorted(os.listdir(export / "d1")) == ["a", "fifo", "x"]
    assert sorted(os.listdir(export / "d2")) == ["hard2", "moved", "soft"]
    assert not (export / "d3").exists()
    assert stat.S_ISFIFO(os.stat(export / "d1" / "fifo").st_mode)
    assert stat.S_IMODE(os.stat(export / "d1" / "x").st_mode) == 0o640
    assert not tshark_nfs(pcap, "_ws.malformed", "frame.number")
    # The exclusive create sets its attributes afterwards; the second attempt finds the name and sends none.
    calls = tshark_nfs(pcap, f"ip.src == {GUEST} && rpc.msgtyp == 0 && rpc.program == 100003",
                       "nfs.procedure_v3", "nfs.createmode")
    procedures = [int(procedure) for procedure, _ in calls]
    exclusive = [i for i, (procedure, mode) in enumerate(calls) if procedure == "8" and mode == "2"]
    assert len(exclusive) == 1 and procedures[exclusive[0] + 1] == 2, calls
    for procedure in (9, 10, 11, 12, 13, 14, 15):
        assert procedure in procedures, procedure


def test_a_file_removed_while_open_lives_on_under_a_temporary_name(lab, namespace, ganesha, export):  # noqa: F811
    os.chmod(export, 0o777)
    (export / "held").write_text("still here\n")
    machine = mounted(lab, namespace, export, "nfsv3,udp")
    machine.start("/tests/nfs/names hold /mnt/nfs/held")
    pid = int(machine.expect(re.compile(r"pid (\d+)"))[1])
    machine.send("\r")
    machine.expect("read ok")
    temporary = f".nfsA{pid & 0xffff:04x}4.4"
    assert sorted(os.listdir(export)) == sorted(["file", "dir", temporary])
    assert (export / temporary).read_text() == "still here\n"
    machine.send("\r")
    machine.finish()
    for _ in range(50):
        if temporary not in os.listdir(export):
            break
        time.sleep(0.2)
    assert sorted(os.listdir(export)) == ["dir", "file"]

    # When all 58 temporary names of the process are taken, the remove fails and nothing is overwritten.
    (export / "held").write_text("kept\n")
    machine.start("/tests/nfs/names hold /mnt/nfs/held")
    pid = int(machine.expect(re.compile(r"pid (\d+)"))[1])
    taken = [f".nfs{chr(letter)}{pid & 0xffff:04x}4.4" for letter in range(ord("A"), ord("z") + 1)]
    for name in taken:
        (export / name).write_text(name)
    machine.send("\r")
    machine.expect("unlink EINVAL")
    machine.send("\r")
    machine.finish()
    assert (export / "held").read_text() == "kept\n"
    assert len(taken) == 58 and all((export / name).read_text() == name for name in taken)
    machine.run("umount /mnt/nfs")


def many_names(count):
    """Names of 1 to 255 bytes, distinct by their first letter within each length."""
    alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    return [(alphabet[i // 255] + alphabet[i % 62] * 254)[:i % 255 + 1] for i in range(count)]


@pytest.mark.parametrize("options", ["nfsv3,udp", "nfsv3,tcp,rdirplus", "nfsv3,udp,xlatecookie"])
def test_a_large_directory_lists_as_on_the_server_and_again_from_the_cache(lab, namespace, ganesha, export,  # noqa: F811
                                                                           tmp_path, options):
    big = export / "big"
    big.mkdir()
    names = many_names(3000)
    for name in names:
        (big / name).touch()
    an_hour_ago = time.time() - 3600
    os.utime(big, (an_hour_ago, an_hour_ago))
    os.chmod(export, 0o777)
    pcap = tmp_path / "nfs.pcap"
    machine = mounted(lab, namespace, export, options, pcap)
    marker = f"ping -c 1 {PEER} >/dev/null"
    said = machine.run(f"ls -a /mnt/nfs/big > /mnt/nfs/listing; {marker}; ls -a /mnt/nfs/big | wc -l; {marker}; "
                       "/tests/nfs/names dents /mnt/nfs/dir 600; /tests/nfs/names dents /mnt/nfs/dir 500",
                       seconds=600)
    assert said.split() == ["3002", "dents", "512", "dents", "EINVAL"], said
    machine.run("umount /mnt/nfs")
    listed = (export / "listing").read_text().split("\n")
    assert sorted(listed[:-1]) == sorted([".", ".."] + names)
    assert not tshark_nfs(pcap, "_ws.malformed", "frame.number")
    phases = marked_phases(pcap, "rpc.msgtyp == 0 && rpc.program == 100003")
    assert 16 in phases[0] or 17 in phases[0], phases[0]
    # While the directory is unchanged the second listing reads nothing of it again (a COMMIT of the listing
    # written before may still go out).
    assert 1 in phases[1] and set(phases[1]) <= {1, 4, 21}, phases[1]
    if "rdirplus" in options:
        assert 17 in phases[0]


@pytest.mark.parametrize("options", ["nfsv3,udp", "nfsv3,udp,xlatecookie"])
def test_a_directory_held_open_lists_the_names_made_and_removed_since(lab, namespace, ganesha, export,  # noqa: F811
                                                                      options):
    os.chmod(export / "dir", 0o777)
    machine = mounted(lab, namespace, export, options)
    said = machine.run("/tests/nfs/names relist /mnt/nfs/dir fresh")
    assert said.split() == ["before", "absent", "made", "listed", "removed", "absent"], said
    machine.run("umount /mnt/nfs")
    assert sorted(os.listdir(export / "dir")) == ["inner"]


def debugger_threads(machine):
    """The debugger's list of processes and threads, taken whatever runs on the console."""
    machine.send_break()
    machine.expect(re.compile(r"^db> ", re.M), 60)
    machine.send("ps\r")
    machine.expect(re.compile(r"^db> ", re.M), 60)
    threads = machine.before
    machine.send("continue\r")
    machine.expect("continue\n")
    return threads


@pytest.mark.long
def test_kernel_events_follow_changes_made_on_the_server(lab, namespace, ganesha, export):  # noqa: F811
    watched = export / "watched"
    watched.write_bytes(b"0123456789")
    # Without an attribute cache each poll asks the server.
    machine = mounted(lab, namespace, export, "nfsv3,udp,noac")
    machine.run("sysctl ddb.lines=0; sysctl ddb.maxwidth=0; sysctl ddb.commandonenter=")
    machine.start("/tests/nfs/names watch /mnt/nfs/watched 60")
    machine.expect("watching")
    machine.expect("read 7")  # the size less the offset
    assert "nfskqpoll" in debugger_threads(machine)
    with open(watched, "ab") as out:
        out.write(b"x" * 100)
    started = time.monotonic()
    def next_events():
        return int(machine.expect(re.compile(r"vnode (0x[0-9a-f]+)"), 20)[1], 16)

    write, extend, attrib, link = 0x2, 0x4, 0x8, 0x10
    # Within one poll, 2.5 s; appending changes the change time too.
    assert next_events() == write | extend | attrib
    assert time.monotonic() - started < 2.5 + 3
    os.chmod(watched, 0o600)
    assert next_events() == attrib
    os.link(watched, export / "second")
    assert next_events() & link
    machine.finish(seconds=90)
    # The poller ends with the last watch.
    machine.run("sleep 3")
    threads = debugger_threads(machine)
    assert "pgdaemon" in threads and "nfskqpoll" not in threads, threads
    machine.run("umount /mnt/nfs")


def test_io_threads_can_be_set_and_unmount_waits_for_their_writes(lab, namespace, ganesha, export):  # noqa: F811
    os.chmod(export, 0o777)
    machine = mounted(lab, namespace, export, "nfsv3,udp")
    assert machine.sysctl("vfs.nfs.iothreads") == 4
    machine.run("sysctl -w vfs.nfs.iothreads=0")
    assert machine.sysctl("vfs.nfs.iothreads") == 0
    machine.run("dd if=/dev/zero of=/mnt/nfs/by_the_writer bs=65536 count=4")
    machine.run("sysctl -w vfs.nfs.iothreads=500")
    assert machine.sysctl("vfs.nfs.iothreads") == 128
    machine.run("umount /mnt/nfs; dd if=/dev/zero of=/tmp/megabyte bs=65536 count=16")
    for round_ in range(20):
        machine.run(f"mount -t nfs -o nfsv3,udp {PEER}:{export} /mnt/nfs")
        said = machine.run(f"cp /tmp/megabyte /mnt/nfs/w{round_} & umount /mnt/nfs; echo umount=$?; wait; "
                           "umount /mnt/nfs 2>/dev/null; true", seconds=300)
        assert "umount=0" in said or "busy" in said.lower(), said
    assert (export / "by_the_writer").stat().st_size == 4 * 65536
    # A copy that starts after the unmount writes below the bare mount point, so its file is not in the
    # export; every file that is there is empty or whole.
    copies = [export / f"w{round_}" for round_ in range(20)]
    sizes = [copy.stat().st_size for copy in copies if copy.exists()]
    assert sizes and all(size in (0, 1 << 20) for size in sizes), sizes


def test_the_install_kernel_mounts_an_export_and_copies_a_file_from_it(lab, namespace, ganesha, export):  # noqa: F811
    machine = NamespacedMachine(namespace, [], ["--net", f"builtin=tap:tap0,mac={GUEST_MAC}"], kernel="RAMDISK")
    lab._machines.append(machine)
    machine.await_shell()
    said = machine.run(f"ifconfig le0 inet {GUEST}/24 up && mkdir -p /tmp/nfs && "
                       f"mount -t nfs -o nfsv3,tcp {PEER}:{export} /tmp/nfs && cp /tmp/nfs/file /tmp/copy && "
                       "cmp /tmp/nfs/file /tmp/copy && ls /tmp/nfs && umount /tmp/nfs && wc -c < /tmp/copy", seconds=180)
    assert said.split() == ["dir", "file", "5000"], said


def test_data_written_unstable_goes_out_again_when_the_server_restarted_before_the_commit(  # noqa: F811
        lab, namespace, ganesha, export, tmp_path):
    os.chmod(export, 0o777)
    size = 1 << 20
    pcap = tmp_path / "nfs.pcap"
    machine = mounted(lab, namespace, export, "nfsv3,udp,wsize=8192", pcap)
    machine.start(f"/tests/nfs/names write /mnt/nfs/restarted {size}")
    machine.expect("written", 120)
    ganesha.stop()
    time.sleep(2)  # its verifier comes from the second it starts in
    ganesha.start()
    machine.send("\r")
    machine.expect("close ok", 300)
    machine.finish(seconds=120)
    machine.run("umount /mnt/nfs")
    time.sleep(2)
    assert (export / "restarted").read_bytes() == bytes(i * 7 % 251 for i in range(size))
    calls = tshark_nfs(pcap, f"ip.src == {GUEST} && rpc.msgtyp == 0 && nfs.procedure_v3 == 7", "frame.number",
                       "nfs.offset3")
    replies = tshark_nfs(pcap, "rpc.msgtyp == 1 && (nfs.procedure_v3 == 7 || nfs.procedure_v3 == 21)",
                         "frame.number", "nfs.verifier")
    first = replies[0][1]
    changed = next(int(frame) for frame, verifier in replies if verifier != first)
    # Once a reply shows the new verifier, what went out unstable to the old server goes out again.
    again = {int(offset) for frame, offset in calls if int(frame) > changed}
    assert 0 in again and len(again) >= size // 8192 - 2, sorted(again)[:20]


def test_a_commit_covers_unstable_writes_more_than_four_gigabytes_apart(  # noqa: F811
        lab, namespace, ganesha, export, tmp_path):
    os.chmod(export, 0o777)
    pcap = tmp_path / "nfs.pcap"
    machine = mounted(lab, namespace, export, "nfsv3,tcp,wsize=8192", pcap)
    # Two whole transfers 5 GiB apart, both sent unstable by write-behind and committed by the close.
    far = 5 << 30
    assert "close ok" in machine.run(f"/tests/nfs/names apart /mnt/nfs/apart {far}", seconds=300)
    machine.run("umount /mnt/nfs")
    time.sleep(2)
    with open(export / "apart", "rb") as f:
        assert f.read(8192) == written_pattern(8192)
        f.seek(far)
        assert f.read() == written_pattern(8192)
    writes = tshark_nfs(pcap, f"ip.src == {GUEST} && rpc.msgtyp == 0 && nfs.procedure_v3 == 7",
                        "nfs.write.stable", "nfs.offset3", "nfs.count3")
    unstable = [(int(offset), int(count)) for stable, offset, count in writes if stable == "0"]
    assert {offset for offset, _ in unstable} == {0, far}, writes
    commits = [(int(offset), int(count)) for offset, count in
               tshark_nfs(pcap, f"ip.src == {GUEST} && rpc.msgtyp == 0 && nfs.procedure_v3 == 21", "nfs.offset3",
                          "nfs.count3")]
    # A count of 0 reaches the end of the file.
    for offset, count in unstable:
        assert any(start <= offset and (length == 0 or offset + count <= start + length)
                   for start, length in commits), (offset, commits)


def mbuf_levels(machine):
    """The mbufs in use, and the mbuf and cluster records the pools have handed out."""
    output = machine.run("/tests/nfs/names pools - mbpl mclpl")
    return {name: int(count) for name, count in re.findall(r"^(\S+) (\d+)$", output, re.M)}


def mbuf_levels_return(machine, before, slack=8):
    """Every mbuf lent pages of written data is freed once the writes are answered."""
    for _ in range(10):
        after = mbuf_levels(machine)
        if all(after[name] <= before[name] + slack for name in before):
            return
        machine.run("sleep 2")
    raise AssertionError(f"mbufs were {before}, now {after}")


def written_pattern(size):
    """What /tests/nfs/names write puts in a file."""
    return bytes(i * 7 % 251 for i in range(size))


@pytest.mark.parametrize("transport", ["udp", "tcp"])
def test_a_large_file_written_from_lent_pages_arrives_whole(lab, namespace, ganesha, export, tmp_path,  # noqa: F811
                                                           transport):
    os.chmod(export, 0o777)
    size = 6 << 20
    pcap = tmp_path / "nfs.pcap"
    machine = mounted(lab, namespace, export, f"nfsv3,{transport}", pcap)
    # A first file fills the pools' caches, so that the level after it is the one to come back to.
    machine.run("/tests/nfs/names write /mnt/nfs/first 200000 </dev/null", seconds=120)
    before = mbuf_levels(machine)
    said = machine.run(f"/tests/nfs/names write /mnt/nfs/large {size} </dev/null", seconds=600)
    assert "close ok" in said, said
    mbuf_levels_return(machine, before)
    machine.run("umount /mnt/nfs")
    time.sleep(2)
    assert hashlib.sha256((export / "large").read_bytes()).hexdigest() == \
        hashlib.sha256(written_pattern(size)).hexdigest()
    assert not tshark_nfs(pcap, "_ws.malformed", "frame.number")
    # Write-behind sends unstable WRITEs, whose data is lent from the file's pages, up to the transfer size.
    writes = tshark_nfs(pcap, f"ip.src == {GUEST} && rpc.msgtyp == 0 && nfs.procedure_v3 == 7",
                        "nfs.write.stable", "nfs.offset3", "nfs.count3")
    largest = 61440 if transport == "udp" else 65536
    assert writes and all(int(count) <= largest for _, _, count in writes), writes[:10]
    unstable = {(int(offset), int(count)) for stable, offset, count in writes if stable == "0"}
    assert sum(count for _, count in unstable) >= size - 2 * largest, sorted(unstable)[:10]
