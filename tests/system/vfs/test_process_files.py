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
