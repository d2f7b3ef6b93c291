"""DisplayLink adapters: the attach's registers and EDID, the text the driver draws with the adapter's
commands, and the mapped frame buffer that its thread sends. The model decodes the command stream into its
video memory; its picture is read back from the PNG of screen-dump, text by screen.py."""

import re

import pytest

import screen
from devices.test_usb import usb_boot

BOLDFACE = screen.Font(*screen.BOLDFACE)
MODE_640 = {"clock": 25175, "h": (640, 656, 752, 800), "v": (480, 490, 492, 525), "flags": 0x0A}


def lfsr(steps):
    """The adapter's 16-bit shift register after that many steps from 0xffff: bits 15, 4, 2 and 1 feed bit 0."""
    value = 0xFFFF
    for _ in range(steps):
        feed = (value >> 15 ^ value >> 4 ^ value >> 2 ^ value >> 1) & 1
        value = (value << 1 | feed) & 0xFFFF
    return value


def mode_registers(mode):
    hd, hss, hse, ht = mode["h"]
    vd, vss, vse, vt = mode["v"]
    hpos, vpos = mode["flags"] & 0x01, mode["flags"] & 0x04
    out = [(0xFF, 0)]

    def wide(first, value, size):
        out.extend((first + i, value >> (8 * (size - 1 - i)) & 0xFF) for i in range(size))

    wide(0x20, 0, 3)
    wide(0x23, hd * 2, 3)
    wide(0x26, hd * vd * 2, 3)
    wide(0x29, hd, 3)
    out += [(0xFF, 0xFF), (0xFF, 0), (0x00, 0)]
    hsync, vsync = lfsr(hse - hss + 1), lfsr(vse - vss)
    for first, value in [(0x01, lfsr(ht - hss)), (0x03, lfsr(ht - hss + hd)), (0x05, lfsr(vt - vss)),
                         (0x07, lfsr(vt - vss + vd)), (0x09, lfsr(ht - 1)),
                         (0x0B, lfsr(1) if hpos else hsync), (0x0D, hsync if hpos else lfsr(1)), (0x0F, hd),
                         (0x11, lfsr(vt)), (0x13, lfsr(0) if vpos else vsync), (0x15, vsync if vpos else lfsr(0)),
                         (0x17, vd)]:
        wide(first, value, 2)
    clock = mode["clock"] // 5
    out += [(0x1B, clock & 0xFF), (0x1C, clock >> 8), (0xFF, 0xFF)]
    return out


def stream(log):
    return bytes.fromhex("".join(re.findall(r"\d+:out:1:(\w*)", log)))


def first_registers(data):
    """The register writes of the stream up to the first end of buffer."""
    written, at = [], 0
    while at + 1 < len(data) and data[at] == 0xAF and data[at + 1] == 0x20:
        written.append((data[at + 2], data[at + 3]))
        at += 4
    assert data[at:at + 2] == b"\xaf\xa0", data[at:at + 16].hex()
    return written


def edid(width, height, clock_10khz, hblank, vblank, hsync=(40, 128), vsync=(1, 4), flags=0x1E):
    """A 128-byte EDID 1.3 whose preferred mode is the one detailed timing given."""
    block = bytearray(128)
    block[0:8] = b"\x00\xff\xff\xff\xff\xff\xff\x00"
    block[8:10] = (0x10AC).to_bytes(2, "big")
    block[18], block[19], block[20], block[24] = 1, 3, 0x80, 0x0A  # EDID 1.3, digital, preferred timing
    block[38:54] = b"\x01" * 16
    d = bytearray(18)
    d[0:2] = clock_10khz.to_bytes(2, "little")
    d[2], d[3], d[4] = width & 0xFF, hblank & 0xFF, (width >> 8) << 4 | hblank >> 8
    d[5], d[6], d[7] = height & 0xFF, vblank & 0xFF, (height >> 8) << 4 | vblank >> 8
    d[8], d[9], d[10] = hsync[0] & 0xFF, hsync[1] & 0xFF, (vsync[0] & 0xF) << 4 | vsync[1] & 0xF
    d[12], d[13], d[17] = 0x40, 0x30, flags
    block[54:72] = d
    for at in (72, 90, 108):
        block[at:at + 18] = bytes([0, 0, 0, 0x10]) + bytes(14)
    block[127] = -sum(block[:127]) & 0xFF
    return bytes(block).hex()


EDID_800 = edid(800, 600, 4000, 256, 28)


def udl_boot(lab, tmp_path, edid_hex=None):
    kind = "r:udl" + (f":edid={edid_hex}" if edid_hex else "")
    return usb_boot(lab, kind)


def picture(machine, tmp_path, name="udl.png"):
    path = tmp_path / name
    width, height = map(int, machine.command("screen-dump", str(path), "0").split())
    return screen.Picture(path), width, height


def test_attach_without_edid_programs_640x480(lab, tmp_path):
    machine = udl_boot(lab, tmp_path)
    assert "udl0: 640x480, 25175 kHz\n" in machine.log, machine.log[-2000:]
    assert "wsdisplay0 at udl0" in machine.log, machine.log[-2000:]
    machine.command("usb-log", "r")
    assert lfsr(1) == 0xFFFE and lfsr(0) == 0xFFFF
    shown, width, height = picture(machine, tmp_path)
    assert (width, height) == (640, 480)
    assert shown.colours() == {(0, 0, 0): 640 * 480}


def test_attach_registers_in_table_order(lab, tmp_path):
    machine = usb_boot(lab, "r:hub")
    machine.command("usb-plug", "r.1", "udl", "")
    machine.run_for(3)
    log = machine.command("usb-log", "r.1")
    setups = re.findall(r"\d+:setup:0:(\w+)", log)
    # Status, a register read, a register write, the key, a register write, then the EDID in three parts.
    vendor = [s for s in setups if s[:2] in ("c0", "40")]
    assert [s[:4] + s[8:12] for s in vendor[:8]] == [
        "c0060000", "c00484c4", "40031fc4", "40120000", "40030bc4", "c002a100", "c002a100", "c002a100"], vendor
    assert [s[4:8] for s in vendor[5:8]] == ["0000", "003f", "007e"]
    assert first_registers(stream(log)) == mode_registers(MODE_640)


def test_attach_with_edid_takes_its_preferred_mode(lab, tmp_path):
    machine = udl_boot(lab, tmp_path, EDID_800)
    assert "udl0: 800x600, 40000 kHz\n" in machine.log, machine.log[-2000:]
    # Both syncs positive: the registers that swap for them are swapped.
    mode = {"clock": 40000, "h": (800, 840, 968, 1056), "v": (600, 601, 605, 628), "flags": 0x05}
    assert first_registers(stream(machine.command("usb-log", "r"))) == mode_registers(mode)
    _, width, height = picture(machine, tmp_path)
    assert (width, height) == (800, 600)
    # A monitor that asks for more than the video memory holds gets the standard mode.
    hostile = edid(4095, 4095, 65535, 100, 30)
    machine = udl_boot(lab, tmp_path, hostile)
    assert "udl0: 4095x4095 is too large for the video memory\n" in machine.log, machine.log[-2000:]
    assert "udl0: 640x480, 25175 kHz\n" in machine.log


def test_text_drawn_with_commands_reads_back(lab, tmp_path):
    machine = udl_boot(lab, tmp_path)
    machine.guest("usb/display", "text")
    shown, _, _ = picture(machine, tmp_path)
    lines = screen.read_text(shown, BOLDFACE, 80, 3, 0, 0)
    assert lines[:2] == ["Hello, udl", "second line 12345"], lines


def test_columns_move_and_the_cursor_is_drawn(lab, tmp_path):
    machine = udl_boot(lab, tmp_path)
    machine.guest("usb/display", "editing")
    shown, _, _ = picture(machine, tmp_path)
    lines = screen.read_text(shown, BOLDFACE, 80, 2, 0, 0)
    # The cursor's outline covers the first cell of the second line, which no glyph matches.
    assert lines == ["a  bcdef", "?yz"], lines
    outline = [shown.pixel(x, 16) for x in range(8)] + [shown.pixel(0, 16 + y) for y in range(16)]
    assert set(outline) == {(255, 255, 255)}, outline


def test_requests(lab, tmp_path):
    machine = udl_boot(lab, tmp_path)
    machine.guest("usb/display", "text")
    assert machine.guest("usb/display", "requests").startswith("640x480x16 cmap 0\n")
    # The picture was blanked last.
    shown, width, height = picture(machine, tmp_path)
    assert shown.colours() == {(0, 0, 0): width * height}


def rgb565(pixel):
    r, g, b = pixel
    return (r >> 3) << 11 | (g >> 2) << 5 | b >> 3


@pytest.mark.long
def test_mapped_frame_buffer_reaches_the_adapter(lab, tmp_path):
    machine = udl_boot(lab, tmp_path, EDID_800)
    machine.guest("usb/display", "mapped", seconds=600)
    # The maker's tables are not there: that is told, and the mapped mode works without them.
    assert "udl0: error 2, could not read decomp table udl-decomp!\n" in machine.log, machine.log[-2000:]
    shown, width, height = picture(machine, tmp_path)
    expected = [(i * 2654435761 & 0xFFFFFFFF) >> 16 for i in range(width * height)]
    expected[5] = 0x1234
    got = [rgb565(shown.pixel(i % width, i // width)) for i in range(width * height)]
    wrong = [i for i in range(width * height) if got[i] != expected[i]]
    assert not wrong, (len(wrong), wrong[:10], wrong[-10:])
    machine.guest("usb/display", "text_again")
    shown, _, _ = picture(machine, tmp_path, "cleared.png")
    assert shown.colours() == {(0, 0, 0): width * height}


def test_unplug_during_an_update_detaches(lab, tmp_path):
    machine = udl_boot(lab, tmp_path)
    machine.start("/tests/usb/display mapped")
    machine.run_for(2)
    machine.command("usb-unplug", "r")
    machine.run_for(3)
    assert "udl0: detached\n" in machine.log or "udl0 detached\n" in machine.log, machine.log[-2000:]
    # The program's mapping went with the adapter: its next store to the frame buffer faults.
    machine.finish(status=None)
    assert "killed by signal 11\n" in machine.log, machine.log[-2000:]
    assert machine.run("echo alive") == "alive\n"
    assert "panic" not in machine.log
