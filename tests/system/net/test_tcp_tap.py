"""TCP against Linux's stack in a network namespace behind a TAP, with socat as the peer: bulk data each way
over a wire that loses, repeats and reorders frames, and an nftables rule that drops more. These need root;
without it they are skipped and say why."""

import hashlib
import subprocess
import time

from net.test_inet_tap import GUEST, GUEST_MAC, NamespacedMachine, namespace, needs_root  # noqa: F401

BULK_SIZE = 8 * 1024 * 1024


def bulk_pattern():
    """What the guest sends and expects."""
    return bytes((i * 131 + (i >> 11)) & 0xff for i in range(BULK_SIZE))


@needs_root
def test_bulk_data_survives_a_lossy_wire_both_ways(lab, namespace, tmp_path):  # noqa: F811
    expected = bulk_pattern()
    served = tmp_path / "served.bin"
    served.write_bytes(expected)
    received = tmp_path / "received.bin"
    namespace.run("nft", "add", "table", "inet", "impair")
    namespace.run("nft", "add", "chain", "inet", "impair", "input",
                  "{ type filter hook input priority 0; policy accept; }")
    namespace.run("nft", "add", "rule", "inet", "impair", "input", "iifname", "tap0", "tcp", "sport", "!=", "0",
                  "numgen", "random", "mod", "100", "0", "drop")
    namespace.start("socat", "-u", "TCP4-LISTEN:7000,reuseaddr", f"CREATE:{received}",
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    namespace.start("socat", "-u", f"OPEN:{served}", "TCP4-LISTEN:7001,reuseaddr",
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pcap = tmp_path / "tap.pcap"
    namespace.capture(pcap)
    time.sleep(1)
    wire = f"builtin=tap:tap0,mac={GUEST_MAC},loss=0.02,reorder=0.01,dup=0.005,seed=7"
    machine = NamespacedMachine(namespace, [lab.root_disk()], ["--net", wire])
    lab._machines.append(machine)
    machine.await_shell()
    machine.run(f"ifconfig le0 inet {GUEST}/24 up")
    machine.guest("net/tcp_wire", "bulk_both_ways", seconds=1200)
    time.sleep(2)
    assert hashlib.sha256(received.read_bytes()).hexdigest() == hashlib.sha256(expected).hexdigest()
    counters = machine.run("netstat -s")
    machine.halt()
    # The payload is plain data: no dissector of whatever protocol usually has these ports reads it.
    fields = ["tshark", "-r", str(pcap), "-o", "tcp.check_checksum:TRUE", "-o", "ip.check_checksum:TRUE",
              "-d", "tcp.port==7000,data", "-d", "tcp.port==7001,data", "-o", "tcp.desegment_tcp_streams:FALSE",
              "-T", "fields", "-e", "frame.number"]
    bad = subprocess.run(fields + ["-Y", f"ip.src == {GUEST} && (tcp.checksum.status == 0 || _ws.malformed)"],
                         capture_output=True, text=True, check=True).stdout.split()
    assert bad == []
    scaled = subprocess.run(fields + ["-Y", f"ip.src == {GUEST} && tcp.options.wscale.shift && "
                                      "tcp.options.timestamp.tsval"], capture_output=True, text=True,
                            check=True).stdout.split()
    assert scaled, "the guest's SYNs carried no window scale and timestamps"
    retransmitted = subprocess.run(fields + ["-Y", f"ip.src == {GUEST} && tcp.analysis.retransmission"],
                                   capture_output=True, text=True, check=True).stdout.split()
    assert retransmitted, counters
