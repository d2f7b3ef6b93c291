"""The first process, and the files that tracing and crashes leave, as outside tools read them."""

import re
import struct

from machine import TEST_TREE, pattern, tool


def program(path):
    return (TEST_TREE / path).read_bytes(), 0o755


def test_init_is_process_1_and_is_told_of_a_single_user_boot(lab):
    for flags, arguments in ("a", "init"), ("s", "init -s"):
        machine = lab.boot(flags=flags)
        assert machine.guest("proc/arguments", 1) == arguments + "\n"


def test_the_next_candidate_is_tried(lab):
    machine = lab.power_on(lab.root_disk({"/sbin/init": None, "/sbin/oinit": program("sbin/init")}))
    machine.expect("exec /sbin/init: error 2\n")
    machine.expect("init: trying /sbin/oinit\n")
    machine.await_shell()


def test_without_a_candidate_the_operator_is_asked(lab):
    machine = lab.power_on(lab.root_disk({"/sbin/init": ("junk", 0o755), "/spare": program("sbin/init")}))
    machine.expect("exec /sbin/init: error 8\n")
    machine.expect("exec /rescue/init: error 2\n")
    machine.expect("init path (default /sbin/init): ")
    machine.send("Halt\r")
    machine.expect('use absolute path, "ddb", "halt", or "reboot"\n')
    machine.expect("init path (default /sbin/init): ")
    machine.send("\r")
    machine.expect("init path (default /sbin/oinit): ")
    machine.send("/spare\r")
    machine.await_shell()


def trace_records(data, header_size):
    while data:
        length, kind, _, _, name = struct.unpack_from("<iHHi17s", data)
        assert name.rstrip(b"\0") == b"subjects"
        yield kind, data[header_size : header_size + length]
        data = data[header_size + length :]


def test_a_trace_decodes(machine):
    CALL, RETURN, NAME, DATA = 1, 2, 3, 4
    machine.guest("proc/subjects", "traces")
    machine.halt()
    for path, header_size in ("/tmp/trace0", 44), ("/tmp/trace2", 56):
        records = list(trace_records(machine.disks[0].read(path), header_size))
        records = records[[kind for kind, _ in records].index(CALL) :]
        assert [kind for kind, _ in records] == [CALL, NAME, RETURN, CALL, DATA, DATA, DATA, RETURN, CALL]
        payloads = [payload for _, payload in records]
        assert [struct.unpack_from("<i", payloads[i])[0] for i in (0, 3, 8)] == [5, 3, 1]
        assert payloads[1] == b"/tmp/data"
        assert [len(payload) - 8 for payload in payloads[4:7]] == [4088, 4088, 1824]
        assert b"".join(payload[8:] for payload in payloads[4:7]) == pattern(10000, 1)
        assert struct.unpack_from("<hhii", payloads[7]) == (3, 0, 0, 10000)


def test_readelf_understands_a_core(lab, machine):
    machine.guest("proc/subjects", "crash")
    machine.halt()
    core = machine.disks[0].read("/tmp/subjects.core")
    (lab.folder / "core").write_bytes(core)
    listing = tool("mipsel-linux-gnu-readelf", "-hlnW", lab.folder / "core").decode()

    assert "CORE (Core file)" in listing
    assert len(re.findall(r"Zorvik-CORE\s", listing)) == 2
    assert len(re.findall(r"Zorvik-CORE@\d+", listing)) == 2 * 3
    loads = [(int(offset, 16), int(size, 16)) for offset, size in re.findall(r"LOAD +(\w+) \w+ \w+ (\w+)", listing)]
    assert sum(loads[-1]) == len(core)
    assert any(b"made at run time" in core[offset : offset + size] for offset, size in loads)
    process = core.index(b"Zorvik-CORE\0") + 12
    assert struct.unpack_from("<3I", core, process) == (1, 160, 11)


def test_a_thousand_processes_leak_nothing(machine):
    def free_pages():
        machine.guest("proc/subjects", "a_thousand_lives")
        return int(machine.guest("proc/free_pages"))

    # The first run fills the caches.
    assert free_pages() - free_pages() < 4


def test_init_waits_for_a_shell_that_ends_as_soon_as_it_starts(lab):
    # Every shell started while /tmp/die is there ends at once, until a job left running takes it away.
    profile = "echo started >> /tmp/starts; if [ -f /tmp/die ]; then kill -KILL $$; fi\n"
    machine = lab.boot(lab.root_disk({"/etc/profile": profile}))
    machine.run("touch /tmp/die; (sleep 25; rm /tmp/die) < /dev/null > /dev/null 2>&1 &")
    machine.send("exit\r")
    machine.expect("init: the shell ends as soon as it starts; waiting\n", 60)
    machine.await_shell(120)
    # The first, five that end at once, after each wait of 10 seconds five more, and the one that stays: not
    # the shells of 25 seconds started back to back (over a thousand).
    assert int(machine.run("wc -l < /tmp/starts")) <= 20
