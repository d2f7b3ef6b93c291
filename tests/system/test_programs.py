"""Runs the tests that need no help from the host: tests/guest/*/*_test.cpp and every KERNEL_TEST."""

import re

import pytest

from machine import BOTH_PROCESSORS, SOURCE

GUEST = SOURCE / "tests/guest"
KERNEL = SOURCE / "tests/kernel"
KERNEL_TEST = re.compile(r"^KERNEL_TEST\((\w+)\)", re.M)


def names(folder, pattern, wanted=lambda text: True):
    return sorted(str(path.relative_to(folder).with_suffix("")) for path in folder.glob(pattern) if wanted(path.read_text()))


@pytest.mark.parametrize("board", BOTH_PROCESSORS)
@pytest.mark.parametrize("program", names(GUEST, "*/*_test.cpp"))
def test_guest(lab, program, board):
    machine = lab.boot(board=board)
    machine.guest(program)
    machine.halt()
    machine.disks[0].check()


@pytest.mark.parametrize("source", names(KERNEL, "*/*_test.cpp", KERNEL_TEST.search))
def test_kernel(lab, source):
    machine = lab.boot(kernel="TEST")
    for name in KERNEL_TEST.findall((KERNEL / f"{source}.cpp").read_text()):
        machine.run(f"sysctl debug.run_test={name}", seconds=300)
