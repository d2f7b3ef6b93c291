"""The user-space file system against a server on the host, reached through a relay over a serial line."""

import re
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from server import CREATE, GETATTR, LOOKUP, READ, READDIR, VNODE, HostServer  # noqa: E402

BOARD, NODE, LINE = "5000/200", "/dev/tty02", "dc2"


def served(machine, server, command, seconds=60):
    """Runs a shell command while the server answers, and returns its output."""
    served.count = getattr(served, "count", 0) + 1
    mark = f"end{served.count}"
    start = len(machine.log)
    machine.send(f"{command}; echo {mark}=$?=\r")
    for _ in range(int(seconds / 0.02)):
        machine.run_for(0.02)
        server.pump(machine, LINE)
        done = re.search(rf"^{mark}=(\d+)=$", machine.log[start:], re.M)
        if done:
            assert done.group(1) == "0", machine.log[start:]
            return machine.log[start:][: done.start()]
    machine.fail(f"{command!r} did not finish")


def test_the_host_server_answers_the_guest(lab):
    machine = lab.boot(board=BOARD)
    for old in (False, True):
        server = HostServer(old=old)
        machine.run("mkdir -p /tmp/p")
        machine.send(f"/tests/puffs/relay {NODE} /tmp/p{' old' if old else ''} &\r")
        served(machine, server, "sleep 1")
        listing = served(machine, server, "ls -l /tmp/p")
        assert re.search(r"^-rw-r--r-- +1 +1000 +1000 +20 .* hello$", listing, re.M), listing
        assert re.search(r"^l.* link -> hello$", listing, re.M), listing
        assert served(machine, server, "cat /tmp/p/hello") .endswith("hello from the host\n")
        served(machine, server, "touch /tmp/p/made")
        served(machine, server, "umount /tmp/p")
        assert server.unmounted
        lengths = server.seen
        if old:
            assert (1200, 1200) in lengths[(VNODE, LOOKUP)]
            assert (1296, 1296) in lengths[(VNODE, CREATE)]
            assert (248, 248) in lengths[(VNODE, GETATTR)]
        else:
            assert (1392, 1392) in lengths[(VNODE, LOOKUP)]
            assert (1376, 1376) in lengths[(VNODE, CREATE)]
            assert (312, 312) in lengths[(VNODE, GETATTR)]
        assert all(frame == 160 for frame, _ in lengths[(VNODE, READDIR)])
        assert all(frame == 152 for frame, _ in lengths[(VNODE, READ)])
    # Nothing is left waiting for a server or a reply once the file systems are gone.
    assert "puffs" not in machine.run("ps -A -o wchan,comm")
