"""Every file of the process file system, for the kernel's own process, init and the reader itself."""

FILES = ("auxv", "cmdline", "environ", "emul", "limit", "map", "maps", "status", "stat", "statm", "fpregs",
         "regs", "mem", "cwd", "root", "exe")
SYSTEM_FILES = ("meminfo", "cpuinfo", "uptime", "mounts", "devices", "stat", "loadavg", "version")


def test_every_file_reads_or_fails_cleanly(lab):
    machine = lab.boot()
    machine.run("mkdir -p /tmp/proc && mount -t procfs -o linux procfs /tmp/proc")
    # ls lays the names out in columns, so their order on the screen is not the listing's.
    assert sorted(machine.run("ls /tmp/proc/0").split()) == ["cmdline", "cwd", "emul", "environ", "fd", "limit",
                                                             "mem", "note", "notepg", "root", "status"]
    for pid in ("0", "1", "curproc"):
        for name in FILES:
            machine.run(f"cat /tmp/proc/{pid}/{name} > /dev/null", status=None)
        # ls itself closes the descriptor it read its own "fd" through before it looks at the entries.
        machine.run(f"ls -l /tmp/proc/{pid}/ /tmp/proc/{pid}/fd > /dev/null", status=None if pid == "curproc" else 0)
    for name in SYSTEM_FILES:
        machine.run(f"cat /tmp/proc/{name} > /dev/null")
    mounts = machine.run("cat /tmp/proc/mounts")
    assert "/dev/sd0a / ffs rw 0 0\n" in mounts and "procfs /tmp/proc proc rw 0 0\n" in mounts
    assert "Character devices:\n" in machine.run("cat /tmp/proc/devices")
    assert machine.run("cat /tmp/proc/1/emul") == "zorvik"
    machine.run("umount /tmp/proc")
    machine.halt()
    machine.disks[0].check()


def test_the_mount_list_holds_every_mount(lab):
    """More mounts than fill 16 KiB of lines, each on a long path: every one is listed, the last one whole."""
    machine = lab.boot()
    machine.run("mkdir -p /tmp/proc && mount -t procfs -o linux procfs /tmp/proc")
    place = "/tmp/" + "m" * 200
    machine.run(f"i=0; while [ $i -lt 100 ]; do mkdir -p {place}$i && mount -t tmpfs tmpfs {place}$i; "
                "i=$((i + 1)); done", seconds=300)
    assert machine.run("grep -c '^tmpfs ' /tmp/proc/mounts") == "100\n"
    assert machine.run("tail -n 1 /tmp/proc/mounts") == f"tmpfs {place}99 tmpfs rw 0 0\n"
    machine.run(f"i=0; while [ $i -lt 100 ]; do umount {place}$i; i=$((i + 1)); done", seconds=300)
    machine.run("umount /tmp/proc")
    machine.halt()
    machine.disks[0].check()

