import calendar
import re
import signal
import time

import pytest

from ecoff import NMAGIC, OMAGIC, ZMAGIC, ecoff_program
from machine import BOTH_PROCESSORS


@pytest.mark.parametrize("board", BOTH_PROCESSORS)
def test_ultrix_programs(lab, board):
    programs = {f"/{magic:o}": (ecoff_program("compat/ultrix", magic, "ultrix_start", 0x1234), 0o755) for magic in (OMAGIC, NMAGIC, ZMAGIC)}
    machine = lab.boot(lab.root_disk({**programs, "/where": "native", "/hop/where": "native", "/emul/ultrix/where": "emul"}), board=board)
    for path in programs:
        output = machine.run(f"{path} argument")
        assert "ultrix TCSETA 0 returns 0" in output
        seconds = re.search(r"gp 1234, argument, Zorvik GENERIC_USB#0, time (\d+)", output)[1]
        assert 0 <= calendar.timegm(time.strptime(machine.run("date")[:19], "%Y-%m-%d %H:%M:%S")) - int(seconds) <= 1

    machine.run(f"cd /tmp; {path} crash", status=128 + signal.SIGABRT)
    machine.halt()
    assert b"crash\0" in machine.disks[0].read(f"/tmp{path}.core")


def test_a_sparse_ultrix_program_dumps_core_in_little_memory(lab):
    program = ecoff_program("compat/ultrix", ZMAGIC, "ultrix_start")
    machine = lab.boot(lab.root_disk({"/sparse": (program, 0o755)}), memory=8)
    machine.run("cd /tmp; /sparse sparse", status=128 + signal.SIGABRT, seconds=600)
    machine.halt()
    core = machine.disks[0].read("/tmp/sparse.core")
    # Most of the four megabytes is there, the untouched pages as zeros after each one that was written.
    assert len(core) > 3 << 20
    assert core.count(b"s" + bytes(4095)) > 32


def test_an_ultrix_program_mapping_past_its_file_dumps_core(lab):
    program = ecoff_program("compat/ultrix", ZMAGIC, "ultrix_start")
    machine = lab.boot(lab.root_disk({"/past_end": (program, 0o755), "/mapped": "mapped"}))
    machine.run("cd /tmp; /past_end past_end", status=128 + signal.SIGABRT)
    machine.halt()
    core = machine.disks[0].read("/tmp/past_end.core")
    # The mapping's four pages are all in it: the file's page as it was written, the three past its end as
    # zeros, and no write failed on the way.
    page = b"mepped" + bytes(4096 - len("mepped"))
    assert page + bytes(3 * 4096) in core
