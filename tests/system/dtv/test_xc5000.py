"""The XC5000 tuner driver over a stand-in chip in the test kernel, given a made-up firmware file in the
documented stream format: forty register writes, a reset and a wait. The real file belongs to the chip's
maker; users put it at /libdata/firmware/xc5k/."""

import pytest

PATH = "/libdata/firmware/xc5k/dvb-fe-xc5000-1.6.114.fw"


def firmware():
    words = bytearray()
    for i in range(40):
        write = bytes([0x01, i]) + bytes((i + 2 + k) & 0xff for k in range(98))
        words += len(write).to_bytes(2, "big") + write
        if i == 0:
            words += b"\x00\x00"  # reset
        if i == 1:
            words += (0x8000 | 5).to_bytes(2, "big")  # wait 5 ms
    return bytes(words + b"\xff\xff")


def run(lab, files, test):
    machine = lab.boot(lab.root_disk(files), kernel="TEST")
    machine.run(f"sysctl debug.run_test={test}", seconds=300)
    log = machine.log
    machine.halt()
    return log


def test_firmware_is_loaded_and_the_tuner_tunes(lab):
    log = run(lab, {PATH: firmware()}, "xc5k_loads_its_firmware_and_tunes")
    assert "xc5k: loading firmware 'xc5k/dvb-fe-xc5000-1.6.114.fw'" in log
    assert "xc5k: hw " in log


@pytest.mark.parametrize("damage, error", [("missing", 2), ("cut", 22)])
def test_a_missing_or_cut_firmware_fails_the_open(lab, damage, error):
    files = {} if damage == "missing" else {PATH: firmware()[:1000]}
    log = run(lab, files, "xc5k_without_a_good_firmware_file")
    assert f"xc5k: couldn't open firmware 'xc5k/dvb-fe-xc5000-1.6.114.fw' (error={error})" in log
