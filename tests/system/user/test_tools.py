"""The text and file tools, judged by Debian's coreutils, grep, findutils, diffutils and tar on the host."""

import difflib
import os
import subprocess

# The same files in the guest's /fixture and in the host's copy.
FIXTURE = {
    "text": "the quick brown fox\njumps over\nThe lazy dog\n\nend of the text\n",
    "words": "pear\napple\nfig\napple\nbanana\nCherry\n",
    "numbers": "10\n9\n-3\n100\n7\n",
    "fields": "root:0:wheel\nuser:1000:staff\nnobody:32767:nogroup\n",
    "dups": "a\na\nb\nc\nc\nc\nd\n",
    "spaced": "a   b    c\n",
    "tabbed": "one\ttwo\tthree\nfour\tfive\tsix\n",
    "re": "abc\nabbbc\nac\nxxy\nb9\nc0\n",
    "second": "the quick brown fox\njumps under\n",
    "binary": bytes(range(0, 40)),
}

# Each runs in the fixture's folder; POSIX options only.
COMMANDS = [
    "cat -n text",
    "head -n 3 text; head -c 10 words",
    "tail -n 2 text; tail -n +4 text; tail -c 6 words",
    "wc text; wc -l text words; wc -w < text",
    "sort words; sort -r words; sort -n numbers; sort -u words",
    "sort -t : -k 2 -n fields; sort -f words",
    "uniq dups; uniq -c dups; uniq -d dups; uniq -u dups",
    "tr a-z A-Z < text; tr -d aeiou < words; tr -s ' ' < spaced; tr -cd '[:alnum:]\\n' < text",
    "cut -d : -f 1,3 fields; cut -c 2-4 text; cut -f 2 tabbed; cut -d : -f 2- fields",
    "grep -n the text; grep -c -i THE text; grep -v e words; grep -l the text words",
    "grep -E 'ab+c|x{2}' re; grep '^[a-c].*[0-9]$' re; grep 'ab*c' re; grep -i -E '^(the|jumps)' text",
    "grep -q fox text; echo $?; grep -q wolf text; echo $?; grep -s x missing; echo $?",
    "od -A x -t x1 binary; od -c text; od -A d -t o1 words",
    "printf '%5d|%-4s|%x|%o|%c|%%\\n' 42 ab 255 8 xyz; printf '%s\\n' a b c; printf '%b' 'a\\tb\\n'",
    "expr 3 + 4 \\* 2; expr abcdef : 'a\\(.*\\)e'; expr 5 \\> 3; expr abc : ab; expr 10 / 3 - 1",
    "seq 5; seq 2 3 11; seq 5 -1 1",
    "basename /a/b/c.txt .txt; basename /; dirname /a/b/c; dirname file; dirname /a",
    "cmp text second; echo $?; cmp text text; echo $?; cmp words fields; echo $?",
    "tee copy < words > /dev/null; cat copy; yes | head -n 3; yes no | head -n 2",
]


def run_everywhere(lab, tmp_path, commands, fixture=FIXTURE, setup=""):
    """Runs each command in the guest and with the host's tools; returns the differences."""
    host = tmp_path / "fixture"
    host.mkdir()
    for name, content in fixture.items():
        (host / name).write_bytes(content.encode() if isinstance(content, str) else content)
    machine = lab.boot(lab.root_disk({f"/fixture/{name}": content for name, content in fixture.items()}))
    differences = []
    for command in commands:
        ours = machine.run(f"cd /fixture; {{ {setup}{command}; }} 2>/dev/null", status=None)
        theirs = subprocess.run(f"{{ {setup}{command}; }} 2>/dev/null", shell=True, cwd=host, capture_output=True,
                                env={**os.environ, "LC_ALL": "C"}).stdout.decode("latin-1")
        if ours != theirs:
            differences += [f"--- {command}\n"] + list(difflib.unified_diff(theirs.splitlines(True),
                                                                          ours.splitlines(True), "host", "guest"))
    return machine, differences


def test_text_tools_give_what_the_host_gives(lab, tmp_path):
    machine, differences = run_everywhere(lab, tmp_path, COMMANDS)
    machine.halt()
    assert not differences, "".join(differences)


def test_bad_options_print_usage(machine):
    for tool in ["sort -Z", "head -Q", "cut -Y", "grep -Z x", "wc -q"]:
        output = machine.run(tool, status=None)
        assert machine.status == 2 and "usage:" in output, tool


def test_a_full_disk_is_reported_by_the_writer(lab):
    machine = lab.boot(lab.root_disk(size=24))
    output = machine.run("cat /dev/zero > /tmp/fill", status=1)
    assert output.endswith("\ncat: stdout: No space left on device\n")  # after the kernel's own notice
    machine.run("rm /tmp/fill")
    output = machine.run("mkdir /tmp/point; mount /dev/sd1 /tmp/point", status=1)
    assert output == "mount: /dev/sd1: No such file or directory\n"
