"""The shell: scripts judged by the host's dash, and sessions at the console for jobs and line editing."""

import difflib
import os
import re
import subprocess
from pathlib import Path

from machine import BUILD, Disk, tool

SCRIPTS = Path(__file__).parent / "scripts"
# Both shells run each script in an empty directory of their own; stderr is left out, since the messages differ.
COMPARED = sorted(path.name for path in SCRIPTS.glob("*.sh") if path.name != "syntax.sh")

ESC = "\x1b"
LEFT, UP, HOME, END, DELETE_KEY, PAGE_UP = f"{ESC}[D", f"{ESC}[A", f"{ESC}[H", f"{ESC}[F", f"{ESC}[3~", f"{ESC}[5~"


def control(letter):
    return chr(ord(letter) ^ 0x40)


def reference(script, tmp_path):
    folder = tmp_path / script
    folder.mkdir()
    command = f"dash {SCRIPTS / script} 2>/dev/null; echo status $?"
    return subprocess.run(command, shell=True, cwd=folder, capture_output=True, text=True, check=True).stdout


def test_scripts_give_what_dash_gives(lab, tmp_path):
    machine = lab.boot(lab.root_disk({f"/scripts/{name}": (SCRIPTS / name).read_text() for name in COMPARED}))
    machine.run("mkdir /tmp/scripts")
    differences = []
    for name in COMPARED:
        ours = machine.run(f"mkdir /tmp/scripts/{name} && cd /tmp/scripts/{name} && sh /scripts/{name} 2>/dev/null;"
                           " echo status $?; cd /", status=None)
        expected = reference(name, tmp_path)
        if ours != expected:
            differences += difflib.unified_diff(expected.splitlines(True), ours.splitlines(True), "dash", name)
    machine.halt()
    assert not differences, "".join(differences)


def test_a_syntax_error_runs_nothing(lab):
    machine = lab.boot(lab.root_disk({"/scripts/syntax.sh": (SCRIPTS / "syntax.sh").read_text()}))
    output = machine.run("sh /scripts/syntax.sh", status=2)
    assert "must not run" not in output and re.search(r"syntax\.sh: line 7: syntax error: .*fi", output)
    output = machine.run("sh -c 'echo no; echo never; if true'", status=2)
    assert "no\n" not in output and "syntax error" in output
    # An elif where the then part was wanted (the parser once recursed on it until the stack ran out).
    output = machine.run("sh -c 'if true; then elif true; then echo no; fi'", status=2)
    assert "syntax error" in output and "elif" in output
    # -n reads and checks the commands without running them, from where it is set.
    assert re.search(r"syntax\.sh: line 7: syntax error", machine.run("sh -n /scripts/syntax.sh", status=2))
    assert machine.run("sh -n -c 'echo no; exit 3'") == ""
    assert machine.run("sh -c 'echo yes; set -n; echo no; exit 3'") == "yes\n"
    # At the prompt, an unfinished command asks for more; the whole of it then runs.
    machine.send("for i in 1 2\r")
    machine.expect("> ")
    machine.send("do echo item $i; done; echo @$?@\r")
    assert "item 1\nitem 2\n" in machine.finish()


# A long script runs to its end; what is nested past the shell's bound is refused with a message, not a crash.
LONG_AND_DEEP_SCRIPTS = [
    ("long.sh", "x=1\n" * 30000 + "echo after\n", "after\n", 0),
    ("groups.sh", "{ " * 5000 + "echo deep;" + " }" * 5000 + "\necho after\n", "commands nested too deeply", 2),
    ("arithmetic.sh", "echo $((" + "(" * 20000 + "1" + ")" * 20000 + "))\necho after\n",
     "expression nested too deeply", 2),
    ("calls.sh", "f() { f; }; f; echo after\n", "f: calls nested too deeply", 2),
    ("evals.sh", "e='eval \"$e\"'; eval \"$e\"; echo after\n", "eval: calls nested too deeply", 2),
]


def test_a_long_script_runs_and_deep_nesting_is_refused(lab):
    machine = lab.boot(lab.root_disk({f"/scripts/{name}": text for name, text, _, _ in LONG_AND_DEEP_SCRIPTS}))
    for name, _, shown, status in LONG_AND_DEEP_SCRIPTS:
        output = machine.run(f"sh /scripts/{name} 2>&1", seconds=300, status=status)
        assert shown in output and ("after" in output) == (status == 0), name
    machine.halt()


# Each command's tree is freed once it has run, so a script needs the memory of its largest command only: the
# trees of all these lines would not fit in this machine's memory.
SMALL_MEMORY = 16  # megabytes
LINES_BEYOND_IT = 100000
# On the standard input the shell reads a line at a time and parses an unfinished command again with each line
# added, freeing what each try built; the tries of a command this long would not fit either.
LINES_OF_ONE_COMMAND = 1500


def test_a_script_longer_than_memory_would_hold_as_a_whole_runs(lab):
    scripts = {"/scripts/longer.sh": "x=1\n" * LINES_BEYOND_IT + "echo after\n",
               "/scripts/group.sh": "{\n" + "x=1\n" * LINES_OF_ONE_COMMAND + "}\necho after\n"}
    machine = lab.boot(lab.root_disk(scripts), memory=SMALL_MEMORY)
    assert machine.run("sh /scripts/longer.sh 2>&1", seconds=300) == "after\n"
    assert machine.run("sh < /scripts/group.sh 2>&1", seconds=600) == "after\n"
    machine.halt()


def test_a_login_name_after_a_tilde_is_found_anywhere_in_the_password_file(lab):
    head = "root:*:0:0:Charlie &:/root:/bin/sh\n"
    head += "".join(f"user{n:02}:*:{100 + n}:100:Filler:/home/user{n:02}:/bin/sh\n" for n in range(9))
    head += "x" * (464 - len(head)) + ":*:9:9::/:/bin/sh\n"  # so that byte 511 falls in the next home
    cut = "cut:*:2000:100:Cut:/home/a/rather/long/home/folder:/bin/sh\n"
    passwd = head + cut + "maker:*:1000:100:Maker:/home/maker:/bin/sh\n"
    assert passwd.index(cut) < 511 < passwd.index(cut) + len(cut)
    machine = lab.boot(lab.root_disk({"/etc/passwd": passwd}))
    assert machine.run("echo ~root ~user03/x ~cut ~maker/y ~nobody") == \
        "/root /home/user03/x /home/a/rather/long/home/folder /home/maker/y ~nobody\n"
    machine.halt()


# An error in an expansion ends a script; at the prompt it abandons the rest of its line, and the shell reads
# the next with $? at 2. A subshell ends, and the line that started it goes on. Each line's output after the
# shell's message, and then $?; '' keeps the words that must not be printed out of the echo of the line.
ABANDONED_LINES = [
    ("echo $((1 / 0)); echo la''ter", "1 / 0: division by zero", "", 2),
    ("for i in 1 2; do echo in $i; : ${gone?went}; done; echo la''ter", "gone: went", "", 2),
    ("f() { echo one; : ${x?}; echo la''ter; }; f; echo la''ter", "x: parameter null or not set", "", 2),
    ("echo $((2 +)) > /tmp/made; echo la''ter", "arithmetic syntax error", "", 2),
    ("(: ${s?}; echo in''side); echo out''side $?", "s: parameter null or not set", "outside 2\n", 0),
    ("echo $(: ${c?}; echo in''side) out''side", "c: parameter null or not set", "outside\n", 0),
    ("f() { f; }; f; echo la''ter", "f: calls nested too deeply", "", 2),
]


def test_an_expansion_error_at_the_prompt_abandons_only_its_line(machine):
    for line, message, output, status in ABANDONED_LINES:
        machine.send(f"{line}\r")
        machine.expect(message)
        machine.expect("# ")
        assert machine.before.replace("\r", "") == "\n" + output, line
        assert machine.run("echo $?") == f"{status}\n", line
    assert machine.run("echo $i; return; ls /tmp/made", status=None) == "1\nsh: return: not in a function\n" \
        "ls: /tmp/made: No such file or directory\n"
    # Redirections of the abandoned command are undone, so the next line writes to the console again.
    machine.send("{ echo ${r?}; } > /tmp/group\r")
    machine.expect("r: parameter null")
    machine.expect("# ")
    assert machine.run("echo vis''ible; cat /tmp/group") == "visible\n"
    # A script still ends.
    assert machine.run("sh -c 'echo $((1 % 0)); echo la''ter' 2>&1", status=2) == "sh: 1 % 0: division by zero\n"


def test_jobs_stop_resume_and_end(machine):
    machine.send("sleep 60\r")
    machine.run_for(0.5)
    machine.send(control("Z"))
    machine.expect(re.compile(r"\[1\]\+ Stopped +sleep 60\n"))
    assert re.search(r"\[1\]\+ Stopped +sleep 60", machine.run("jobs"))
    machine.run("wait; wait %1", status=None)  # neither waits for a stopped job, nor forgets it
    assert re.search(r"\[1\]\+ Stopped +sleep 60", machine.run("jobs"))

    assert "[1] sleep 60 &" in machine.run("bg")
    assert re.search(r"\[1\]\+ Running +sleep 60", machine.run("jobs"))
    machine.send("fg %1\r")
    machine.expect("sleep 60\n")
    machine.run_for(0.5)
    machine.send(control("C"))  # ends the job, not the shell
    machine.expect("# ")
    assert machine.run("echo $?").endswith("130\n")

    machine.send("sleep 1 &\r")
    machine.expect(re.compile(r"\[1\] \d+\n"))
    machine.run_for(2)
    machine.run("true")
    assert re.search(r"\[1\]\+ Done +sleep 1", machine.before)  # the notice comes before the next prompt
    assert machine.run("jobs") == ""

    # jobs tells how a job ended: its exit status if not 0, or what the signal that ended it did.
    for line, state in [("sh -c 'exit 3' &", r"Done\(3\)"), ("sleep 60 & kill $!;", "Terminated"),
                        ("sleep 60 & kill -KILL $!;", "Killed")]:
        assert re.search(rf"^\[1\]\+ {state} +\S", machine.run(f"{line} sleep 1; jobs"), re.M), line


def boot_with_a_fifo(lab, tmp_path):
    """A machine with /mnt/fifo."""
    (tmp_path / "tree").mkdir()
    os.mkfifo(tmp_path / "tree/fifo")
    disk = Disk(lab.folder / "fifo.img")  # made from the folder itself: a copy of it would not keep the fifo
    tool(BUILD / "mkimage", disk, "--from", tmp_path / "tree", "--size", 16)
    machine = lab.boot(lab.root_disk(), disk)
    machine.run("mount /dev/sd1a /mnt")
    return machine


def test_interrupt_gives_up_a_redirection_that_the_shell_waits_in(lab, tmp_path):
    machine = boot_with_a_fifo(lab, tmp_path)
    # The shell opens a built-in's files itself, and with no one at the fifo's other end the open waits.
    for line in ["echo x > /mnt/fifo; echo after$((1 + 1))", "read word < /mnt/fifo",
                 "while :; do echo x >> /mnt/fifo; done", "{ echo after$((1 + 1)); } > /mnt/fifo",
                 "exec 3> /mnt/fifo"]:
        machine.send(f"{line}\r")
        machine.run_for(0.5)
        machine.send(control("C"))
        machine.expect("# ", seconds=10)
        assert "after2" not in machine.before, line
        assert machine.run("echo $?") == "130\n", line
    # The shell itself still ignores SIGINT, and the fifo works.
    assert machine.run("kill -INT $$; echo alive") == "alive\n"
    assert machine.run("sh -c 'cat /mnt/fifo & echo through > /mnt/fifo; wait'") == "through\n"
    machine.halt()


def test_a_trapped_signal_lets_a_redirection_that_the_shell_waits_in_go_on(lab, tmp_path):
    machine = boot_with_a_fifo(lab, tmp_path)
    # The signal comes while the shell waits in the fifo's open; the reader opens the other end later.
    reader = "(sleep 2; cat /mnt/fifo > /tmp/got) &"
    for signal, output in [('trap "echo usr1" USR1; (sleep 1; kill -USR1 $$) &', "usr1\nthrough\n"),
                           ("trap : CHLD; sleep 1 &", "through\n")]:
        script = f"{signal} {reader} echo through > /mnt/fifo; wait; cat /tmp/got"
        assert machine.run(f"sh -c '{script}' 2>&1", seconds=30) == output, signal
    # A script's trap that ends it must end it while it waits, however long the fifo stays unopened: the
    # action runs before the read has its word. The writer comes later, to free a shell that waits on.
    writer = "(sleep 1; kill -TERM $$; sleep 3; echo late 1<> /mnt/fifo) &"
    script = f'trap "echo ended \\$word.; exit 3" TERM; {writer} read word < /mnt/fifo; echo after'
    assert machine.run(f"sh -c '{script}' 2>&1", seconds=30, status=3) == "ended .\n"
    machine.halt()


# A program that exec cannot run ends a script and a subshell, but not the shell at the prompt: that keeps its
# traps, its redirections and its way with ^C.
def test_exec_of_a_program_that_cannot_run_keeps_the_shell_at_the_prompt(machine):
    machine.run("trap 'echo usr1' USR1; echo text > /tmp/plain")
    for line, message, status in [("exec nosuchprogram", "nosuchprogram: not found", 127),
                                  ("exec /tmp/plain > /tmp/out", "Permission denied", 126),
                                  ("exec /nosuch/program", "No such file or directory", 127)]:
        assert message in machine.run(line, seconds=30, status=status), line
    assert machine.run("echo on the console; kill -USR1 $$") == "on the console\nusr1\n"
    assert machine.run("kill -INT $$; echo alive") == "alive\n"
    assert machine.run("(exec nosuchprogram; echo la''ter); echo out $?", status=None).endswith("out 127\n")
    assert "later" not in machine.run("sh -c 'exec nosuchprogram; echo la''ter' 2>&1", status=127)


# ^C ends the foreground job and with it the rest of its command line, as it would end a script: nothing more
# runs, and $? is 130.
LINES_GIVEN_UP = [
    "sleep 10; echo la''ter",
    "while :; do sleep 10; done; echo la''ter",
    "for i in 1 2; do sleep 10 | cat; echo la''ter; done",
    "f() { sleep 10; echo la''ter; }; f; echo la''ter",
    "echo $(sleep 10) la''ter",
    "sleep 10 & fg; echo la''ter",
]
# A program that takes ^C and exits on its own lets the line go on, and so does a trap: what each shows.
LINES_GOING_ON = [
    ("sh -c 'trap \"exit 3\" INT; sleep 10'; echo la''ter $?", "later 3\n"),
    ("trap 'echo caught' INT; sleep 10; echo la''ter; trap - INT", "caught\nlater\n"),
]


def interrupt(machine, line, typed=""):
    """Types a line and, once it runs, what follows and ^C; returns what was shown until the next prompt."""
    machine.send(f"{line}\r")
    machine.run_for(0.5)
    machine.send(f"{typed}{control('C')}")
    machine.expect("# ", seconds=10)
    return machine.before.replace("\r", "")


def given_up(machine, line, typed=""):
    """Checks that ^C during `line` gave up the rest of it, with $? 130."""
    assert "later" not in interrupt(machine, line, typed), line
    assert machine.run("echo $?") == "130\n", line


def test_interrupt_ends_the_rest_of_the_command_line(machine):
    for line in LINES_GIVEN_UP:
        given_up(machine, line)
    for line, output in LINES_GOING_ON:
        assert output in interrupt(machine, line), line
        assert machine.run("echo $?") == "0\n", line
    assert machine.run("kill -INT $$; echo alive") == "alive\n"


def test_interrupt_ends_the_read_and_wait_built_ins(machine):
    # read assigns nothing of a line that ^C ended; wait leaves its jobs running.
    for line, typed in [("word=kept; read word; echo la''ter", "part"), ("sleep 10 & wait; echo la''ter", ""),
                        ("sleep 10 & wait %2; echo la''ter", "")]:
        given_up(machine, line, typed)
    assert machine.run("echo $word") == "kept\n"
    assert len(re.findall(r"Running +sleep 10", machine.run("jobs"))) == 2
    machine.run("kill %1 %2; wait")
    assert machine.run("kill -INT $$; echo alive") == "alive\n"


def test_the_stop_key_leaves_a_command_substitution_running(machine):
    # It runs in the shell's own group, and the shell waits for its output: stopped, nothing would continue it.
    # An interactive shell started from the console's shares its session, so that ^Z would stop it there.
    machine.send("sh -i\r")
    machine.run_for(0.5)
    machine.send("echo $(sleep 2) la''ter\r")
    machine.run_for(0.5)
    machine.send(control("Z"))
    machine.expect("later\n", seconds=10)
    machine.send("exit\r")
    machine.expect("exit\n")
    machine.expect("# ")  # the console's shell again
    assert machine.run("echo al''ive") == "alive\n"


# The interactive shell ignores ^C and the stop keys, and each job takes them back once it runs: a signal that
# reaches it before then must not be lost. kill right after the start sends one in that moment.
JOBS_SIGNALLED_AT_ONCE = ["sleep 30 &", "(sleep 30) &", "sleep 30 | cat &", "{ sleep 30; } &"]


def test_a_job_signal_sent_as_a_job_starts_reaches_it(machine):
    for job in JOBS_SIGNALLED_AT_ONCE:
        assert machine.run(f"{job} kill -INT $!; wait $!; echo status $?", seconds=10).endswith("status 130\n"), job
    # What a trap ignores, the programs of its jobs ignore too.
    output = machine.run("trap '' INT; sleep 30 & sleep 1; kill -INT $!; sleep 1; jobs; kill %1; wait; trap - INT")
    assert re.search(r"Running +sleep 30", output), output


def test_a_script_that_never_waits_does_not_fill_the_process_table(machine):
    # More jobs than the system has processes, if the ended ones were kept until a wait.
    script = "i=0; while [ $i -lt 1100 ]; do true & i=$((i+1)); done; wait; echo $i started"
    assert machine.run(f"sh -c '{script}' 2>&1", seconds=300) == "1100 started\n"


# Bodies longer than a pipe holds, read by a built-in and by a loop in the shell itself; then the shell's
# children as ps lists them, where a writer left unreaped would show as a zombie.
LONG_HERE_DOCUMENTS = """me=$$
big=0123456789abcdef
for i in 1 2 3 4 5 6 7 8 9; do big=$big$big; done
read line <<EOF
$big
EOF
lines=0
while read rest; do lines=$((lines + ${#rest})); done <<EOF
$big
$big
EOF
echo ${#line} $lines
ps -ax -o ppid,stat | while read parent state; do
    [ "$parent" = "$me" ] && [ "$state" = zombie ] && echo "a zombie child"
done
echo listed
"""


def test_long_here_documents_leave_no_zombies(lab):
    machine = lab.boot(lab.root_disk({"/scripts/long_here.sh": LONG_HERE_DOCUMENTS}))
    assert machine.run("sh /scripts/long_here.sh 2>&1") == "8192 16384\nlisted\n"
    machine.halt()


# eval and . run a text each time; what they joined or read must not stay once it has run. The shell's
# resident pages after 500 rounds and after 12,000 more: each text kept would be 16 bytes at least.
TEXT_LOOP = """me=$$
i=0
rounds() {
    while [ $i -lt $1 ]; do eval "x=$i"; . /scripts/one.sh; i=$((i+1)); done
    ps -ax -o pid,rss | while read pid pages; do [ "$pid" = "$me" ] && echo $pages; done
}
eval 'greet() { echo "hi $1"; }'
. /scripts/define.sh
rounds 500
rounds 12500
echo $x $y
greet there; part
"""


def test_eval_and_dot_give_back_their_texts(lab):
    machine = lab.boot(lab.root_disk({"/scripts/loop.sh": TEXT_LOOP, "/scripts/one.sh": "y=$i\n",
                                      "/scripts/define.sh": "part() { echo \"from $0\"; }\n"}))
    before, after, last, greeting, part = machine.run("sh /scripts/loop.sh 2>&1", seconds=600).splitlines()
    # Functions that an eval and a . defined outlive their texts.
    assert (last, greeting, part) == ("12499 12499", "hi there", "from /scripts/loop.sh")
    assert int(after) - int(before) < 10, (before, after)
    machine.halt()


def test_ulimit_refuses_a_limit_whose_bytes_do_not_fit(machine):
    # 2^55 blocks of 512 bytes is 2^64 bytes, which wrapped to a limit of none.
    assert machine.run("sh -c 'ulimit -f 36028797018963968; echo kept > /tmp/f; cat /tmp/f' 2>&1") == \
        "sh: ulimit: bad number\nkept\n"


def test_line_editing_and_history(machine):
    # Cursor movement and insertion: "echo abc", two left, then X.
    machine.send(f"echo abc{LEFT}{LEFT}X{END}; echo @$?@\r")
    assert machine.finish().endswith("aXbc\n")
    # The previous line comes back with the up arrow.
    machine.send(f"{UP}\r")
    machine.expect("@$?@\n")
    assert machine.finish().endswith("aXbc\n")
    # Home, End, ^A ^E ^K ^U ^W and Delete.
    machine.send(f"cho one two{HOME}e{END}{control('W')}three; echo @$?@\r")
    assert machine.finish().endswith("one three\n")
    machine.send(f"garbage{control('U')}echo kept{control('A')}{control('E')} x{control('A')}{DELETE_KEY}e{END}; echo @$?@\r")
    assert machine.finish().endswith("kept x\n")
    machine.send(f"echo cut here{LEFT * 5}{control('K')}; echo @$?@\r")
    assert machine.finish().endswith("cut\n")
    # An escape sequence the editor does not know leaves nothing behind in the line.
    machine.send(f"echo cl{PAGE_UP}ean{ESC}[1;5Cx; echo @$?@\r")
    assert machine.finish().endswith("cleanx\n")
    # ^C abandons a half-typed line; the shell carries on. At the prompt for more of a command, all of it.
    machine.send(f"echo abandoned{control('C')}")
    machine.expect("^C\n")
    assert machine.run("echo next") == "next\n"
    machine.send("for i in 1 2\r")
    machine.expect("> ")
    machine.send(f"do echo dropped{control('C')}")
    machine.expect("^C\n")
    assert machine.run("echo next") == "next\n"


def test_a_line_longer_than_the_editor_holds_is_refused(machine):
    # Lines well past POSIX's LINE_MAX of 2048 are taken whole.
    assert machine.run("echo " + "x" * 8000 + " | wc -c") == "8001\n"
    # Brought back from the history, it fills a fresh line's buffer whole.
    machine.send(f"{UP}\r")
    machine.expect("@$?@\n")
    assert machine.finish().endswith("8001\n")
    machine.send("echo " + "x" * 8200 + "\r")
    machine.expect("line too long: at most 8192 characters")
    assert machine.run("echo still here") == "still here\n"
    # Abandoned with ^C instead, it leaves nothing behind for the next line.
    machine.send("echo " + "x" * 8200 + control("C"))
    machine.expect("^C\n")
    assert machine.run("echo next") == "next\n"


def test_profiles_and_positional_arguments(lab):
    files = {
        "/etc/profile": "greeting=from-profile\n",
        "/scripts/args.sh": ("#!/bin/sh\necho \"$0 $# $1 $2\"\n", 0o755),
    }
    machine = lab.boot(lab.root_disk(files))
    assert machine.run("echo $greeting") == "from-profile\n"
    assert machine.run("/scripts/args.sh a 'b c'") == "/scripts/args.sh 2 a b c\n"
    assert machine.run("sh -c 'echo $0 $1' name one") == "name one\n"
