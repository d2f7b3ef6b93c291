"""The PlayStation Eye: the bridge and sensor set-up it is sent, as usb-log shows it against the driver's
published lists, two frames from ffmpeg compared by hash, and a bridge that does not keep what it is told."""

import hashlib
import re
import subprocess

CARD = ["--card", "1:TC-USB:switches=9"]
FRAME = 640 * 480 * 2

BRIDGE = ("e7=3a! f1=60 f1=60 f1=60 f1=42 c2=0c! 88=f8! c3=69! 89=ff! 76=03! 92=01! 93=18! 94=10! 95=10! e2=00! "
          "e7=3e! 96=00! 97=20 97=20 97=20 97=0a 97=3f 97=4a 97=20 97=15 97=0b 8e=40! 1f=81! 34=05! e3=04! 88=00! "
          "89=00! 76=00! e7=2e! 31=f9! 25=42! 21=f0! 1c=00 1d=40 1d=02 1d=00 1d=02 1d=58 1d=00 1c=0a 1d=08 1d=0e "
          "8d=1c! 8e=80! e5=04!")
SENSOR = ("12=80 " + "11=01 " * 11 + "3d=03 17=26 18=a0 19=07 1a=f0 32=00 29=a0 2c=f0 65=20 11=01 42=7f 63=e0 "
          "64=ff 66=00 13=f0 0d=41 0f=c5 14=11 22=7f 23=03 24=40 25=30 26=a1 2a=00 2b=00 6b=aa 13=ff 90=05 91=01 "
          "92=03 93=00 94=60 95=3c 96=24 97=1e 98=62 99=80 9a=1e 9b=08 9c=20 9e=81 a6=04 7e=0c 7f=16 80=2a 81=4e "
          "82=61 83=6f 84=7b 85=86 86=8e 87=97 88=a4 89=af 8a=c5 8b=d7 8c=e8 8d=20 0c=90")
WINDOW = "c0=50! c1=3c! c2=0c!"
SENSOR_FINAL = "2b=00 22=7f 23=03 11=01 0c=d0 64=ff 0d=41 14=41 0e=cd ac=bf 8e=00 0c=d0"


def bridge_ops(text):
    ops = []
    for item in text.split():
        reg, value = item.rstrip("!").split("=")
        ops.append(("w", int(reg, 16), int(value, 16)))
        if item.endswith("!"):
            ops.append(("r", int(reg, 16)))
    return ops


def sensor_ops(text):
    ops = []
    for item in text.split():
        reg, value = (int(v, 16) for v in item.split("="))
        ops += [("w", 0xf2, reg), ("w", 0xf3, value), ("w", 0xf5, 0x37), ("r", 0xf6)]
    return ops


def logged_ops(log):
    """The vendor register reads and writes in a usb-log, in order."""
    entries = re.findall(r"\d+:(setup|out|in):0:([0-9a-f]*)", log)
    ops = []
    for i, (kind, data) in enumerate(entries):
        if kind != "setup" or data[2:4] != "01":
            continue
        reg = int(data[10:12] + data[8:10], 16)
        if data[0:2] == "40":
            following = next(d for k, d in entries[i + 1:] if k == "out")
            ops.append(("w", reg, int(following[:2], 16)))
        elif data[0:2] == "c0":
            ops.append(("r", reg))
    return ops


def test_playstation_eye(lab, tmp_path):
    frames = tmp_path / "eye.yuv"
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=640x480:rate=60",
                    "-frames:v", "2", "-pix_fmt", "yuyv422", "-f", "rawvideo", str(frames)], check=True)
    data = frames.read_bytes()
    source = [hashlib.sha256(data[i:i + FRAME]).hexdigest() for i in range(0, len(data), FRAME)]
    disk = lab.root_disk()
    machine = lab.boot(disk, options=[*CARD, "--usb", f"r:pseye:frames={frames}"])
    assert "video0 at pseye0: PlayStation Eye\n" in machine.log
    # The LED goes off: 21 was left f0 by the set-up, and 23 is 0.
    led_off = [("r", 0x21), ("w", 0x21, 0xf0), ("r", 0x23), ("w", 0x23, 0x00), ("w", 0xe0, 0x09)]
    expected = bridge_ops(BRIDGE) + sensor_ops(SENSOR) + bridge_ops(WINDOW) + sensor_ops(SENSOR_FINAL) + led_off
    ops = logged_ops(machine.command("usb-log", "r"))
    assert ops[:len(expected)] == expected
    assert len(ops) == len(expected)

    machine.guest("video/pseye", "two_frames_and_a_prompt_stop", seconds=600)
    machine.halt()
    got = disk.read("/pseye.raw")
    assert [hashlib.sha256(got[i:i + FRAME]).hexdigest() for i in range(0, len(got), FRAME)] == source

    # A bridge register that does not keep its value ends the attachment.
    machine = lab.boot(options=CARD)
    machine.command("usb-plug", "r", "pseye", "")
    machine.command("pseye-fault", "r", "reg 88")
    machine.expect("couldn't verify reg 0x0088\n", 30)
    machine.run("sleep 1")
    assert "video0 at" not in machine.log
    machine.halt()
