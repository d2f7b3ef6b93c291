"""A real NFS version 3 server for the guest: nfs-ganesha with its VFS back end, and rpcbind, in the test's
network namespace behind the TAP. Both run in a mount namespace of their own, so that their sockets and
state under /run are theirs alone."""

import os
import shutil
import subprocess
import time

import pytest

from net.test_inet_tap import ended, run

needs_ganesha = pytest.mark.skipif(
    not shutil.which("ganesha.nfsd") or not shutil.which("rpcbind"),
    reason="needs nfs-ganesha, nfs-ganesha-vfs and rpcbind (tools/build/packages.txt)",
)

CONFIG = """\
NFS_CORE_PARAM {{
    Protocols = 3;
    Enable_NLM = false;
    Enable_RQUOTA = false;
}}
EXPORT {{
    Export_Id = 1;
    Path = {path};
    Pseudo = /export;
    Protocols = 3;
    Transports = UDP, TCP;
    Access_Type = RW;
    Squash = No_Root_Squash;
    SecType = sys;
    Attr_Expiration_Time = 0;
    FSAL {{ Name = VFS; }}
}}
LOG {{ Default_Log_Level = EVENT; }}
"""

STARTER = """\
#!/bin/sh
mount -t tmpfs tmpfs /run
mkdir -p /run/ganesha
rpcbind -f -w &
for i in 1 2 3 4 5 6 7 8 9 10; do rpcinfo -p 127.0.0.1 >/dev/null 2>&1 && break; sleep 0.5; done
exec ganesha.nfsd -F -L {log} -f {config} -p /run/ganesha/pid
"""


class Ganesha:
    """Serves `export` (a host directory) in `namespace` until stopped."""

    def __init__(self, namespace, folder, export):
        self.namespace = namespace
        self.export = export
        self.log = folder / "ganesha.log"
        config = folder / "ganesha.conf"
        config.write_text(CONFIG.format(path=export))
        self.starter = folder / "ganesha.sh"
        self.starter.write_text(STARTER.format(log=self.log, config=config))
        self.starter.chmod(0o755)
        self.process = None
        self.start()

    def start(self):
        self.process = subprocess.Popen(["ip", "netns", "exec", self.namespace.name, "unshare", "-m",
                                         str(self.starter)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            listing = self.namespace.run("rpcinfo", "-p", "127.0.0.1", check=False).stdout
            if " 100005 " in listing and " 100003 " in listing:
                return
            time.sleep(0.5)
        raise AssertionError(f"ganesha did not register: {self.log.read_text() if self.log.exists() else ''}")

    def stop(self):
        if self.process and self.process.poll() is None:
            os.killpg(self.process.pid, 15)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, 9)
                self.process.wait()
        self.process = None


def tshark_nfs(pcap, display_filter, *fields):
    """Fields of the NFS traffic in a capture, with RPC over TCP reassembled.

    A client calls from a reserved port that it picks at random, and tshark gives a TCP stream to the protocol
    of its lower port: 24 of the 512 reserved ports belong to other protocols (639 to MSDP, 862 to TWAMP, 631
    to IPP, ...), which then take the stream's calls and replies, call them malformed or drop their NFS
    fields. RPC's own recognition of its records goes first, so the stream is read as RPC whatever port the
    client drew. A capture still being written is ended first, as tshark_fields() does."""
    command = ["tshark", "-r", str(ended(pcap)), "-o", "rpc.desegment_rpc_over_tcp:TRUE",
               "-o", "tcp.desegment_tcp_streams:TRUE", "-o", "tcp.try_heuristic_first:TRUE", "-Y", display_filter,
               "-T", "fields", "-E", "separator=|"]
    for field in fields:
        command += ["-e", field]
    return [line.split("|") for line in run(*command).stdout.splitlines() if line]
