"""The text and file tools, judged by Debian's coreutils, grep, findutils, diffutils and tar on the host."""

import difflib
import io
import os
import re
import struct
import subprocess
import tarfile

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
    "keyed": "b 9\na 10\nc 100\nd 9\n  e 10\n",
    # Doubles and floats whose shortest forms are hard to get right: a tie, the least subnormal, a power of two
    # whose lower neighbour is nearer, the largest, NaN and the infinities.
    "floats": struct.pack("<9d8f", 1.0, -2.5, 0.1, 1e23, 5e-324, 2.0**-1017, 1.7976931348623157e308, -0.0,
                          123456789.0, 1.0, 0.3, -1e-45, 3.4028235e38, 16777216.0, 1e-5, 19781.0625, 100.0)
    + bytes([0, 0, 0xC0, 0x7F, 0, 0, 0x80, 0xFF, 0, 0, 0, 0, 0, 0, 0xF0, 0x7F]),
    "zeros": bytes(64) + b"x",
}

# Each runs in the fixture's folder; POSIX options only.
COMMANDS = [
    "cat -n text",
    "head -n 3 text; head -c 10 words",
    "tail -n 2 text; tail -n +4 text; tail -c 6 words",
    "wc text; wc -l text words; wc -w < text",
    "sort words; sort -r words; sort -n numbers; sort -u words",
    "sort -t : -k 2 -n fields; sort -f words",
    "sort -k 2n keyed; sort -k 2,2nr -k 1,1 keyed; sort -k 1b,1 keyed; sort -r -k 2n keyed",
    "printf '1.5\\n1.25\\n-0.5\\n-0.25\\n.7\\n-.1\\n0\\n-0\\n99999999999999999999\\n1e3\\n007\\n-\\nx\\n 2.50\\n2.5\\n'"
    " | sort -n | tr '\\n' '|'; printf '1.5\\n-0.5\\n-0.25\\n' | sort -rn",
    "uniq dups; uniq -c dups; uniq -d dups; uniq -u dups",
    "tr a-z A-Z < text; tr -d aeiou < words; tr -s ' ' < spaced; tr -cd '[:alnum:]\\n' < text",
    "cut -d : -f 1,3 fields; cut -c 2-4 text; cut -f 2 tabbed; cut -d : -f 2- fields",
    "grep -n the text; grep -c -i THE text; grep -v e words; grep -l the text words",
    "grep -E 'ab+c|x{2}' re; grep '^[a-c].*[0-9]$' re; grep 'ab*c' re; grep -i -E '^(the|jumps)' text",
    "printf 'aA\\nab\\n' | grep -i '\\(a\\)\\1'; printf 'aA\\n' | grep -c '\\(a\\)\\1'",
    "printf '*a\\n^x\\na\\n' | grep '^*a'; printf '^x\\nx\\n' | grep '^^'; expr '*a' : '*a'; expr b : '^*'",
    "grep -q fox text; echo $?; grep -q wolf text; echo $?; grep -s x missing; echo $?",
    "p=; for i in $(seq 40); do p=\"$p -e nothing$i\"; done; grep $p -e lazy text; echo $?",
    "od -A x -t x1 binary; od -c text; od -A d -t o1 words",
    "od -t o binary; od -t d words; od -A n -t u binary; od -t x words; od -t x4294967297 binary",
    "od -t a binary; od -t a text; od -t dC -t uS -t xI binary; od -t oC -t c text; od -s -d words",
    "od -t d8 floats; od -t u8 -t x8 binary; od -A d -t o8 -t a binary; od -t x1 -t f8 -t c floats",
    "od -t f4 floats; od -t fD floats; od -A x -t fF -t dI floats; od -t f -N 20 floats; od -t f8 -j 7 floats",
    "od -t x1 zeros; od -v -t x1 zeros; od -j 60 -N 3 -c zeros; od -j 3 -N 0x14 -c text words; od -j 0100 -c text words",
    "od -j 1b -c text; od -j 0x1b -c text; od -j 2k -c text; echo $?; od -N 010 -j 0x3 -t x1 binary; od -j 40 binary",
    "od -N 0 -j 5 text; od -N 0 -j 900 text; echo $?; od -j 0x8 -t a -N 3 - < text",
    "printf '%5d|%-4s|%x|%o|%c|%%\\n' 42 ab 255 8 xyz; printf '%s\\n' a b c; printf '%b' 'a\\tb\\n'",
    "printf '%+d|% d|%#x|%#o|%-05d|%.3d|%5.2x|%.0d|%08.3d|\\n' 5 5 31 8 7 7 10 0 -4",
    "printf '%-------------------00000005.*d|\\n' 100 7; printf '%0000000000000000000000000000000005d|\\n' 7",
    "printf '%600d|%-700s|%650X|\\n' 1 ab 255 | cksum",
    "printf '%.*d|%.*s|%*d|%.*x|\\n' -3 7 -1 abc -4 5 2 10",
    "printf '%5c|%-3c|%c|%3c|%.0c|%05c|\\n' x y '' '' z w | od -A d -t o1",
    "printf '%u|%x|%o|%d|%u|\\n' 18446744073709551615 0xffffffffffffffff 18446744073709551615 -9223372036854775808 -1",
    "expr 3 + 4 \\* 2; expr abcdef : 'a\\(.*\\)e'; expr 5 \\> 3; expr abc : ab; expr 10 / 3 - 1",
    "seq 5; seq 2 3 11; seq 5 -1 1",
    # Counts that end at the edge of a 64-bit number, where one more step would wrap to the other end.
    "seq 9223372036854775805 9223372036854775807 | head -n 5; seq -9223372036854775806 -1 -9223372036854775808 | head -n 5;"
    " seq 9223372036854775800 5 9223372036854775807 | head -n 5",
    "basename /a/b/c.txt .txt; basename /; dirname /a/b/c; dirname file; dirname /a",
    "cksum text words binary; cksum < numbers; printf '' | cksum; cksum missing; echo $?",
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
    "mkdir -p w/a/b && rmdir -p w/a/b/; echo $?; ls",
    "mkdir w && cd w && : > x && mkdir -m 700 d && ln -s x link && ln x hard && ls -F && ls -a && ls -1 -r"
    " && ls -d d && cd .. && rm -r w",
    "mkdir -p w/s/t && echo one > w/s/t/f && cp -r w/s w/copy && find w/copy | sort && cat w/copy/t/f && rm -r w",
    "mkdir w && touch w/x && echo kept > f && chmod 600 f && cp -R w f; echo $?; ls -l f | cut -c 1-10; cat f; rm -r w f",
    "mkdir w && cp text w/ && cp -p words w/kept && cmp words w/kept && echo same && ls w && rm -R w",
    "mkdir w && touch w/a w/b && chmod 640 w/a && chmod u+x,g-r,o+w w/b && find w -perm 640 && find w -perm -u+x"
    " && chmod -R go-rwx w && find w -type f -perm 600 | sort && rm -rf w",
    "umask 022; touch w && chmod 644 w && find w -perm =rw; find w -perm -+w; chmod 666 w && find w -perm =rw; rm w",
    "mkdir -p w/d && touch w/d/e w/f && find w -type d | sort && find w -name 'e*' && find w ! -type d | sort"
    " && find w -type f -exec echo found {} ';' | sort && rm -r w",
    # Each batch goes to its own command.
    "mkdir w && touch w/p w/q && find w -type f -exec echo a {} + -exec echo b {} + | tr ' ' '\\n' | sort | uniq -c"
    " && rm -r w",
    "mkdir w && seq 1000 > w/big && find w -type f -size +3 && find w -type f -size -9 && find w -size 3893c && rm -r w",
    "mkdir w && touch -t 202001020304 w/old && touch w/new && find w -newer w/old && rm -r w",
    "touch -t 202602310000 w; echo $?; ls w; touch -t 202402290000 w; echo $?; ls w; rm w",
    "mkdir w && echo a > w/1 && mv w/1 w/2 && ls w && mkdir w/d && mv w/2 w/d && ls -R w && rm -r w",
    "echo kept > f && ln -s f l && mv l f; echo $?; cat f; ls f l; ln f g && mv l g; echo $?; cat g; rm f g",
    "printf 'a b\\nc\\n' | xargs echo; printf '1\\n2\\n3\\n' | xargs -n 2 echo; echo x | xargs -I % echo [%]",
    "printf 'a\\nb c\\n' | xargs -I {} echo {}-{} x{}x{}",
    # A quote left open: the words before it are used, and the status tells.
    "printf 'a b\\ndon\\047t stop\\nc\\n' | xargs echo; echo $?; printf 'x\\n\"y\\n' | xargs -n 1 echo; echo $?",
    "seq 5000 | xargs -n 4096 echo $(seq 100) 2>&1 | cksum",
    "dd if=words bs=4 count=3 2>/dev/null; dd if=words bs=1 skip=5 count=5 2>/dev/null; echo",
    "dd if=numbers of=padded bs=8 conv=sync 2>/dev/null; od -c padded; rm padded",
    # A mode given with -p is for the directories made, not one that was there.
    "mkdir -m 1777 w && mkdir -p -m 700 w w/new && ls -ld w w/new | cut -c 1-10 && rm -r w",
    # A link met inside a tree leads out of it: its target keeps its mode.
    "mkdir -p w/t && touch w/out && chmod 600 w/out && ln -s ../out w/t/link && chmod -R 777 w/t; echo $?;"
    " ls -l w/out | cut -c 1-10; rm -r w",
    # Forced onto itself, a link would first remove the only name of the file.
    "echo data > w && ln -f w w; echo $?; cat w; mkdir d && echo x > d/f && ln -f d/f d; echo $?; cat d/f;"
    " ln -sf w w; echo $?; cat w; rm -r w d",
    # A link that cannot be made leaves the target it was to replace.
    "echo kept > w && ln -f missing w; echo $?; cat w; mkdir d && ln -f d w; echo $?; cat w; ln -sf none x; ln -sf x x;"
    " echo $?; ls -l x | cut -d '>' -f 2; rm -r w d x",
    # More than one exec takes: the words go on as many command lines as they need.
    "printf 'a%0200d\\n' $(seq 2000) | xargs echo > out; echo $?; tr ' ' '\\n' < out | cksum; rm out",
    # What is not done is a failure.
    "mkdir w && touch w/a && rm -r w/./; echo $?; rm -r w/.//; echo $?; ls w; rm -r w",
    "mkdir w && cp w w2; echo $?; echo a > f && cp f f; echo $?; cd w && rm -r .; echo $?; cd .. &&"
    " find w -exec cmp {} +; echo $?; rm -r w f",
]


def test_file_tools_give_what_the_host_gives(lab, tmp_path):
    machine, differences = run_everywhere(lab, tmp_path, FILE_COMMANDS)
    machine.halt()
    machine.disks[0].check()
    assert not differences, "".join(differences)


EDITING = {
    **FIXTURE,
    "old": "alpha\nbeta\ngamma\ndelta\nepsilon\nzeta\neta\ntheta\niota\nkappa\n",
    "new": "alpha\nBETA\ngamma\ndelta\nepsilon\nzeta\nnew line\neta\ntheta\nkappa\nlambda\n",
    "short": "one\ntwo",
    "script": "2,3p\n/gamma/s/gam/GAM/p\n$a\nappended\n.\n1d\ng/eta/s/e/E/g\n,n\nw edited\nq\n",
}

EDIT_COMMANDS = [
    "diff old new; echo $?; diff old old; echo $?; diff short old; echo $?",
    "diff -u old new | tail -n +3; diff -U 1 old new | tail -n +3; diff -u short text | tail -n +3",
    # Lines longer than a formatting buffer come out whole.
    "yes abcdefgh | head -n 300 | tr -d '\\n' > long; echo >> long; printf ',p\\n' | ed -s long | cksum; rm long",
    # A last line without its newline differs from the same line with one.
    "printf 'one\\ntwo\\n' > full; diff short full; echo $?; diff -u full short | tail -n +3; echo $?; rm full",
    # Files that differ in every line: the memory must not grow with the square of the differences.
    "seq 1 3000 > a; seq 10001 13000 > b; diff a b | cksum; diff -u b a | tail -n +3 | cksum; rm a b",
    "cp old work && ed -s work < script; cat edited; rm work edited",
    "cp old work && printf '3,5m0\\n,j\\nw\\nq\\n' | ed -s work; cat work; rm work",
    "cp old work && printf '/delta/,/zeta/d\\n2i\\ninserted\\n.\\n.,$s/a$/A/\\nw\\nq\\n' | ed -s work; cat work; rm work",
    # Addresses outside the buffer, or the wrong way round, are errors for every command.
    "cp old work && printf '0,$g/eta/p\\n' | ed -s work; echo $?; printf '0,3w work\\n' | ed -s work; echo $?;"
    " printf '3,2w work\\n' | ed -s work; echo $?; printf '2\\n-3d\\nw\\n' | ed -s work; echo $?; cat work; rm work",
    # u takes back the whole of a global command.
    "cp old work && printf 'g/eta/d\\nu\\nw\\nq\\n' | ed -s work; cat work; rm work",
]


def test_diff_and_ed_give_what_the_host_gives(lab, tmp_path):
    machine, differences = run_everywhere(lab, tmp_path, EDIT_COMMANDS, fixture=EDITING)
    machine.halt()
    assert not differences, "".join(differences)


def test_tar_archives_cross_with_the_host(lab, tmp_path):
    # The guest archives a tree; the host's tar lists and extracts it.
    tree = {"/tree/a.txt": "first file\n", "/tree/sub/b.bin": bytes(range(256)) * 9, "/tree/sub/deeper/c": "c\n",
            "/tree/empty": ""}
    host_tree = tmp_path / "from_host"
    (host_tree / "dir" / "inner").mkdir(parents=True)
    (host_tree / "dir" / "one").write_text("one\n")
    (host_tree / "dir" / "inner" / "two").write_bytes(b"\x00\x01two" * 300)
    os.symlink("one", host_tree / "dir" / "link")
    subprocess.run(["tar", "--format=ustar", "-cf", tmp_path / "host.tar", "dir"], cwd=host_tree, check=True)

    disk = lab.root_disk({**tree, "/host.tar": (tmp_path / "host.tar").read_bytes()})
    machine = lab.boot(disk)
    machine.run("cd / && tar -cf /guest.tar tree")
    listing = machine.run("tar -tf /host.tar")
    assert sorted(listing.split()) == ["dir/", "dir/inner/", "dir/inner/two", "dir/link", "dir/one"]
    machine.run("mkdir /tmp/x && cd /tmp/x && tar -xf /host.tar")
    assert machine.run("cd /tmp/x && cat dir/link && find dir | sort") == "one\ndir\ndir/inner\ndir/inner/two\ndir/link\ndir/one\n"
    assert machine.run("cd /tmp/x && od -A n -t x1 dir/inner/two | head -n 1") == " 00 01 74 77 6f 00 01 74 77 6f 00 01 74 77 6f 00\n"
    machine.halt()

    archive = tmp_path / "guest.tar"
    archive.write_bytes(disk.read("/guest.tar"))
    names = subprocess.run(["tar", "-tf", archive], capture_output=True, text=True, check=True).stdout.split()
    assert sorted(names) == ["tree/", "tree/a.txt", "tree/empty", "tree/sub/", "tree/sub/b.bin", "tree/sub/deeper/",
                             "tree/sub/deeper/c"]
    out = tmp_path / "out"
    out.mkdir()
    subprocess.run(["tar", "-xf", archive], cwd=out, check=True)
    for name, content in tree.items():
        expected = content.encode() if isinstance(content, str) else content
        assert (out / name.lstrip("/")).read_bytes() == expected, name


def member(name, kind=tarfile.REGTYPE, data=b"", link="", mode=0o644):
    info = tarfile.TarInfo(name)
    info.type, info.linkname, info.mode, info.size = kind, link, mode, len(data)
    return info, io.BytesIO(data) if data else None


def archive_of(members, format=tarfile.USTAR_FORMAT, **headers):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=format) as archive:
        for info, data in members:
            info.pax_headers = headers
            archive.addfile(info, data)
    return out.getvalue()


def test_tar_steps_over_extended_headers_and_keeps_unknown_types(lab):
    # Many writers add extended headers by default; a type it does not know is a regular file.
    extended = archive_of([member("pax/", tarfile.DIRTYPE, mode=0o755), member("pax/file", data=b"kept\n"),
                           member("pax/contig", tarfile.CONTTYPE, data=b"seven\n")],
                          tarfile.PAX_FORMAT, comment="made elsewhere")
    machine = lab.boot(lab.root_disk({"/pax.tar": extended}))
    assert machine.run("tar -tf /pax.tar") == "pax/\npax/file\npax/contig\n"
    machine.run("mkdir /tmp/p && cd /tmp/p && tar -xf /pax.tar")
    assert machine.run("cd /tmp/p && find . | sort && cat pax/file pax/contig") == \
        ".\n./pax\n./pax/contig\n./pax/file\nkept\nseven\n"
    machine.halt()


def without_slash(archive, name):
    """The archive with the folder member `name`/ renamed `name`, as writers of other habits store it."""
    blocks = bytearray(archive)
    for start in range(0, len(blocks), 512):
        if blocks[start:start + len(name) + 2] == name.encode() + b"/\0":
            blocks[start + len(name)] = 0
            header = blocks[start:start + 512]
            header[148:156] = b" " * 8
            blocks[start + 148:start + 156] = b"%06o\0 " % sum(header)
    return bytes(blocks)


def test_tar_extracts_nothing_through_a_link_the_archive_made(lab):
    hostile = without_slash(archive_of([member("esc", tarfile.SYMTYPE, link="/tmp/victim"),
                                        member("esc/planted", data=b"planted\n"),
                                        member("hard", tarfile.LNKTYPE, link="esc/secret"),
                                        member("dl", tarfile.SYMTYPE, link="/tmp/victim"),
                                        member("dl", tarfile.DIRTYPE, mode=0o777),
                                        member("bare", tarfile.SYMTYPE, link="/tmp/victim"),
                                        member("bare", tarfile.DIRTYPE, mode=0o777)]), "bare")
    # Only members skipped as unsafe, nothing else amiss: the rest is extracted and the status still tells.
    unsafe = archive_of([member("../up", data=b"up\n"), member("esc", tarfile.SYMTYPE, link="/tmp/victim"),
                         member("esc/planted", data=b"planted\n"), member("hard", tarfile.LNKTYPE, link="esc/secret"),
                         member("after", data=b"after\n")])
    machine = lab.boot(lab.root_disk({"/hostile.tar": hostile, "/unsafe.tar": unsafe}))
    machine.run("mkdir -m 700 /tmp/victim /tmp/x /tmp/y && echo secret > /tmp/victim/secret")
    machine.run("cd /tmp/x && tar -xf /hostile.tar", status=1)  # a member not made is a failure
    assert machine.run("ls -1 /tmp/victim; ls -1 /tmp/x; ls -ld /tmp/victim | cut -c 1-10") == \
        "secret\nbare\ndl\nesc\ndrwx------\n"

    errors = machine.run("cd /tmp/y && tar -xf /unsafe.tar 2>&1 >/dev/null", status=1)
    assert errors == "tar: ../up: skipped, since it would land outside this folder\n" \
                     "tar: esc/planted: skipped, since it would land outside this folder\n" \
                     "tar: hard: link outside the archive's folder\n"
    assert machine.run("ls -1 /tmp/victim; ls -1 /tmp/y; cat /tmp/y/after") == "secret\nafter\nesc\nafter\n"
    assert "up" not in machine.run("ls -1 /tmp").split()
    machine.halt()


def test_tar_cuts_no_name_short_in_a_header(machine):
    # A hard link whose first name, and a link whose target, are longer than the header's 100 bytes for them;
    # a folder whose name no header holds.
    deep = "d" * 60 + "/" + "e" * 60
    machine.run(f"mkdir -p /tmp/t/{deep} /tmp/t/{'a' * 200} /tmp/x && cd /tmp && echo data > t/{deep}/first"
                f" && ln t/{deep}/first t/second && ln -s /{'x' * 150} t/far")
    said = machine.run("cd /tmp && tar -cf /tmp/t.tar t", status=1)
    assert said == f"tar: t/{'a' * 200}: name too long\ntar: t/far: link target too long\n"
    assert machine.run("cd /tmp/x && tar -xf /tmp/t.tar && cat t/second && ls t") == f"data\n{'d' * 60}\nsecond\n"


def test_tar_fails_on_an_archive_cut_short(lab):
    # Cut inside a member's data, and inside a header: listing, and extracting other names, step over the data.
    whole = archive_of([member("first", data=b"x" * 2000), member("second", data=b"y\n")])
    machine = lab.boot(lab.root_disk({"/data.tar": whole[:1024], "/header.tar": whole[:2560 + 100]}))
    for command in ["tar -tf /data.tar", "cd /tmp && tar -xf /data.tar second"]:
        assert "the archive ends early" in machine.run(f"{command} 2>&1", status=1), command
    assert machine.run("tar -tf - < /header.tar 2>/dev/null; echo $?") == "first\n1\n"
    machine.halt()


def test_tar_reaches_nothing_through_a_hard_link_to_a_symbolic_link(lab):
    # "h" is a second name of "s", a link that leads out of the folder: it names that link, not what the link
    # leads to, and the member's mode stays with it.
    archive = archive_of([member("s", tarfile.SYMTYPE, link="/tmp/victim/secret"),
                          member("h", tarfile.LNKTYPE, link="s", mode=0o666)])
    machine = lab.boot(lab.root_disk({"/through.tar": archive}))
    machine.run("mkdir -m 700 /tmp/victim /tmp/x && echo secret > /tmp/victim/secret && chmod 600 /tmp/victim/secret")
    machine.run("cd /tmp/x && tar -xf /through.tar")
    assert machine.run("ls -l /tmp/victim/secret /tmp/x/h | while read mode links rest; do echo $mode $links; done"
                       " | cut -c 1-1,11-") == "- 1\nl 2\n"
    assert machine.run("ls -l /tmp/victim/secret | cut -c 1-10") == "-rw-------\n"
    machine.halt()


def test_tar_keeps_a_set_id_bit_only_with_the_owner_it_belongs_to(lab):
    # Extracted by root, a file of user 1000 becomes root's, and one of group 2000 takes the folder's group.
    members = []
    for name, uid, gid in [("user", 1000, 0), ("group", 0, 2000), ("both", 0, 0)]:
        info, data = member(name, data=b"x\n", mode=0o6755)
        info.uid, info.gid = uid, gid
        members.append((info, data))
    machine = lab.boot(lab.root_disk({"/ids.tar": archive_of(members)}))
    machine.run("mkdir /tmp/x && chgrp 0 /tmp/x && cd /tmp/x && tar -xf /ids.tar")
    assert machine.run("cd /tmp/x && ls -l user group both | while read mode links user group rest; do"
                       " echo $mode $user $group; done") == \
        "-rwsr-sr-x 0 0\n-rwsr-xr-x 0 0\n-rwxr-sr-x 0 0\n"
    machine.halt()


def test_cp_p_keeps_no_set_id_bits_for_a_copy_it_could_not_give_away(machine):
    # A copy of cp that is set-uid to 1000 runs as that user, who cannot give the copy to the original's owner.
    machine.run("cp /bin/cp /tmp/cp1000 && chown 1000 /tmp/cp1000 && chmod 4755 /tmp/cp1000"
                " && echo x > /tmp/program && chown 2000:2000 /tmp/program && chmod 6755 /tmp/program")
    machine.run("/tmp/cp1000 -p /tmp/program /tmp/mine && cp -p /tmp/program /tmp/kept")
    assert machine.run("ls -l /tmp/kept /tmp/mine | while read mode links user group rest; do"
                       " echo $mode $user $group; done") == "-rwsr-sr-x 2000 2000\n-rwxr-xr-x 1000 0\n"


def test_find_exec_plus_keeps_each_command_line_within_the_exec_limit(machine):
    # 300 paths of 1023 bytes, the longest there are: 256 of them together are more than exec takes.
    machine.run("mkdir /tmp/d && cd /tmp/d && i=0; while [ $i -lt 99 ]; do mkdir abcdefghi && cd abcdefghi;"
                " i=$((i+1)); done; for n in $(seq 100 399); do : > f000000000000000000000000000$n; done")
    assert machine.run("cd /tmp && find d -type f -exec echo {} + | wc -w") == "300\n"


def test_mv_and_ln_to_another_file_system(machine):
    machine.run("mkdir /tmp/m && mount -t tmpfs tmpfs /tmp/m && cd /tmp && mkdir tree && echo in > tree/f"
                " && ln -s /tmp/tree/f link && ln -s /tmp/tree tree_link && echo dash > ./-d")
    machine.run("cd /tmp && mv link tree_link -d m")
    assert machine.run("cd /tmp && ls -1F m && ls -l m/link | cut -d '>' -f 2 && cat m/-d") == \
        "-d\nlink@\ntree_link@\n /tmp/tree/f\ndash\n"
    assert machine.run("cd /tmp && ls -1F") == "m/\ntree/\n"
    # A hard link cannot reach another file system: the file it was to replace stays.
    assert machine.run("cd /tmp && echo kept > kept && ln -f m/-d kept; echo $?; cat kept") == \
        "ln: kept: Cross-device link\n1\nkept\n"


def test_du_stays_on_one_file_system_and_follows_a_named_link_when_asked(machine):
    machine.run("mkdir -p /tmp/d/m && mount -t tmpfs tmpfs /tmp/d/m && seq 20000 > /tmp/d/m/big && ln -s /tmp/d /tmp/l")
    assert machine.run("du -a /tmp/d | grep -c /m/big; du -a -x /tmp/d | grep /m | wc -l") == "1\n0\n"
    assert machine.run("du -s -H /tmp/l | cut -f 1") == machine.run("du -s /tmp/d | cut -f 1") != \
        machine.run("du -s /tmp/l | cut -f 1")


def test_chown_changes_what_a_named_link_leads_to_unless_told(machine):
    machine.run("cd /tmp && touch f g && ln -s f lf && ln -s g lg && chown 5 lf && chown -h 6 lg && chgrp 7 lf")
    owners = machine.run("cd /tmp && ls -l f g lf lg | while read mode links user group rest; do echo $user:$group; done")
    assert owners == "5:7\n0:0\n0:0\n6:0\n"


def test_cp_does_not_copy_a_tree_into_itself(machine):
    machine.run("mkdir -p /tmp/s/a && touch /tmp/s/a/x /tmp/s/y")
    assert machine.run("cp -R /tmp/s /tmp/s/a/b", status=1) == "cp: /tmp/s/a/b: not copied into itself\n"
    assert machine.run("cd /tmp && find s | sort") == "s\ns/a\ns/a/b\ns/a/b/a\ns/a/b/a/x\ns/a/b/y\ns/a/x\ns/y\n"


def test_bad_options_print_usage(machine):
    # diff's context too: its status 1 would say that the files differ.
    contexts = [f"diff -U {lines} /dev/null /dev/null" for lines in ("-1", "x", "4294967299")]
    for tool in ["sort -Z", "head -Q", "cut -Y", "grep -Z x", "wc -q", *contexts]:
        output = machine.run(tool, status=None)
        assert machine.status == 2 and "usage:" in output, tool


def test_dd_refuses_a_size_that_does_not_fit(machine):
    # Each of these, wrapped, would be a small size: a block of 1 byte, an offset near 0.
    for operands, name in [("bs=4294967297", "bs"), ("ibs=2x2147483648", "ibs"), ("count=18446744073709551617", "count"),
                           ("skip=18014398509481985k", "skip"), ("bs=2 skip=9223372036854775807", "skip")]:
        assert machine.run(f"dd if=/dev/zero of=/dev/null {operands}", status=1) == f"dd: bad operand: {name}\n", operands
    # A file that cannot be cut where the output begins is a failure, though nothing else went wrong.
    assert machine.run("dd if=/dev/zero of=/tmp/f seek=9007199254740992 count=0 2>&1", status=1) == \
        "dd: /tmp/f: File too large\n0+0 records in\n0+0 records out\n"


def test_grep_refuses_a_pattern_too_large_and_searches_a_long_line(machine):
    # Counted repeats copy what they repeat, so nested ones multiply: refused, not run out of memory.
    assert machine.run("echo aaa | grep -E 'a{255}{255}{255}'", status=2) == \
        "grep: a{255}{255}{255}: pattern too large\n"
    assert machine.run("echo aaa | grep -c -E 'a{255}'", status=1) == "0\n"
    # One bit for each step at each place of a long line: more than a 32-bit count holds.
    machine.run("yes a | head -n 66050 | tr -d '\\n' > /tmp/long")
    assert machine.run("grep -c -E 'a{255}{255}' /tmp/long") == "1\n"


# A folder whose path is 1020 bytes: "ab" in it makes a path of 1023 bytes, the most there is room for, and
# "abcdef" one that does not fit and, cut short, would be "ab" a second time.
DEEP_TREE = ("cd /tmp && mkdir d && cd d && i=0; while [ $i -lt 101 ]; do mkdir abcdefghi && cd abcdefghi;"
             " i=$((i+1)); done; mkdir abcdefgh && touch abcdefgh/ab abcdefgh/abcdef")


def test_find_does_not_cut_a_path_too_long_to_another_name(machine):
    machine.run(DEEP_TREE)
    listing = machine.run("cd /tmp && find d -name ab -o -name 'abc*f' 2>&1 | while read p; do echo ${#p} ${p##*/}; done | sort")
    assert listing == "1023 ab\n1053 abcdef: File name too long\n"
    assert machine.run("cd /tmp && find d > /dev/null 2>&1; echo $?") == "1\n"
    machine.run("cd /tmp/d && echo other > $(find . -name ab)")
    found = machine.run("cd /tmp && grep -r other d 2>&1 | while read p; do echo ${p##*/}; done | sort")
    assert found == "ab:other\nabcdef: File name too long\n"


def test_the_other_walkers_do_not_cut_a_path_too_long_either(machine):
    machine.run(DEEP_TREE)
    for tool in ["du -a d", "chmod -R u+w d", "chown -R 0 d", "cp -R d e", "rm -r d"]:
        output = machine.run(f"cd /tmp && {tool} >/dev/null 2>/tmp/errors; echo $?;"
                             " grep -c '/abcdef: File name too long$' /tmp/errors")
        # The kernel's own notices may come on the console between.
        assert [line for line in output.splitlines() if not re.match(r"\[ *\d+\.\d+\] ", line)] == ["1", "1"], tool
    assert machine.run("cd /tmp && find d e -name ab 2>/dev/null | wc -l") == "1\n"  # the copy's; rm took the other


def test_expr_refuses_a_result_that_does_not_fit(machine):
    for expression, error in [("9223372036854775807 + 1", "integer overflow"),
                              ("-9223372036854775807 - 2", "integer overflow"),
                              ("4294967296 \\* 4294967296", "integer overflow"),
                              ("-9223372036854775808 / -1", "integer overflow"),
                              ("99999999999999999999 + 0", "integer too large")]:
        assert machine.run(f"expr {expression}", status=2) == f"expr: {error}\n", expression
    assert machine.run("expr 3000000000 \\* 3; expr -9223372036854775808 % -1; expr 99999999999999999999 \\> 5") == \
        "9000000000\n0\n1\n"


def test_more_gives_the_terminal_back_when_interrupted(machine):
    machine.run("seq 200 > /tmp/long")
    machine.send("more /tmp/long\r")
    machine.expect("--More--")
    machine.send("\x03")  # ^C at the prompt, while the keys are read one at a time without echo
    flags = machine.run("stty").split()
    assert "icanon" in flags and "echo" in flags


def test_a_full_disk_is_reported_by_the_writer(lab):
    machine = lab.boot(lab.root_disk(size=24))
    output = machine.run("cat /dev/zero > /tmp/fill", status=1)
    assert output.endswith("\ncat: stdout: No space left on device\n")  # after the kernel's own notice
    machine.run("rm /tmp/fill")
    # And an output not open for writing.
    assert machine.run("dmesg 2>&1 1< /dev/null", status=1) == "dmesg: stdout: Bad file descriptor\n"
    output = machine.run("mkdir /tmp/point; mount /dev/sd1 /tmp/point", status=1)
    assert output == "mount: /dev/sd1: No such file or directory\n"


def test_the_system_tools(lab):
    files = {
        "/etc/passwd": "root:*:0:0:Charlie &:/root:/bin/sh\nmaker:*:1000:100:Maker:/home/maker:/bin/sh\n",
        "/etc/group": "wheel:*:0:root\nusers:*:100:maker\n",
        "/etc/fstab": "/dev/sd0a / ffs rw 1 1\n/dev/sd0b none swap sw 0 0\ntmpfs /tmp/scratch tmpfs rw 0 0\n"
        "tmpfs /tmp/later tmpfs rw,noauto 0 0\n",
    }
    machine = lab.boot(lab.root_disk(files))
    # The date's format is judged by the host's date, at a time set at the start of a minute.
    moment = 1767225600 + 13 * 3600 + 7 * 60  # 2026-01-01 13:07:00
    machine.run(f"date @{moment}")
    fields = "%Y %m %d %H %M %j %a %A %b %B %e %D %F %y %C %u %w %p %I %Z"
    ours = machine.run(f"date -u '+{fields}'")
    theirs = subprocess.run(["date", "-u", "-d", f"@{moment}", f"+{fields}"], capture_output=True, text=True).stdout
    assert ours == theirs
    assert machine.run("date 010213072027 && date '+%Y-%m-%d %H:%M'").endswith("2027-01-02 13:07\n")
    # A day that the month does not have is refused, not run on into the next month.
    assert machine.run("date 023112002027", status=2).startswith("usage: date ")
    assert machine.run("date '+%Y-%m'") == "2027-01\n"
    assert machine.run("date 022912002028 && date '+%Y-%m-%d %H:%M'").endswith("2028-02-29 12:00\n")

    start = machine.time
    machine.run("sleep 0.25")
    assert 0.25 <= machine.time - start < 0.5
    assert machine.run("uname") == "Zorvik\n"
    assert machine.run("uname -a").startswith("Zorvik ") and machine.run("uname -m") == "pmax\n"
    machine.run("hostname crate")
    assert machine.run("hostname") == "crate\n" and machine.run("uname -n") == "crate\n"
    assert machine.run("id") == "uid=0(root) gid=0(wheel) groups=0(wheel)\n"
    assert machine.run("whoami") == "root\n" and machine.run("id -un") == "root\n"
    for command in ("id -n", "id -r", "id -nr"):
        assert machine.run(command, status=2).startswith("usage: id "), command
    assert machine.run("env -i A=1 B=2 env") == "A=1\nB=2\n"
    assert machine.run("tty") == "/dev/console\n" and machine.run("tty < /dev/null", status=1) == "not a tty\n"
    assert re.match(r"\d\d:\d\d:\d\d up .*load averages: \d+\.\d\d, \d+\.\d\d, \d+\.\d\d\n", machine.run("uptime"))

    assert "echo" in machine.run("stty -a") and "-echo" not in machine.run("stty")
    machine.run("stty erase ^H rows 40 cols 100")
    modes = machine.run("stty -a")
    assert "erase = ^H" in modes and "40 rows; 100 columns" in modes
    machine.run("stty sane")
    assert machine.run("stty unknown-mode", status=1) == "stty: unknown setting: unknown-mode\n"

    machine.run("swapctl -a /dev/sd0b")
    assert re.search(r"^/dev/sd0b +32768 ", machine.run("swapctl -l"), re.M)
    assert re.match(r"total: 32768 KB swap", machine.run("swapctl -s"))
    machine.run("swapctl -d /dev/sd0b")
    assert "/dev/sd0b" not in machine.run("swapctl -l")

    listing = machine.run("ps -o pid,ppid,user,comm")
    assert listing.startswith("  PID  PPID USER     COMMAND\n") and re.search(r" root +ps$", listing, re.M)
    assert "init" not in machine.run("ps") and re.search(r" init$", machine.run("ps -ax"), re.M)
    # As many columns as asked for, a field asked for twice shown twice.
    many = ",".join(["pid", "ppid", "pgid", "sid", "uid", "pri", "nice", "rss"] * 2 + ["comm"])
    heading = machine.run(f"ps -o {many}").splitlines()[0].split()
    assert heading == ["PID", "PPID", "PGID", "SID", "UID", "PRI", "NI", "PAGES"] * 2 + ["COMMAND"], heading

    machine.run("mkdir /tmp/scratch /tmp/later && mount -a")
    assert "/tmp/scratch" in machine.run("mount") and "/tmp/later" not in machine.run("mount")
    # Once mounted, a file system is not mounted again over itself, hiding what was written to it.
    machine.run("echo kept > /tmp/scratch/f && mount -a")
    assert machine.run("mount | grep -c /tmp/scratch; cat /tmp/scratch/f") == "1\nkept\n"
    machine.run("umount -a")
    assert "/tmp/scratch" not in machine.run("mount")
    machine.halt()


def test_sysctl_refuses_a_number_its_node_cannot_hold(machine):
    before = machine.sysctl("vm.anonmax")
    for value in (2**32 + 50, -(2**32) + 50):  # whose low 32 bits are 50
        assert "sysctl: vm.anonmax" in machine.run(f"sysctl vm.anonmax={value} 2>&1", status=1), value
    assert machine.sysctl("vm.anonmax") == before != 50
    machine.run("sysctl vm.anonmax=50")
    assert machine.sysctl("vm.anonmax") == 50


def test_sysctl_takes_a_name_made_of_numbers(machine):
    value = machine.run("sysctl kern.ostype").split(" = ")[1]
    assert machine.run("sysctl 1.1") == f"1.1 = {value}"
    assert machine.run("sysctl 1.1.7 1.99999", status=1).count("No such file or directory") == 2


def test_a_number_too_large_for_its_field_is_refused_not_wrapped(machine):
    # Each, cut to its low bits, would be a small number that means something else: this shell's own process,
    # rows and columns of 10, a read that waits for 0 characters, priority 0.
    pid = int(machine.run("echo $$"))
    modes = machine.run("stty -a")
    for command, number in [(f"/bin/kill -0 {2**32 + pid}", 2**32 + pid), ("stty rows 65546", 65546),
                            ("stty cols 65546", 65546), ("stty min 256", 256),
                            ("swapctl -a -p 4294967296 /dev/missing", 4294967296),
                            # 56 data bytes, a time to live of 1, one hop, a wait of 672 ms, the first priority, 9296 bit/s.
                            ("ping -s 4294967352 127.0.0.1", 4294967352), ("ping -t 4294967297 127.0.0.1", 4294967297),
                            ("ping6 -h 4294967297 ::1", 4294967297), ("ping6 -s 4294967352 ::1", 4294967352),
                            ("nc -w 4294968 127.0.0.1 9", 4294968), ("brconfig bridge0 priority 65536", 65536),
                            ("slattach -s 4294976592 /dev/tty00", 4294976592),
                            # A capture of no bytes of each frame, and on the link type of Ethernet.
                            ("pcap -i lo0 -s 4294967296 -c 0", 4294967296),
                            ("pcap -i lo0 -y 4294967297 -c 0", 4294967297),
                            # A root owned by root, terminals granted to group 5, a block size of 8192, an MTU
                            # of 1536, an address deprecated at once, 9296 bit/s, an LCP time-out of 1 tick.
                            ("mount -t tmpfs -u 4294967296 tmpfs /mnt", 4294967296),
                            ("mount -t ptyfs -o gid=4294967301 ptyfs /mnt", 4294967301),
                            ("newfs -N -b 4294975488 sd0a", 4294975488), ("ifconfig lo0 mtu 4294968832", 4294968832),
                            ("ifconfig lo0 inet6 fe80::99 pltime 4294967296", 4294967296),
                            ("pppmini -s 4294976592 /dev/tty00 10.0.0.1:10.0.0.2", 4294976592),
                            ("pppoectl pppoe0 lcp-timeout=4294967297", 4294967297),
                            # UFS2, four NFS servers, AppleTalk phase 1.
                            ("newfs -N -O 4294967298 sd0a", 4294967298), ("nfsd -n 4294967300", 4294967300),
                            ("ifconfig lo0 appletalk 1.2 phase 257", 257),
                            # A listing with room for one entry.
                            ("zfwctl table t list 4294967297", 4294967297)]:
        program = command.split()[0].split("/")[-1]
        assert machine.run(command, status=1) == f"{program}: {number}: Result out of range\n", command
    assert machine.run("stty -a") == modes
    # Field 2, cut to its low bits.
    assert machine.run("printf 'b 1\\na 2\\n' | sort -k 4294967298", status=2).startswith("usage: sort ")
    # And a direction that is none of the three is refused, not taken as both.
    assert machine.run("pcap -i lo0 -d sideways -c 0", status=2).startswith("usage: pcap ")
    # A capture of 4 GB and 24 bytes, its size cut to the low bits, would be its header alone: nothing sent.
    machine.run("pcap -i lo0 -w /tmp/cap -c 0 && dd if=/dev/zero of=/tmp/cap bs=1 seek=4294967296 count=24 "
                "conv=notrunc 2>/dev/null")
    assert machine.run("pcap -i lo0 -S /tmp/cap", status=1) == "pcap: /tmp/cap: EFBIG\n"
    machine.run("rm /tmp/cap")
    assert machine.run(f"kill -0 {2**32 + pid}", status=1) == "sh: kill: bad process number\n"
    assert machine.run(f"kill -0 {pid}; echo $?; /bin/kill -0 {pid}; echo $?") == "0\n0\n"


def test_kill_takes_posix_options_and_signals_a_group_after_a_double_dash(machine):
    # A background job leads a group of its own; each kill is judged by the status that ended the group's leader.
    for kill in ("kill", "/bin/kill"):
        for options, status in [("--", 143), ("-s KILL --", 137), ("-9 --", 137), ("-s HUP", 129),
                                ("-s term --", 143)]:
            command = f"sleep 100 & {kill} {options} -$!; wait $!; echo $?"
            assert machine.run(command).splitlines()[-1] == str(status), command
        assert machine.run(f"{kill} -l") == machine.run("kill -l") and "HUP INT QUIT" in machine.run(f"{kill} -l")
        assert machine.run(f"{kill} -l 143; {kill} -l 9") == "TERM\nKILL\n"
        assert machine.run(f"{kill} -s NOSUCH $$", status=1).endswith("no such signal\n")
        assert machine.run(f"{kill} -l 1000", status=1).endswith("no such signal\n")
        # One status at most: a second is refused, not passed over.
        listed = machine.run(f"{kill} -l 9 15 2>&1; echo $?")
        assert "usage" in listed and not listed.endswith("\n0\n"), (kill, listed)


def test_more_reports_a_file_it_cannot_read(machine):
    # A directory is refused whatever its file system's read would give: raw entries on the root, none on /tmp.
    machine.run("echo kept > /tmp/one")
    for directory in ("/", "/tmp"):
        output = machine.run(f"more {directory} /tmp/one", status=1)
        assert output.startswith(f"more: {directory}: Is a directory\n") and output.endswith("kept\n"), directory
    # And when the output is not a terminal.
    assert machine.run("more / /tmp/one > /tmp/two", status=1) == "more: /: Is a directory\n"
    assert machine.run("cat /tmp/two") == "kept\n"


def test_sort_reports_a_file_it_cannot_read(machine):
    # A directory of a memory file system gives a read error, not entries: the other file is still sorted.
    machine.run("mkdir /tmp/memory && mount -t tmpfs tmpfs /tmp/memory && mkdir /tmp/memory/folder")
    machine.run("printf 'b\\na\\n' > /tmp/lines")
    output = machine.run("sort /tmp/memory/folder /tmp/lines 2>&1", status=1)
    assert output == "sort: /tmp/memory/folder: Is a directory\na\nb\n"


def test_tools_short_of_memory_say_so_rather_than_crash(machine):
    # Limits on the address space from a little below what a program needs to start to enough: somewhere in
    # between each of the tool's allocations is the one refused. Status 139 is a crash.
    machine.run("i=0; while [ $i -lt 2000 ]; do echo line$i; i=$((i+1)); done > /tmp/a")
    machine.run("cat /tmp/a /tmp/a /tmp/a /tmp/a /tmp/a /tmp/a /tmp/a /tmp/a > /tmp/b")
    for command in ("sort /tmp/b", "diff /tmp/a /tmp/b", "expr line1 : line"):
        statuses = machine.run(f'v=32768; while [ $v -le 40960 ]; do sh -c "ulimit -v $v; exec {command}" '
                               '>/dev/null 2>&1; echo $?; v=$((v+32)); done 2>/dev/null', seconds=900).split()
        assert "139" not in statuses and statuses[-1] in ("0", "1"), (command, statuses)

    # Where status 1 is an answer ("different", "none selected"), running short is not: the same files and a
    # line selected each answer 0 once there is memory enough, and 2 before. The line is read into a buffer
    # that grows.
    machine.run("dd if=/dev/zero bs=1k count=256 2>/dev/null | tr '\\0' x > /tmp/long && echo >> /tmp/long")
    for command in ("diff /tmp/long /tmp/long", "grep -c x /tmp/long"):
        statuses = machine.run(f'v=32768; while [ $v -le 36864 ]; do sh -c "ulimit -v $v; exec {command}" '
                               '>/dev/null 2>&1; echo $?; v=$((v+64)); done 2>/dev/null', seconds=900).split()
        assert set(statuses) == {"0", "2"}, (command, statuses)


def test_ed_short_of_memory_at_start_up_reports_it(machine):
    # Running short while taking the file's name or reading the file at start-up is an error like a
    # command's ("?", and a script stops there), not the end of the program.
    machine.run("dd if=/dev/zero bs=1k count=60 2>/dev/null | tr '\\0' a > /tmp/as && echo >> /tmp/as")
    sweep = 'v=32768; while [ $v -le 36864 ]; do sh -c "ulimit -v $v; exec {}" >/tmp/out 2>&1; ' \
            'echo $v $? $(cat /tmp/out); v=$((v+16)); done'
    command = "printf '$=\\\\n' | ed /tmp/as"
    runs = re.findall(r"^\d+ (\d+) ?(.*)$", machine.run(sweep.format(command), seconds=900), re.M)
    read = {(status, said) for status, said in runs if said.startswith("61441")}
    assert set(runs) <= {("0", "61441 1"), ("1", "?")} and ("1", "?") in runs, sorted(set(runs))


def test_a_search_short_of_memory_gives_no_answer(machine):
    # The text matches, but only a search that keeps a table of the states it tried finds it soon; without
    # the table, for want of memory, the search runs out of steps first, and whether the text matches is not
    # known. expr and grep then end in trouble (3 and 2: their 1 means "no match"), and ed reports an error.
    # Runs in which the shell could not start the tool are left out, and so are those in which ed could not
    # start, before it held anything. It may run short reading its file, before the H that explains.
    machine.run("dd if=/dev/zero bs=1k count=60 2>/dev/null | tr '\\0' a > /tmp/as && echo >> /tmp/as")
    pattern = "\\(\\(a*\\)*a\\{25\\}\\)$"
    ed = f"printf 'H\\\\n/{pattern}/=\\\\n' | ed -s /tmp/as"
    sweep = 'v=32768; while [ $v -le 36864 ]; do sh -c "ulimit -v $v; exec {}" >/tmp/out 2>&1; ' \
            'echo $v $? $(head -c 20 /tmp/out); v=$((v+64)); done'
    for command, answers, also, left_out in [
        (f"expr $(cat /tmp/as) : '{pattern}'", {("0", "a" * 20), ("3", "expr: out of memory")}, set(), "sh: "),
        (f"grep -c '{pattern}' /tmp/as", {("0", "1"), ("2", "grep: out of memory:")}, set(), "sh: "),
        (ed, {("0", "1"), ("1", "? out of memory")}, {("1", "?")}, "sh: |ed: out of memory: "),
    ]:
        runs = re.findall(r"^\d+ (\d+) ?(.*)$", machine.run(sweep.format(command), seconds=900), re.M)
        outcomes = {(status, said) for status, said in runs if not re.match(left_out, said)}
        assert answers <= outcomes <= answers | also, (command, runs)

    # At a terminal ed goes on after the error, with its buffer whole; so too when a file it is to read in
    # is more than memory holds.
    machine.run("dd if=/dev/zero bs=64k count=32 2>/dev/null | tr '\\0' b > /tmp/bs")
    runs = machine.run(sweep.format(ed)).splitlines()
    limits = [run.split()[0] for run in runs if run.endswith("? out of memory")]
    machine.start(f'sh -c "ulimit -v {limits[len(limits) // 2]}; exec ed /tmp/as"')
    machine.send("H\r")
    machine.send(f"/{pattern}/=\r")
    machine.expect("\n?\nout of memory\n")
    machine.send("r /tmp/bs\r")
    machine.expect("r /tmp/bs\n?\nout of memory\n")
    machine.send("w /tmp/kept\r")
    machine.expect("w /tmp/kept\n61441\n")
    machine.send("q\r")
    machine.finish()
    machine.run("cmp /tmp/as /tmp/kept")
