"""The configuration generator, autoconfiguration and the choice of the root device."""

import re
import subprocess
import sys

import pytest

from machine import BOARDS, BUILD, SOURCE

CONF = SOURCE / "sys/arch/pmax/conf"


@pytest.mark.parametrize(
    "line, reason",
    [
        ("gadget sd", "gadget"),
        ("device nosuch at tc/tc", "nosuch"),
        ("device sd at tc/scsibus", "tc"),
        ("device sd at scsibus/scsibus colour=1", "colour"),
        ("switch nosuch", "nosuch"),
        ("major twice 19 9", "sd"),
        ("include nowhere", "nowhere"),
    ],
)
def test_a_wrong_line_is_named(tmp_path, line, reason):
    source, output = tmp_path / "WRONG", tmp_path / "tables.cpp"
    source.write_text(f"include {CONF}/GENERIC_USB\n{line}\n")
    command = [sys.executable, "-B", SOURCE / "tools/config/generate.py", source, output]
    done = subprocess.run(command, capture_output=True, text=True)
    assert done.returncode != 0 and not output.exists()
    assert re.search(f"WRONG:2: .*{reason}", done.stderr)


def test_the_image_carries_its_configuration():
    assert b"ident GENERIC_USB" in (BUILD / "zorvik-GENERIC_USB").read_bytes()


@pytest.mark.parametrize("board", BOARDS)
def test_device_tree(lab, board):
    turbochannel = board.startswith("5000")
    log = lab.boot(board=board, options=["--card", "0:ODDCARD"] * turbochannel).log

    attached = {"mainbus0"}
    assert "mainbus0 (root)\n" in log
    for child, parent in re.findall(r"\] ([a-z]+\d+) at ([a-z]+\d+)", log):
        assert parent in attached and child not in attached
        attached.add(child)
    assert attached >= {"cpu0", "mcclock0", "scsibus0", "sd0"}
    assert "sd0 at scsibus0 target 0 lun 0: <DECSIM, DISK, 1.0> disk fixed\n" in log
    assert re.search(r"sd0: \d+ [KM]B, .* 512 bytes/sect x \d+ sectors", log)
    assert "target 1" not in log
    assert "root on sd0a dumps on sd0b\n" in log

    if turbochannel:
        assert re.search(r"ODDCARD .* slot 0 .* not configured\n", log)
        assert "NCR53C94, 25MHz, SCSI ID 7\n" in log
        assert "sd0: sync (200.00ns offset 15), 8-bit (5.000MB/s) transfers\n" in log
    if "ioasic0" in attached:
        assert "zsc0 at ioasic0 offset 0x100000" in log
        assert ("zsc1 at ioasic0 offset 0x180000" in log) == (board not in ["5000/25", "5000/50"])


def test_the_operator_names_the_root(lab):
    machine = lab.power_on(lab.blank_disk(1 << 20), lab.root_disk(), flags="n")
    for question, answer in [
        ("root device (default sd0a): ", "nosuch0"),
        ("use one of: le0 sd0[a-h] sd1[a-h] ddb halt reboot", None),
        ("root device", "sd1a"),
        # Dumps go to disks only: an interface is refused like an unknown name.
        ("dump device (default sd1b): ", "le0"),
        ("use one of: sd0[a-h] sd1[a-h] none ddb halt reboot", None),
        ("dump device (default sd1b): ", "none"),
        ("file system (default generic): ", "nosuch"),
        ("use one of: generic ", None),
        ("file system", "ffs"),
        ("root on sd1a\n", None),
        ("init path", ""),
    ]:
        machine.expect(question)
        if answer is not None:
            machine.send(answer + "\r")
    machine.await_shell()
