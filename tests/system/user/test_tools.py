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
        # Through a pipe, so that neither side writes to a terminal.
        ours = machine.run(f"cd /fixture; {{ {setup}{command}; }} 2>/dev/null | cat", status=None)
        theirs = subprocess.run(f"{{ {setup}{command}; }} 2>/dev/null | cat", shell=True, cwd=host, capture_output=True,
                                env={**os.environ, "LC_ALL": "C"}).stdout.decode("latin-1")
        if ours != theirs:
            differences += [f"--- {command}\n"] + list(difflib.unified_diff(theirs.splitlines(True),
                                                                          ours.splitlines(True), "host", "guest"))
    return machine, differences


def test_text_tools_give_what_the_host_gives(lab, tmp_path):
    machine, differences = run_everywhere(lab, tmp_path, COMMANDS)
    machine.halt()
    assert not differences, "".join(differences)


# Each makes what it needs in a folder of its own, and lists what it made in an order that does not depend on
# the file system's.
FILE_COMMANDS = [
    "mkdir -p w/a/b/c && find w | sort && rmdir -p w/a/b/c; ls",
    "mkdir w && cd w && : > x && mkdir -m 700 d && ln -s x link && ln x hard && ls -F && ls -a && ls -1 -r"
    " && ls -d d && cd .. && rm -r w",
    "mkdir -p w/s/t && echo one > w/s/t/f && cp -r w/s w/copy && find w/copy | sort && cat w/copy/t/f && rm -r w",
    "mkdir w && cp text w/ && cp -p words w/kept && cmp words w/kept && echo same && ls w && rm -R w",
    "mkdir w && touch w/a w/b && chmod 640 w/a && chmod u+x,g-r,o+w w/b && find w -perm 640 && find w -perm -u+x"
    " && chmod -R go-rwx w && find w -type f -perm 600 | sort && rm -rf w",
    "mkdir -p w/d && touch w/d/e w/f && find w -type d | sort && find w -name 'e*' && find w ! -type d | sort"
    " && find w -type f -exec echo found {} ';' | sort && rm -r w",
    "mkdir w && seq 1000 > w/big && find w -type f -size +3 && find w -type f -size -9 && find w -size 3893c && rm -r w",
    "mkdir w && touch -t 202001020304 w/old && touch w/new && find w -newer w/old && rm -r w",
    "mkdir w && echo a > w/1 && mv w/1 w/2 && ls w && mkdir w/d && mv w/2 w/d && ls -R w && rm -r w",
    "printf 'a b\\nc\\n' | xargs echo; printf '1\\n2\\n3\\n' | xargs -n 2 echo; echo x | xargs -I % echo [%]",
    "dd if=words bs=4 count=3 2>/dev/null; dd if=words bs=1 skip=5 count=5 2>/dev/null; echo",
    "dd if=numbers of=padded bs=8 conv=sync 2>/dev/null; od -c padded; rm padded",
]


def test_file_tools_give_what_the_host_gives(lab, tmp_path):
    machine, differences = run_everywhere(lab, tmp_path, FILE_COMMANDS)
    machine.halt()
    machine.disks[0].check()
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
