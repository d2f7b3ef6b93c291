"""A machine without a disk boots with its root over NFS: dnsmasq behind the TAP gives it its address by DHCP
and nfs-ganesha serves the root, with tshark as the judge of the requests on the wire."""

import os
import shutil
import stat
import subprocess
import time

import pytest

from machine import TEST_TREE
from net.test_inet_tap import GUEST, GUEST_MAC, PEER, NamespacedMachine, namespace, needs_root  # noqa: F401
from nfs.ganesha import Ganesha, needs_ganesha, tshark_nfs

pytestmark = [needs_root, needs_ganesha,
              pytest.mark.skipif(not shutil.which("dnsmasq"), reason="needs dnsmasq (dnsmasq-base)")]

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
def test_a_diskless_machine_boots_from_dhcp_and_an_nfs_root(lab, namespace, tmp_path, root_tree, board):  # noqa: F811
    pcap = tmp_path / "boot.pcap"
    namespace.capture(pcap)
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
