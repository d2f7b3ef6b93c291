"""A machine without a disk boots with its root over NFS: dnsmasq behind the TAP gives it its address by DHCP
and nfs-ganesha serves the root, with tshark as the judge of the requests on the wire."""

import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

from machine import TEST_TREE
from net.hub import Hub, Peer, mac_bytes
from net.test_inet_tap import GUEST, GUEST_MAC, PEER, NamespacedMachine, namespace, needs_root  # noqa: F401
from nfs.ganesha import Ganesha, needs_ganesha, tshark_nfs

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "peers"))
from dhcp_peer import HOSTILE, DhcpPeer, host_name_at_the_end, plain_reply  # noqa: E402

needs_dnsmasq = pytest.mark.skipif(not shutil.which("dnsmasq"), reason="needs dnsmasq (dnsmasq-base)")

# The system's error numbers, not the host's.
ETIMEDOUT, EADDRNOTAVAIL, EBADRPC, ENOTSUP, EIO = 60, 49, 72, 86, 5

# The devices a shell needs, as mkimage makes them: name, major, minor.
DEVICES = [("console", 0, 0), ("tty", 2, 0), ("null", 3, 2), ("zero", 3, 12), ("klog", 6, 0)]

BOOT_PATHS = {"5000/200": "6/tftp/zorvik", "5000/240": "3/tftp/zorvik"}


@pytest.fixture
def root_tree(tmp_path):
    tree = tmp_path / "root"
    shutil.copytree(TEST_TREE, tree, symlinks=True)
    (tree / "dev").mkdir(exist_ok=True)
    for name, major, minor in DEVICES:
        os.mknod(tree / "dev" / name, 0o600 | stat.S_IFCHR, os.makedev(major, minor))
    tree.chmod(0o755)
    return tree


def start_dnsmasq(namespace, tmp_path, root):  # noqa: F811
    log = tmp_path / "dnsmasq.log"
    namespace.start("dnsmasq", "--no-daemon", "--port=0", "--interface=tap0", "--bind-interfaces",
                    "--dhcp-range=10.9.0.0,static,255.255.255.0", f"--dhcp-host={GUEST_MAC},{GUEST}",
                    "--dhcp-option=3,10.9.0.1", f"--dhcp-option=17,{root}", f"--dhcp-boot=zorvik,server,{PEER}",
                    f"--log-facility={log}", "--log-dhcp", "--dhcp-leasefile=" + str(tmp_path / "leases"),
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    return log


def diskless_machine(lab, namespace, board):  # noqa: F811
    machine = NamespacedMachine(namespace, [], ["--net", f"builtin=tap:tap0,mac={GUEST_MAC}", "--boot-path",
                                                BOOT_PATHS[board]], board=board)
    lab._machines.append(machine)
    return machine


def dhcp_fields(pcap, display_filter, *fields):
    return tshark_nfs(pcap, display_filter, *fields)


@pytest.mark.parametrize("board", ["5000/200", "5000/240"])
@needs_root
@needs_ganesha
@needs_dnsmasq
def test_a_diskless_machine_boots_from_dhcp_and_an_nfs_root(lab, namespace, tmp_path, root_tree, board):  # noqa: F811
    pcap = tmp_path / "boot.pcap"
    capture = namespace.capture(pcap)
    log = start_dnsmasq(namespace, tmp_path, root_tree)
    server = Ganesha(namespace, tmp_path, root_tree)
    try:
        machine = diskless_machine(lab, namespace, board)
        machine.expect("nfs_boot: trying DHCP/BOOTP", seconds=60)
        machine.expect(f"nfs_boot: DHCP next-server: {PEER}", seconds=60)
        machine.expect(f"root on server:{root_tree}", seconds=60)
        machine.await_shell(seconds=180)
        machine.run("echo written by the diskless guest > /tmp/diskless")
        assert "/ type nfs" in machine.run("mount")
        machine.run("sync")
        assert (root_tree / "tmp" / "diskless").read_text() == "written by the diskless guest\n"
    finally:
        server.stop()
        # The capture ends before it is read, so that no frame is read half written.
        capture.terminate()
        capture.wait(timeout=20)

    assert f"DHCPACK(tap0) {GUEST} {GUEST_MAC}" in log.read_text()
    assert not dhcp_fields(pcap, "_ws.malformed", "frame.number")
    requests = dhcp_fields(pcap, "dhcp && udp.srcport == 68", "ip.src", "ip.dst", "udp.dstport", "udp.length",
                           "dhcp.option.dhcp", "dhcp.option.request_list_item", "dhcp.option.vendor_class_id",
                           "dhcp.option.requested_ip_address", "dhcp.option.dhcp_server_id",
                           "dhcp.option.ip_address_lease_time")
    assert requests
    for source, destination, port, length, *_ in requests:
        assert (source, destination, port, int(length) - 8) == ("0.0.0.0", "255.255.255.255", "67", 548)
    discover, request = requests[0], requests[-1]
    assert discover[4] == "1" and request[4] == "3"
    for message in (discover, request):
        assert message[5] == "1,3,12,15,17,16,26"
        assert message[6] == "Zorvik:pmax:kernel:10.0"
    assert (request[7], request[8], request[9]) == (GUEST, PEER, "300")
    # The root is a version 3 mount over TCP, from a reserved port.
    calls = tshark_nfs(pcap, "rpc.program == 100003 && rpc.msgtyp == 0", "rpc.programversion", "tcp.srcport")
    assert calls and all(set(versions.split(",")) == {"3"} and int(port) < 1024 for versions, port in calls), calls[:5]


# The client asks by DHCP, and a BOOTP server answers a request that carries no message type. So that dnsmasq
# serves as one, the namespace's netfilter turns the DISCOVER's message-type option (the first option, at byte
# 240 of the UDP payload) into padding on its way in; the checksum goes to 0, which UDP over IPv4 allows.
BOOTP_ONLY = """table ip bootp {
    chain incoming {
        type filter hook prerouting priority raw; policy accept;
        udp dport 67 @th,1984,24 0x350101 @th,1984,24 set 0 udp checksum set 0
    }
}
"""


@pytest.fixture
def short_root_tree(root_tree):
    """The root tree at a path short enough for a BOOTP reply, whose options have 64 bytes."""
    folder = Path(tempfile.mkdtemp(prefix="zb", dir="/tmp"))
    tree = folder / "root"
    shutil.move(root_tree, tree)
    yield tree
    shutil.rmtree(folder, ignore_errors=True)


@needs_root
@needs_ganesha
@needs_dnsmasq
def test_a_diskless_machine_boots_from_a_bootp_answer(lab, namespace, tmp_path, short_root_tree):  # noqa: F811
    namespace.run("nft", "-f", "-", input=BOOTP_ONLY)
    pcap = tmp_path / "boot.pcap"
    capture = namespace.capture(pcap)
    log = start_dnsmasq(namespace, tmp_path, short_root_tree)
    server = Ganesha(namespace, tmp_path, short_root_tree)
    try:
        machine = diskless_machine(lab, namespace, "5000/200")
        machine.expect(f"nfs_boot: BOOTP next-server: {PEER}", seconds=60)
        machine.expect(f"root on server:{short_root_tree}", seconds=60)
        machine.await_shell(seconds=180)
        machine.run("echo written after a BOOTP answer > /tmp/bootp && sync")
        assert (short_root_tree / "tmp" / "bootp").read_text() == "written after a BOOTP answer\n"
    finally:
        server.stop()
        capture.terminate()
        capture.wait(timeout=20)

    assert f"BOOTP(tap0) {GUEST} {GUEST_MAC}" in log.read_text()
    # dnsmasq's answer is a plain BOOTP reply of 300 bytes, and the client sends no REQUEST after it.
    replies = dhcp_fields(pcap, "dhcp && udp.srcport == 67", "udp.length", "dhcp.option.dhcp",
                          "dhcp.ip.your", "dhcp.option.root_path")
    assert replies and all((int(length) - 8, kind, address, root) == (300, "", GUEST, str(short_root_tree))
                           for length, kind, address, root in replies), replies
    _, kinds = request_times(pcap)
    assert kinds and set(kinds) == {"1"}, kinds


# On the hub, in simulated time: the client's schedule, and replies no real server sends.

PEER_MAC = "02:00:00:00:00:01"
HUB_GUEST_MAC = "08:00:2b:00:00:07"


def diskless_on_hub(lab, tmp_path, respond):
    pcap = tmp_path / "lan.pcap"
    hub = Hub(tmp_path / "hub", members=2, pcaps={"lan": pcap})
    peer = Peer(hub.path, "lan", PEER_MAC, respond=respond).start()
    machine = lab.power_on(disks=[], flags="n", options=["--net", f"builtin=hub:{hub.path}#lan,mac={HUB_GUEST_MAC}",
                                                         "--boot-path", BOOT_PATHS["5000/200"]])
    # The operator names the interface and the type, so that the boot's own error is reported.
    for question, answer in [("root device (default le0): ", ""), ("dump device: ", ""),
                             ("file system (default generic): ", "nfs")]:
        machine.expect(question)
        machine.send(answer + "\r")
    return hub, peer, machine, pcap


def request_times(pcap):
    rows = dhcp_fields(pcap, "dhcp && udp.srcport == 68", "frame.time_relative", "dhcp.option.dhcp")
    return [float(time) for time, _ in rows], [kind for _, kind in rows]


def test_with_no_server_the_requests_back_off_and_the_boot_times_out(lab, tmp_path):
    hub, peer, machine, pcap = diskless_on_hub(lab, tmp_path, lambda arrival, frame: [])
    try:
        started = machine.expect(re.compile(r"\[ *([\d.]+)\] nfs_boot: trying DHCP/BOOTP"))
        failed = machine.expect(re.compile(r"\[ *([\d.]+)\] cannot mount root, error = (\d+)"), seconds=90)
        machine.expect("root device")
    finally:
        hub.close()
    assert int(failed[2]) == ETIMEDOUT
    assert machine.before.count("nfs_boot: timeout...") == 0  # all three came before the failure
    log = machine.log[machine.log.index("nfs_boot: trying"):machine.log.index("cannot mount root")]
    assert log.count("nfs_boot: timeout...") == 3
    times, kinds = request_times(pcap)
    assert set(kinds) == {"1"}
    assert [round(t - times[0], 1) for t in times] == [0, 1, 3, 6, 10, 15, 20, 25]
    # Setting the temporary address takes 3 s; the thirty seconds of waiting follow.
    assert 30 <= float(failed[1]) - float(started[1]) - 3 <= 31


def boot_until_it_fails(hub, machine):
    """The simulated seconds from the start of the diskless boot to its failure, and the error; the hub is
    closed then."""
    try:
        started = machine.expect(re.compile(r"\[ *([\d.]+)\] nfs_boot: trying DHCP/BOOTP"), seconds=60)
        failed = machine.expect(re.compile(r"\[ *([\d.]+)\] cannot mount root, error = (\d+)"), seconds=120)
    finally:
        hub.close()
    return float(failed[1]) - float(started[1]), int(failed[2])


def reply_to_another_client(index):
    """A server's broadcast answer to some other machine's request: every client's port 68 sees it."""
    from dhcp_peer import _ip, reply, udp_frame

    request = bytes([1, 1, 6, 0]) + index.to_bytes(4, "big") + bytes(20) + bytes([2, 0, 0, 0, 0x10, index % 256])
    return udp_frame(PEER_MAC, _ip("10.0.0.1"), reply(request.ljust(300, b"\0"), yiaddr="10.0.0.50",
                                                      vendor=bytes([255])))


def test_replies_to_other_clients_hold_back_neither_the_requests_nor_the_time_out(lab, tmp_path):
    hub, peer, machine, pcap = diskless_on_hub(lab, tmp_path, lambda arrival, frame: [])
    # More often than once a second, for longer than the boot waits: none of these is for the client.
    peer.send_all([(index * 400_000_000, reply_to_another_client(index)) for index in range(400)])
    took, error = boot_until_it_fails(hub, machine)
    assert error == ETIMEDOUT
    assert 30 <= took - 3 <= 31.5
    times, kinds = request_times(pcap)
    assert set(kinds) == {"1"}
    offsets = [t - times[0] for t in times]
    due = [0, 1, 3, 6, 10, 15, 20, 25]
    assert len(offsets) == len(due) and all(abs(at - when) <= 0.5 for at, when in zip(offsets, due)), offsets


def test_hostile_bootp_replies_are_dropped_and_a_missing_root_path_ends_the_boot(lab, tmp_path):
    host_name = b"h" * 40
    script = [build for _, build, _ in HOSTILE] + [host_name_at_the_end(b"/" + b"p" * 79, host_name)]
    server = DhcpPeer(PEER_MAC, "10.0.0.1", script)
    hub, peer, machine, pcap = diskless_on_hub(lab, tmp_path, server.respond)
    try:
        machine.expect("nfs_boot: BOOTP next-server: 10.0.0.1", seconds=60)
        failed = machine.expect(re.compile(r"cannot mount root, error = (\d+)"), seconds=60)
    finally:
        hub.close()
    log = machine.log[machine.log.index("nfs_boot: trying"):]
    for name, _, line in HOSTILE:
        if line:
            assert line in log, name
    assert "nfs_boot: rootpath >= 80 bytes" in log
    assert f"nfs_boot: my_name={host_name.decode()}\n" in log
    assert "nfs_boot: my_addr=10.0.0.2" in log
    assert "nfs_boot: missing options (need IP, netmask, gateway, next-server, root-path)" in log
    assert int(failed[1]) == EADDRNOTAVAIL
    # Every reply was answered by a new DISCOVER, never by a REQUEST: the offer with a bad server id was dropped.
    assert len(server.requests) == len(script)
    _, kinds = request_times(pcap)
    assert set(kinds) == {"1"}
    assert "panic" not in machine.log


def test_a_reply_without_a_root_path_leaves_no_address_for_the_next_attempt(lab, tmp_path):
    """The boot gives up on a reply that lacks what it needs, and takes the address it was given away again
    with the interface's routes, as after any other failure: the operator's next attempt starts afresh,
    from 0.0.0.0 (it once found the old address still there, and failed to set it again, EEXIST)."""
    server = DhcpPeer(PEER_MAC, "10.0.0.1", [plain_reply(), plain_reply()])
    hub, peer, machine, pcap = diskless_on_hub(lab, tmp_path, server.respond)
    errors = []
    try:
        errors.append(machine.expect(re.compile(r"cannot mount root, error = (\d+)"), seconds=60)[1])
        for question, answer in [("root device (default le0): ", ""), ("dump device: ", ""),
                                 ("file system (default nfs): ", "")]:
            machine.expect(question, seconds=60)
            machine.send(answer + "\r")
        errors.append(machine.expect(re.compile(r"cannot mount root, error = (\d+)"), seconds=60)[1])
    finally:
        hub.close()
    assert errors == [str(EADDRNOTAVAIL)] * 2, errors
    assert machine.log.count("nfs_boot: missing options") == 2
    sources = [source for [source] in dhcp_fields(pcap, "dhcp && udp.srcport == 68", "ip.src")]
    assert sources == ["0.0.0.0"] * 2, sources


@needs_root
@needs_dnsmasq
def test_a_server_with_mount_version_1_and_no_tcp_gives_a_version_2_root_over_udp(lab, namespace, tmp_path,  # noqa: F811
                                                                                  root_tree):
    from nfs.test_peer import ScriptedServer

    pcap = tmp_path / "boot.pcap"
    namespace.capture(pcap)
    start_dnsmasq(namespace, tmp_path, root_tree)
    # MOUNT version 3 and NFS over TCP are not registered: the port mapper answers 0 for them.
    server = ScriptedServer(namespace, tmp_path, root_tree)
    server.set(unregistered=[[100005, 3, 17], [100003, 2, 6], [100003, 3, 6]])
    machine = diskless_machine(lab, namespace, "5000/200")
    machine.expect(f"root on server:{root_tree}", seconds=120)
    machine.await_shell(seconds=180)
    assert "/ type nfs" in machine.run("mount")

    getports = tshark_nfs(pcap, "portmap.procedure_v2 == 3 && rpc.msgtyp == 0", "portmap.prog", "portmap.version",
                          "portmap.proto")
    assert getports[:5] == [["100005", "3", "17"], ["100005", "2", "17"], ["100005", "1", "17"],
                            ["100003", "2", "6"], ["100003", "2", "17"]], getports
    mounts = tshark_nfs(pcap, "mount.procedure_v1 == 1 && rpc.msgtyp == 0", "rpc.programversion")
    assert len(mounts) == 1 and set(mounts[0][0].split(",")) == {"1"}, mounts
    calls = tshark_nfs(pcap, "rpc.program == 100003 && rpc.msgtyp == 0", "rpc.programversion", "udp.srcport")
    assert calls and all(set(versions.split(",")) == {"2"} and int(port) < 1024 for versions, port in calls), calls[:5]


@needs_root
@needs_dnsmasq
# A MOUNT status is the error it stands for: 10004 is NOTSUPP, and a word MOUNT does not define is an I/O error.
@pytest.mark.parametrize("switch, error", [({"mount_handle": "empty"}, EBADRPC), ({"mount_verifier": 100}, EBADRPC),
                                           ({"mount_status": 10004}, ENOTSUP),
                                           ({"mount_status": 0xfffffffd}, EIO)])
def test_a_bad_or_refused_mount_reply_fails_the_boot_with_its_error(  # noqa: F811
        lab, namespace, tmp_path, root_tree, switch, error):
    from nfs.test_peer import ScriptedServer

    start_dnsmasq(namespace, tmp_path, root_tree)
    server = ScriptedServer(namespace, tmp_path, root_tree)
    server.set(**switch)
    machine = diskless_machine(lab, namespace, "5000/200")
    machine.expect(f"nfs_boot: mountd `server:{root_tree}', error={error}", seconds=120)
    machine.expect("root device", seconds=60)
    assert "root on server" not in machine.log and "panic" not in machine.log


# Two machines on the hub, in simulated time: the kernel's own server, whose mountd serves MOUNT version 1
# only, and a diskless client, with a scripted BOOTP server beside them.

SERVER_MAC, SERVER_IP = "08:00:2b:00:00:01", "10.0.0.1"
BOOTP_MAC, BOOTP_IP = "02:00:00:00:00:03", "10.0.0.3"
CLIENT_IP = "10.0.0.2"


def root_from_our_server_reply():
    from dhcp_peer import TAG_ROOT_PATH, option, reply

    vendor = (option(1, bytes([255, 255, 255, 0])) + option(3, bytes(map(int, SERVER_IP.split("."))))
              + option(TAG_ROOT_PATH, b"/") + bytes([255]))
    return lambda request: reply(request, yiaddr=CLIENT_IP, siaddr=SERVER_IP, vendor=vendor)


def test_the_kernels_own_server_with_mount_version_1_only_gives_a_version_2_root(lab, tmp_path):
    pcap = tmp_path / "lan.pcap"
    hub = Hub(tmp_path / "hub", members=3, pcaps={"lan": pcap})
    serving, done, errors, results = threading.Event(), threading.Event(), [], {}
    bootp = DhcpPeer(BOOTP_MAC, BOOTP_IP, [root_from_our_server_reply()])
    # The client's requests go unanswered until the server serves; it asks for 30 simulated seconds.
    Peer(hub.path, "lan", BOOTP_MAC, respond=lambda arrival, frame: bootp.respond(arrival, frame)
         if serving.is_set() else []).start()
    server = lab.power_on(lab.root_disk(), options=["--net", f"builtin=hub:{hub.path}#lan,mac={SERVER_MAC}"])

    def serve():
        try:
            server.await_shell(seconds=120)
            server.run(f"ifconfig le0 inet {SERVER_IP}/24 up")
            server.run("mkdir -p /etc && echo '/ -maproot=0' > /etc/exports")
            server.run("ifconfig lo0 inet 127.0.0.1/8 up; portmap && mountd -1")
            server.start("nfsd -n 4 &")
            server.run("sleep 1")
            serving.set()
            while not done.is_set():
                server.run_for(1)
            results["written"] = server.run("cat /tmp/diskless-v2")
            server.halt()
        except Exception as error:  # raised again below
            errors.append(error)
            serving.set()
            server.close()  # the hub goes on without it

    thread = threading.Thread(target=serve)
    thread.start()
    try:
        client = lab.power_on(disks=[], options=["--net", f"builtin=hub:{hub.path}#lan,mac={HUB_GUEST_MAC}",
                                                 "--boot-path", BOOT_PATHS["5000/200"]])
        client.expect(f"nfs_boot: BOOTP next-server: {SERVER_IP}", seconds=120)
        client.expect(f"root on {SERVER_IP}:/", seconds=120)
        client.await_shell(seconds=300)
        assert "/ type nfs" in client.run("mount")
        client.run("echo written by the diskless guest > /tmp/diskless-v2 && sync")
        client.halt()
    except AssertionError:
        if errors:  # the server's failure comes first
            raise errors[0]
        raise
    finally:
        done.set()
        thread.join(timeout=300)
        hub.close()
    if errors:
        raise errors[0]
    assert results["written"].strip() == "written by the diskless guest"

    # Versions 3 and 2 of MOUNT were refused with the one version served, and the root is an NFS version 2
    # mount.
    mounts = tshark_nfs(pcap, "rpc.program == 100005 && rpc.procedure == 1 && rpc.msgtyp == 0 && "
                              f"ip.src == {CLIENT_IP}", "rpc.programversion")
    assert [versions.split(",")[0] for [versions] in mounts] == ["3", "2", "1"], mounts
    mismatches = tshark_nfs(pcap, f"rpc.state_accept == 2 && ip.src == {SERVER_IP}", "rpc.programversion.min",
                            "rpc.programversion.max")
    assert mismatches == [["1", "1"], ["1", "1"]], mismatches
    calls = tshark_nfs(pcap, f"rpc.program == 100003 && rpc.msgtyp == 0 && ip.src == {CLIENT_IP}",
                       "rpc.programversion")
    assert calls and all(set(versions.split(",")) == {"2"} for [versions] in calls), calls[:5]
    assert not tshark_nfs(pcap, "_ws.malformed", "frame.number")



@needs_root
@needs_dnsmasq
def test_a_server_that_refuses_the_mounted_root_fails_the_boot_and_a_second_try_boots(  # noqa: F811
        lab, namespace, tmp_path, root_tree):
    from nfs.test_peer import ScriptedServer

    start_dnsmasq(namespace, tmp_path, root_tree)
    server = ScriptedServer(namespace, tmp_path, root_tree)
    # MOUNT gives the root's handle, and NFS itself is not served.
    server.set(deny="progunavail")
    machine = diskless_machine(lab, namespace, "5000/200")
    machine.expect(re.compile(r"nfs_mountroot: getattr for root, error=\d+"), seconds=120)
    machine.expect("cannot mount root, error = ")
    assert "root on server" not in machine.log and "panic" not in machine.log
    server.set()
    for question, answer in [("root device (default le0): ", ""), ("dump device: ", ""),
                             ("file system (default generic): ", "nfs")]:
        machine.expect(question)
        machine.send(answer + "\r")
    machine.expect(f"root on server:{root_tree}", seconds=120)
    machine.expect("init path (default /sbin/init): ")
    machine.send("\r")
    machine.await_shell(seconds=180)
    mounts = machine.run("mount")
    assert mounts.count(" type nfs") == 1 and "/ type nfs" in mounts, mounts



@needs_root
@needs_ganesha
def test_names_given_with_a_trailing_zero_byte_are_taken_without_it(lab, namespace, tmp_path,  # noqa: F811
                                                                   short_root_tree):
    from dhcp_peer import TAG_HOST_NAME, TAG_ROOT_PATH, option

    # RFC 2132 lets a server end a text option with a zero byte, which the client must drop.
    vendor = (option(1, bytes([255, 255, 255, 0])) + option(3, bytes(map(int, PEER.split("."))))
              + option(TAG_ROOT_PATH, str(short_root_tree).encode()) + option(TAG_HOST_NAME, b"diskless\0")
              + option(15, b"lab.example\0") + bytes([255]))
    bootp = namespace.start("/usr/bin/python3", str(Path(__file__).resolve().parents[2] / "peers" / "dhcp_peer.py"),
                            "tap0", PEER, GUEST, vendor.hex(), stdout=subprocess.PIPE, text=True)
    assert bootp.stdout.readline().strip() == "serving"
    server = Ganesha(namespace, tmp_path, short_root_tree)
    try:
        machine = diskless_machine(lab, namespace, "5000/200")
        machine.await_shell(seconds=180)
        machine.run("mkdir -p /tmp/kern && mount -t kernfs kernfs /tmp/kern")
        # Before anything reads the name through sysctl, which measures it again: the name with its newline,
        # as the length kept beside it says.
        assert machine.run("od -c /tmp/kern/hostname").split()[1:-1] == list("diskless") + ["\\n"]
        assert machine.run("hostname").strip() == "diskless"
    finally:
        server.stop()


# A scripted server on the hub, for the boot's RPC client: it answers ARP for its address, and the port mapper
# and MOUNT calls sent to it; a rogue that sees each call may answer it first.

RPC_SERVER_IP, ROGUE_IP = "10.0.0.1", "10.0.0.66"
PMAP_PORT, MOUNT_PORT, ROGUE_PORT = 111, 635, 7777
PMAP_PROGRAM, MOUNT_PROGRAM = 100000, 100005
EACCES = 13


def rpc_call_of(frame):
    """(destination port, xid, program, procedure, source port) of a UDP call to the server, or None."""
    from dhcp_peer import _ip

    if frame[12:14] != b"\x08\x00" or frame[23] != 17 or frame[30:34] != _ip(RPC_SERVER_IP):
        return None
    udp = frame[14 + (frame[14] & 0xF) * 4:]
    source, destination = struct.unpack_from("!HH", udp)
    xid, kind, _, program, _, procedure = struct.unpack_from("!6I", udp, 8)
    return (destination, xid, program, procedure, source) if kind == 0 else None


def rpc_server_with_a_rogue(forge=None):
    """respond() for the hub, and the calls it saw. `forge` gives the forged reply's source address and port
    (None: no rogue)."""
    from dhcp_peer import _ip, udp_frame

    calls = []

    def accepted(xid, *words):
        return struct.pack(f"!6I{len(words)}I", xid, 1, 0, 0, 0, 0, *words)

    def respond(arrival, frame):
        if frame[12:14] == b"\x08\x06" and frame[20:22] == b"\x00\x01" and frame[38:42] == _ip(RPC_SERVER_IP):
            answer = (frame[6:12] + mac_bytes(PEER_MAC) + frame[12:20] + b"\x00\x02" + mac_bytes(PEER_MAC)
                      + frame[38:42] + frame[22:32])
            return [answer.ljust(60, b"\0")]
        call = rpc_call_of(frame)
        if call is None:
            return []
        calls.append(call)
        port, xid, program, _, client_port = call
        if program == PMAP_PROGRAM:  # GETPORT: the rogue names a port of its own
            forged, genuine = accepted(xid, ROGUE_PORT), accepted(xid, MOUNT_PORT)
        else:  # MNT: the rogue gives a root handle, the server refuses the path
            forged, genuine = accepted(xid, 0, 4) + b"evil" + struct.pack("!II", 1, 1), accepted(xid, EACCES)
        frames = []
        if forge:
            rogue_ip, rogue_port = forge(port)
            frames.append(udp_frame(PEER_MAC, _ip(rogue_ip), forged, destination_mac=frame[6:12],
                                    destination_ip=frame[26:30], ports=(rogue_port, client_port)))
        if port in (PMAP_PORT, MOUNT_PORT):
            frames.append(udp_frame(PEER_MAC, _ip(RPC_SERVER_IP), genuine, destination_mac=frame[6:12],
                                    destination_ip=frame[26:30], ports=(port, client_port)))
        return frames

    return respond, calls


def root_options():
    from dhcp_peer import TAG_ROOT_PATH, option

    return (option(1, bytes([255, 255, 255, 0])) + option(3, bytes(map(int, RPC_SERVER_IP.split("."))))
            + option(TAG_ROOT_PATH, b"/export"))


@pytest.mark.parametrize("forge", [lambda port: (ROGUE_IP, port), lambda port: (RPC_SERVER_IP, ROGUE_PORT)],
                         ids=["another address", "another port"])
def test_rpc_replies_count_only_from_the_server_and_port_asked(lab, tmp_path, forge):
    from dhcp_peer import reply

    vendor = root_options() + bytes([255])
    bootp = DhcpPeer(PEER_MAC, RPC_SERVER_IP,
                     [lambda request: reply(request, yiaddr=CLIENT_IP, siaddr=RPC_SERVER_IP, vendor=vendor)])
    serve, calls = rpc_server_with_a_rogue(forge)
    hub, peer, machine, pcap = diskless_on_hub(
        lab, tmp_path, lambda arrival, frame: bootp.respond(arrival, frame) + serve(arrival, frame))
    _, error = boot_until_it_fails(hub, machine)
    # The client asked MOUNT at the port the server's port mapper gave, and took the server's refusal.
    assert f"nfs_boot: mountd `{RPC_SERVER_IP}:/export', error={EACCES}" in machine.log
    assert error == EACCES
    assert [(port, program) for port, _, program, _, _ in calls] == [(PMAP_PORT, PMAP_PROGRAM),
                                                                      (MOUNT_PORT, MOUNT_PROGRAM)]


DHCPDISCOVER, DHCPOFFER, DHCPREQUEST, DHCPACK, DHCPNAK = 1, 2, 3, 5, 6


def dhcp_answer(kind, server=RPC_SERVER_IP):
    """A DHCP reply of `kind` (OFFER, ACK or NAK) from the server whose identifier is `server`."""
    from dhcp_peer import TAG_DHCP_TYPE, TAG_SERVER_ID, _ip, option, reply

    head = option(TAG_DHCP_TYPE, bytes([kind])) + option(TAG_SERVER_ID, _ip(server))
    if kind == DHCPNAK:
        return lambda request: reply(request, yiaddr="0.0.0.0", siaddr="0.0.0.0", vendor=head + bytes([255]))
    return lambda request: reply(request, yiaddr=CLIENT_IP, siaddr=RPC_SERVER_IP,
                                 vendor=head + root_options() + bytes([255]))


OFFER, ACK, NAK = dhcp_answer(DHCPOFFER), dhcp_answer(DHCPACK), dhcp_answer(DHCPNAK)
DISCOVER, REQUEST = str(DHCPDISCOVER), str(DHCPREQUEST)


@pytest.mark.parametrize("script, kinds, naks, error", [
    # The chosen server refuses its offer once: the client starts again, and boots from the next ACK.
    ([OFFER, NAK, OFFER, ACK], [DISCOVER, REQUEST, DISCOVER, REQUEST], 1, EACCES),
    # Another server's NAK answers no REQUEST of this client's: the REQUEST goes again and is acknowledged.
    ([OFFER, dhcp_answer(DHCPNAK, server="10.0.0.9"), ACK], [DISCOVER, REQUEST, REQUEST], 0, EACCES),
    # A server that refuses every time is given up after five NAKs.
    ([OFFER, NAK] * 6, [DISCOVER, REQUEST] * 5, 5, EADDRNOTAVAIL),
], ids=["one NAK", "another server's NAK", "NAKs without end"])
def test_a_dhcp_nak_sends_the_client_back_to_discover(lab, tmp_path, script, kinds, naks, error):
    dhcp = DhcpPeer(PEER_MAC, RPC_SERVER_IP, script)
    serve, _ = rpc_server_with_a_rogue()
    hub, peer, machine, pcap = diskless_on_hub(
        lab, tmp_path, lambda arrival, frame: dhcp.respond(arrival, frame) + serve(arrival, frame))
    took, failed = boot_until_it_fails(hub, machine)
    assert failed == error
    assert machine.log.count(f"nfs_boot: DHCP NAK from {RPC_SERVER_IP}") == naks
    if error == EACCES:
        assert f"nfs_boot: mountd `{RPC_SERVER_IP}:/export', error={EACCES}" in machine.log
    # No time-out is waited for: a NAK is answered at once by a DISCOVER, under a new transaction id that the
    # REQUEST after it keeps.
    assert took < 20
    rows = dhcp_fields(pcap, "dhcp && udp.srcport == 68", "dhcp.option.dhcp", "dhcp.id")
    assert [kind for kind, _ in rows] == kinds
    discovers = [xid for kind, xid in rows if kind == DISCOVER]
    assert len(set(discovers)) == len(discovers)
    for (kind, xid), (_, before) in zip(rows[1:], rows):
        assert kind == DISCOVER or xid == before
