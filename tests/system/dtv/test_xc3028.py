"""The XC3028 tuner driver over a stand-in chip in the test kernel, given made-up firmware containers in the
documented layout. The real files belong to the chip's maker; users put them at /libdata/firmware/xc3028/."""

import struct

import pytest

PATH = "/libdata/firmware/xc3028/xc3028-v27.fw"
BASE, STD, SCODE, ATSC_DECOY = 0x1, 0x10030, 0x68050060, 0x10000


def image(kind, data, frequency=None, size=None):
    head = struct.pack("<IQ", kind, 0x1234 if kind == BASE else 0)
    if kind & 0x40000000:
        head += struct.pack("<H", frequency)
    return head + struct.pack("<I", len(data) if size is None else size) + data


def stream(*writes):
    out = b""
    for w in writes:
        out += struct.pack("<H", w) if isinstance(w, int) else struct.pack("<H", len(w)) + w
    return out + b"\xff\xff"


def container(images, count=None):
    header = b"made-up xc3028 images".ljust(32, b"\0") + bytes([7, 2])
    return header + struct.pack("<H", len(images) if count is None else count) + b"".join(images)


BASE_STREAM = stream(bytes([0x2a]) + bytes(range(99)), 0x0000)
STD_STREAM = stream(b"\x51\x52\x53")


def good_images():
    return [image(ATSC_DECOY, stream(b"\x99\x99")), image(BASE, BASE_STREAM), image(STD, STD_STREAM),
            image(SCODE, bytes(0x60 + k for k in range(16)), frequency=6200)]


def run(lab, content, test):
    machine = lab.boot(lab.root_disk({PATH: content}), kernel="TEST")
    machine.run(f"sysctl debug.run_test={test}", seconds=300)
    log = machine.log
    machine.halt()
    return log


def test_the_images_are_chosen_uploaded_and_named(lab):
    log = run(lab, container(good_images()), "xc3028_uploads_its_images_and_tunes")
    assert "xc3028: loading firmware 'xc3028/xc3028-v27.fw'" in log
    assert f"xc3028: base: BASE id=1234 size={len(BASE_STREAM)}\n" in log
    assert f"xc3028: std: D2633 DTV6 ATSC size={len(STD_STREAM)}\n" in log
    assert "xc3028: scode: DTV6 QAM ATSC LG60 F6MHZ SCODE HAS_IF_6200 size=16\n" in log
    assert "xc3028: hw 1.2, fw 3.4\n" in log


@pytest.mark.parametrize("damage, error", [("short", 22), ("corrupt", 6), ("no standard", 19)])
def test_a_bad_container_fails_the_open(lab, damage, error):
    images = good_images()
    if damage == "short":
        content = container(images)[:35]
    elif damage == "corrupt":
        content = container([images[1], image(STD, b"", size=0), images[3]])
    else:
        content = container([images[0], images[1], images[3]])
    log = run(lab, content, "xc3028_refuses_a_bad_container")
    assert f"xc3028: couldn't open firmware 'xc3028/xc3028-v27.fw' (error={error})" in log
    assert "xc3028: fw open failed" in log
    if damage == "corrupt":
        assert "xc3028: fw image corrupt" in log


def test_a_count_beyond_the_file_is_not_trusted(lab):
    log = run(lab, container(good_images(), count=0xffff), "xc3028_keeps_a_table_the_file_can_fill")
    assert "xc3028: hw 1.2, fw 3.4\n" in log
