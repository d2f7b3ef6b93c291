"""What a new user does: the shell, the tools, and a disk that keeps its files."""

import re

import pexpect

from machine import BUILD, pattern


def test_a_file_is_still_there_at_the_next_boot(lab):
    disk = lab.copy(BUILD / "root.img")

    def session(command, answer):
        terminal = pexpect.spawn(str(BUILD / "decsim"), ["--disk", str(disk), str(BUILD / "zorvik-GENERIC_USB")], timeout=120)
        terminal.expect_exact("\n# ")
        terminal.send(command + "\r")
        terminal.expect(answer + r"\s+# ")
        terminal.send("halt\r")
        terminal.expect(pexpect.EOF)
        assert terminal.wait() == 0

    session("echo hello | cat > /tmp/a", "")
    session("cat /tmp/a", "\nhello")
    disk.check("--clean")
    assert disk.read("/tmp/a") == b"hello\n"


def test_equal_input_gives_equal_runs(lab):
    def run():
        machine = lab.boot()
        machine.run("ls -l /bin | cat > /tmp/list; sleep 1; sync; ps")
        return machine.counters(), machine.log

    assert run() == run()


def test_shell(machine):
    for command, output, status in [
        ("echo 'a  b' \"c;d\" e\\ f", "a  b c;d e f\n", 0),
        ("cd /tmp; echo one > f; echo two >> f; cat < f | cat | cat", "one\ntwo\n", 0),
        ("cat missing || echo else", "cat: missing: No such file or directory\nelse\n", 0),
        ("sh -c 'exit 3' && echo then", "", 3),
        ("nonesuch", "sh: nonesuch: not found\n", 127),
    ]:
        assert machine.run(command, status=status) == output

    machine.run("sleep 1000 & sleep 1")
    sleeper = re.search(r"^ *(\d+) .* sleep$", machine.run("ps"), re.M)[1]
    machine.run(f"kill {sleeper}; sleep 1")
    assert "No such process" in machine.run(f"kill {sleeper}", status=1)

    machine.run("sh -c 'sleep 1 &'")
    orphan = re.search(r"^ *(\d+) +1 .* sleep$", machine.run("ps"), re.M)[1]
    machine.run("sleep 2")
    assert not re.search(rf"^ *{orphan} ", machine.run("ps"), re.M), "init left the orphan unreaped"

    machine.send("sleep 1000\r")
    machine.run_for(2)
    machine.send("\x03")
    machine.expect("# ", 2)
    assert machine.run("echo $?") == "130\n"


def test_tools(lab):
    data = pattern(300_000, 1)
    machine = lab.boot(lab.root_disk(), second := lab.disk({"/data": data}, "--no-dev"))
    machine.run("mount /dev/sd1a /mnt && cd /mnt && mkdir d && cp data d && mv d/data d/moved && ln d/moved hard")
    machine.run("ln -s hard soft && rm data")
    assert machine.run("ls").split() == ["d", "hard", "soft"]
    assert re.search(r"^-rw-r--r-- +2 .* 300000 .* hard$", machine.run("ls -l"), re.M)
    assert "/dev/sd1a" in machine.run("df") and "/mnt" in machine.run("mount")
    assert "busy" in machine.run("umount /mnt", status=1)
    machine.run("cd /; umount /mnt")
    second.check("--clean")
    assert second.read("/hard") == data

    assert "sd1 at scsibus0" in machine.run("dmesg")
    assert re.match(r"20\d\d-\d\d-\d\d ", machine.run("date"))
    machine.send("reboot\r")
    machine.expect("Zorvik")
    machine.await_shell()


def test_reload_shows_what_was_repaired_underneath(lab):
    before, after = lab.disk({"/file": "old"}), lab.disk({"/file": "newer", "/added": ""})
    machine = lab.boot(lab.root_disk(), before)
    assert machine.run("mount -o ro /dev/sd1a /mnt; cat /mnt/file") == "old"
    before.path.write_bytes(after.path.read_bytes())
    machine.run("mount -u -o ro,reload /mnt")
    assert machine.run("cat /mnt/file /mnt/added") == "newer"
