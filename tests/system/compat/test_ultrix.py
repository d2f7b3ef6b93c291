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
