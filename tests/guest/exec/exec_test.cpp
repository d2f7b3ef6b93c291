/*
 * Executes programs and checks what the new image finds: registers, stack, auxiliary vector,
 * arguments, signals, descriptors and errors. Two kinds of program serve for this: the probe,
 * which prints what it was given, and the hand-built tiny_program, whose output is read back as a
 * report. output_of passes the text through a file in the working directory, which is read once
 * the child is done. A successful exec does not return, so code after one runs only on an error.
 * The last tests go through posix_spawn instead.
 */
#include "abi/exec.h"

#include "abi/elf.h"
#include "abi/reg.h"
#include "abi/spawn.h"
#include "check.h"

static constexpr char PROBE[] = "/tests/exec/probe";
static constexpr uint32_t PAGE = 4096;

using words = std::initializer_list<const char*>;

// Runs `body` in a child, and returns what that wrote.
template <typename Body>
static char* output_of(Body body)
{
    // The redirection is made before the body runs and outlives an exec, so it catches the text of
    // whatever program the body becomes, even after a chdir.
    CHECK_CHILD(spawn([&] {
        CHECK_OK(dup2(CHECK_OK(open("output", O_CREAT | O_TRUNC | O_WRONLY, 0666)), STDOUT));
        body();
    }));
    return read_file("output");
}

static char* run(const char* path, words argv, words envp = {nullptr})
{
    return output_of([&] { CHECK_OK(execve(path, argv.begin(), envp.begin())); });
}

static int try_exec(const char* path, words argv = {"program", nullptr})
{
    return execve(path, argv.begin(), nullptr);
}

static void copy_probe(const char* path, mode_t mode)
{
    size_t size;
    const char* bytes = read_file(PROBE, &size);
    write_file(path, bytes, size);
    CHECK_OK(chmod(path, mode));
}

// A program made by hand. It writes its registers as it finds them, followed by the start of its stack.
struct tiny_program {
    // The object is the file byte for byte, so offsetof gives file offsets. The three program
    // headers must stay adjacent, with text first, to form the table that phoff and phnum
    // describe.
    elf32_header header;
    elf32_program_header text, note, interp;
    elf32_note note_header = {sizeof(ELF_NOTE_ZORVIK_NAME), sizeof(uint32_t), ELF_NOTE_ZORVIK_VERSION};
    char note_name[8] = "Zorvik";
    uint32_t note_value = 1;
    elf32_note pax_header = {sizeof(ELF_NOTE_PAX_NAME), sizeof(uint32_t), ELF_NOTE_PAX};
    char pax_name[4] = "PaX";
    uint32_t pax_flags = 0;
    char interp_path[8] = "interp";
    uint32_t code[REG_COUNT + 8];

    struct report {
        uint32_t regs[REG_COUNT];
        uint32_t stack[64];

        // The vector follows the count, one argument and two nulls.
        uint32_t aux(aux_type type) const
        {
            for (auto* entry = reinterpret_cast<const aux_entry*>(stack + 4); entry->type != AT_NULL; entry++)
                if (entry->type == type)
                    return entry->value;
            check_failed(CHECK_SITE("aux"), "no entry %u", type);
        }
    };

    // A zeroed interp has type PT_NULL and is passed over until want_interpreter fills it, though
    // phnum counts it from the start.
    tiny_program(uint16_t type, uint32_t base) : header(), interp()
    {
        memcpy(header.magic, ELF_MAGIC, sizeof(ELF_MAGIC));
        header.class_code = ELFCLASS32;
        header.type = type;
        header.machine = EM_MIPS;
        header.entry = base + offsetof(tiny_program, code);
        header.phoff = offsetof(tiny_program, text);
        header.phentsize = sizeof(text);
        header.phnum = 3;
        // The whole file from offset 0 is mapped at base, headers included, so a field's address
        // is base plus its offset. For the code that is 0x10000 + 200 = 0x100c8.
        text = {PT_LOAD, 0, base, 0, sizeof(*this), sizeof(*this), PF_R | PF_X, PAGE};
        note = {PT_NOTE, offsetof(tiny_program, note_header), 0, 0, 24, 0, PF_R, 4};

        constexpr uint32_t SW = 0x2b, ADDIU = 0x09, SYSCALL = 0xc;
        constexpr int SAVED = REG_COUNT * sizeof(uint32_t);
        uint32_t* next = code;
        // The MIPS immediate format: opcode from bit 26, source from bit 21, target from bit 16,
        // value below. The cast to uint16_t keeps the sign of a negative value out of the upper
        // fields. Setting a0 to 1 gives 0x24040001.
        const auto emit = [&](uint32_t opcode, uint32_t target, uint32_t source, int16_t value) {
            *next++ = opcode << 26 | source << 21 | target << 16 | uint16_t(value);
        };
        // The stores come before the code changes any register, and leave the stack pointer alone
        // so that it too is recorded as found. Register 2 goes to sp - SAVED + 8.
        for (unsigned number = 0; number < REG_COUNT; number++)
            emit(SW, number, REG_SP, number * sizeof(uint32_t) - SAVED);
        emit(ADDIU, REG_A0, REG_ZERO, STDOUT);
        emit(ADDIU, REG_A1, REG_SP, -SAVED);
        emit(ADDIU, REG_A2, REG_ZERO, sizeof(report));
        emit(ADDIU, REG_V0, REG_ZERO, SYS_write);
        *next++ = SYSCALL;
        emit(ADDIU, REG_A0, REG_ZERO, 0);
        emit(ADDIU, REG_V0, REG_ZERO, SYS__exit);
        *next++ = SYSCALL;
    }

    // The PaX note follows the one that makes it ours, in the same segment.
    void want_pax_flags(uint32_t flags)
    {
        pax_flags = flags;
        // The segment grows from 24 to 44 bytes: the PaX note adds 12 of header, 4 of name and 4
        // of flags.
        note.filesz = offsetof(tiny_program, interp_path) - offsetof(tiny_program, note_header);
    }

    void want_interpreter()
    {
        interp = {PT_INTERP, offsetof(tiny_program, interp_path), 0, 0, sizeof("interp"), 0, PF_R, 1};
    }

    const char* save(const char* path) const
    {
        unlink(path);
        write_file(path, this, sizeof(*this), 0755);
        return path;
    }

    const report* start() const { return reinterpret_cast<report*>(run(save("tiny"), {"tiny", nullptr})); }
};

TEST(a_program_starts_with_its_registers_and_stack)
{
    constexpr uint32_t BASE = 0x10000;
    const tiny_program program(ET_EXEC, BASE);
    const auto* seen = program.start();
    const uint32_t sp = seen->regs[REG_SP];

    CHECK(sp % 8 == 0 && seen->regs[REG_A0] == sp && seen->regs[REG_A3] > sp);
    CHECK_EQ(seen->regs[REG_T9], program.header.entry);
    // The others must be zero, so that nothing of the old program or the kernel shows through. By
    // MIPS convention k0 and k1 are the kernel's own and may hold anything.
    for (unsigned number = 0; number < REG_COUNT; number++)
        if (number != REG_SP && number != REG_A0 && number != REG_A3 && number != REG_T9 &&
            number != REG_K0 && number != REG_K1)
            CHECK_EQ(seen->regs[number], 0);

    CHECK(seen->stack[0] == 1 && seen->stack[1] > sp && seen->stack[2] == 0 && seen->stack[3] == 0);
    CHECK_EQ(seen->aux(AT_PHDR), BASE + program.header.phoff);
    CHECK_EQ(seen->aux(AT_PHNUM), 3);
    CHECK_EQ(seen->aux(AT_PAGESZ), PAGE);
    CHECK_EQ(seen->aux(AT_BASE), 0);
    CHECK_EQ(seen->aux(AT_ENTRY), program.header.entry);
    CHECK_EQ(seen->aux(AT_STACKBASE), seen->regs[REG_A3] + sizeof(ps_strings));
}

TEST(a_program_can_ask_for_a_fixed_stack)
{
    constexpr uint32_t NO_ASLR = 0x20, PS_STRINGS = 0x7fff8000 - sizeof(ps_strings);
    tiny_program program(ET_EXEC, 0x10000);
    // The stack moves by one of 256 pages, so two starts alone meet now and then.
    const uint32_t first = program.start()->regs[REG_A3];
    bool moved = false;
    // If the 256 places are equally likely, three starts that all match the first come once in 256
    // * 256 * 256 runs, about 17 million.
    for (int run = 0; run < 3 && !moved; run++)
        moved = program.start()->regs[REG_A3] != first;
    CHECK(moved);

    program.want_pax_flags(NO_ASLR);
    for (int run = 0; run < 2; run++) {
        const auto* seen = program.start();
        CHECK_EQ(seen->regs[REG_A3], PS_STRINGS);
        CHECK_EQ(seen->aux(AT_STACKBASE), PS_STRINGS + sizeof(ps_strings));
    }
}

TEST(position_independent_code_and_interpreters_are_placed)
{
    constexpr uint32_t CODE = offsetof(tiny_program, code);
    tiny_program program(ET_DYN, 0);
    const auto* alone = program.start();
    // The code lies 200 bytes into the file, so an entry beyond the first page shows that the
    // program was moved from its base of 0.
    CHECK(alone->aux(AT_ENTRY) > PAGE && alone->aux(AT_ENTRY) == alone->regs[REG_T9]);

    // Saved before want_interpreter, so the interpreter does not ask for one itself. It gets
    // control first: the report is its own, with t9 at its entry, while AT_ENTRY still names the
    // program's.
    program.save("interp");
    program.want_interpreter();
    const auto* seen = program.start();
    CHECK(seen->aux(AT_BASE) != 0 && seen->aux(AT_ENTRY) != seen->regs[REG_T9]);
    CHECK_EQ(seen->regs[REG_T9], seen->aux(AT_BASE) + CODE);

    tiny_program(ET_EXEC, 0x10000).save("interp");
    CHECK_ERROR(try_exec("tiny"), ENOEXEC);
    CHECK_OK(chmod("interp", 0644));
    CHECK_ERROR(try_exec("tiny"), EACCES);
}

TEST(damaged_programs_are_refused)
{
    // Each row spoils a sound program in its own way. Some numbers aim at overflow: a name size of
    // 0xfffffffd rounded up to a multiple of 4 wraps to 0, and so does a file size of 0xfffffff0
    // rounded up to pages. The last row needs a working directory without a file named interp.
    static constexpr struct {
        int error;
        void (*damage)(tiny_program&);
    } cases[] = {
        {ENOEXEC, [](tiny_program& p) { p.note.type = 0; }},
        {ENOEXEC, [](tiny_program& p) { p.note_header.namesz = 0xfffffffd; }},
        {ENOEXEC, [](tiny_program& p) { p.header.machine = 3; }},
        {ENOEXEC, [](tiny_program& p) { p.header.phnum = 129; }},
        {ENOEXEC, [](tiny_program& p) { p.header.phoff = 0xffffff00; }},
        {ENOEXEC, [](tiny_program& p) { p.header.entry = 0x80000000; }},
        {ENOEXEC, [](tiny_program& p) { p.text.filesz = 0xfffffff0; }},
        {ENOEXEC, [](tiny_program& p) { p.text.type = 0; }},
        {ENOMEM, [](tiny_program& p) { p.text.memsz = 0x9000000; }},
        {ENOEXEC, [](tiny_program& p) { p.want_interpreter(), p.interp.filesz++; }},
        {ENOENT, [](tiny_program& p) { p.want_interpreter(); }},
    };
    for (const auto& row : cases) {
        check_context("row %d", &row - cases);
        tiny_program program(ET_EXEC, 0x10000);
        row.damage(program);
        CHECK_ERROR(try_exec(program.save("tiny")), row.error);
    }

    // This shows only once the old program is gone.
    tiny_program program(ET_EXEC, 0x10000);
    program.text.vaddr = 0x80000000;
    // By then execve has no caller left to return an error to, so the process is killed with
    // SIGABRT, and a child has to take it.
    CHECK_KILLED(spawn([&] { try_exec(program.save("tiny")); }), SIGABRT);
    CHECK_ERROR(try_exec("/tmp"), EACCES);
}

TEST(arguments_environment_and_path_arrive)
{
    CHECK_TEXT(run(PROBE, {"zero", "", "two words", nullptr}, {"A=1", "B=", nullptr}),
               "[zero][][two words]{A=1}{B=} /tests/exec/probe");
    const auto relative = [] {
        CHECK_OK(chdir("/"));
        try_exec("tests/exec/probe");
    };
    CHECK_TEXT(output_of(relative), "[program] /tests/exec/probe");
    const auto by_descriptor = [] {
        fexecve(CHECK_OK(open(PROBE, O_RDONLY)), words{"fd", nullptr}.begin(), nullptr);
    };
    CHECK_TEXT(output_of(by_descriptor), "[fd] /tests/exec/probe");

    // The way up from the working directory is not the program's path, and may pass a directory the user
    // cannot list: the program runs all the same, and is not told that directory's name.
    CHECK_OK(mkdir("closed", 0711));
    CHECK_OK(mkdir("closed/mine", 0755));
    copy_probe("closed/mine/probe", 0755);
    CHECK_OK(chown("closed/mine", 1000, 1000));
    const auto below_a_closed_directory = [] {
        become_user(1000);
        CHECK_OK(chdir("closed/mine"));
        CHECK_OK(try_exec("./probe"));
    };
    CHECK_TEXT(output_of(below_a_closed_directory), "[program]");

    CHECK_ERROR(execve(PROBE, nullptr, nullptr), EINVAL);
    CHECK_ERROR(try_exec(PROBE, {reinterpret_cast<char*>(0x80000000), nullptr}), EFAULT);

    static char filler[ARG_MAX];
    // The four strings with their nulls fill ARG_MAX exactly: 2 + 5 + 2 for the short ones and
    // ARG_MAX - 9 for the filler, whose last byte stays 0. The second letter of "pp" is then one
    // byte too many.
    memset(filler, 'x', ARG_MAX - sizeof("p") - sizeof("exit") - sizeof("0") - 1);
    CHECK_TEXT(run(PROBE, {"p", "exit", "0", filler, nullptr}), "");
    CHECK_ERROR(try_exec(PROBE, {"pp", "exit", "0", filler, nullptr}), E2BIG);
}

TEST(scripts_run_their_interpreter)
{
    write_text("script", "#! /tests/exec/probe\t-x -e\nrest\n", 0755);
    // The rest of the script's line is one argument, spaces and all. The script's name takes the
    // place of the caller's argv[0].
    CHECK_TEXT(run("script", {"ignored", "last", nullptr}),
               "[/tests/exec/probe][-x -e][script][last] /tests/exec/probe");
    // With an empty list there is no argv[0] to replace, and the kernel must not step over the
    // null to what lies behind it.
    CHECK_TEXT(run("./script", {nullptr, "beyond the end"}),
               "[/tests/exec/probe][-x -e][./script] /tests/exec/probe");

    static constexpr struct {
        const char* text;
        int error;
    } cases[] = {{"#!script\n", ENOEXEC},
                 {"#! \n", ENOEXEC},
                 {"#!/bin/echo", ENOEXEC},
                 {"#!/missing\n", ENOENT},
                 {"", ENOEXEC}};
    for (const auto& row : cases) {
        check_context("%s", row.text);
        write_text("bad", row.text, 0755);
        CHECK_ERROR(try_exec("bad"), row.error);
    }
}

TEST(a_set_id_program_gets_its_descriptors_and_leaves_no_core)
{
    copy_probe("privileged", S_ISUID | 0755);
    // Descriptor 1 is closed before the exec; the probe checks that /dev/null has been put there
    // and then aborts itself.
    const auto start = [](words argv) {
        return wait_status(spawn([&] {
            become_user(1000);
            CHECK_OK(close(STDOUT));
            try_exec("privileged", argv);
        }));
    };
    CHECK_EQ(start({"privileged", "set-id", nullptr}), SIGABRT);
    CHECK_ERROR(access("privileged.core", F_OK), ENOENT);
    CHECK_EQ(start({nullptr}), wait_exit_status(EINVAL, SIGABRT, false));

    write_text("script", "#!/tests/exec/probe settings\n");
    CHECK_OK(chmod("script", S_ISUID | 0755));
    CHECK(strstr(output_of([] { become_user(1000), try_exec("script"); }), "euid 1000"));
}

TEST(exec_resets_handlers_and_ends_other_threads)
{
    // The blocked SIGTERM and the ignored SIGUSR2 survive the exec, while the caught SIGUSR1 goes
    // back to its default, as its handler's code is gone. That gives mask 15 and handlers 0 1.
    const auto body = [] {
        const sigset_t blocked = sigset_t::of(SIGTERM);
        CHECK_OK(sigprocmask(SIG_BLOCK, &blocked, nullptr));
        CHECK_OK(signal(
            SIGUSR1, +[](int) {}));
        CHECK_OK(signal(SIGUSR2, SIG_IGN));
        start_thread([](void*) { sleep_ms(100000); });
        // They all race to execute; one must win.
        for (int i = 0; i < 3; i++)
            start_thread([](void*) { try_exec(PROBE, {"probe", "settings", nullptr}); });
        // The first thread makes no system calls here, so it must be stopped while running user
        // code. The empty asm keeps the compiler from dropping the loop.
        for (;;)
            asm volatile("");
    };
    CHECK_TEXT(output_of(body), "leader 0 mask 15 handlers 0 1 euid 0");
}

// A signal sent while the program was being replaced was reported delivered: the new program must get it. One
// it ignores, a caught SIGURG now back to its default, is dropped.
TEST(a_signal_pending_at_exec_reaches_the_new_program)
{
    const pid_t child = spawn([] {
        CHECK_OK(dup2(CHECK_OK(open("output", O_CREAT | O_TRUNC | O_WRONLY, 0666)), STDOUT));
        CHECK_OK(signal(
            SIGURG, +[](int) {}));
        const sigset_t blocked = sigset_t::of(SIGTERM, SIGURG);
        CHECK_OK(sigprocmask(SIG_BLOCK, &blocked, nullptr));
        CHECK_OK(kill(getpid(), SIGTERM));
        CHECK_OK(kill(getpid(), SIGURG));
        try_exec(PROBE, {"probe", "pending", nullptr});
    });
    CHECK_KILLED(child, SIGTERM);
    CHECK_TEXT(read_file("output"), "TERM 1 URG 0");
}

static spawn_action action(spawn_action_type type, int fd, const char* path = nullptr, int flags = 0)
{
    return {.type = type, .fd = fd, .path = path, .open_flags = flags, .mode = 0644};
}

TEST(spawn_applies_actions_and_attributes)
{
    CHECK_OK(mkdir("below", 0755));
    CHECK_OK(signal(SIGUSR1, SIG_IGN));
    CHECK_OK(signal(SIGUSR2, SIG_IGN));
    // The order counts: the chdir makes output land in below, and descriptor 9 is closed only
    // after it has been copied to standard output.
    spawn_action entries[] = {action(SPAWN_CHDIR, 0, "below"),
                              action(SPAWN_OPEN, 9, "output", O_CREAT | O_WRONLY), action(SPAWN_DUP2, 9),
                              action(SPAWN_CLOSE, 9)};
    entries[2].new_fd = STDOUT;
    const spawn_file_actions actions = {countof(entries), countof(entries), entries};
    spawn_attributes attributes{};
    attributes.flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    attributes.sigmask.add(SIGINT);
    // SIGUSR1 goes back to its default and SIGUSR2 stays ignored, hence handlers 0 1. SIGKILL,
    // whose action cannot be changed, must not make the spawn fail.
    attributes.sigdefault = sigset_t::of(SIGUSR1, SIGKILL);

    pid_t pid;
    CHECK_EQ(
        posix_spawn(&pid, PROBE, &actions, &attributes, words{"probe", "settings", nullptr}.begin(), nullptr),
        0);
    CHECK_CHILD(pid);
    CHECK_TEXT(read_file("below/output"), "leader 1 mask 2 handlers 0 1 euid 0");

    // A descriptor duplicated onto itself is passed on, close-on-exec or not.
    const int kept = CHECK_OK(open(".", O_RDONLY | O_CLOEXEC));
    spawn_action onto_itself = action(SPAWN_DUP2, kept);
    onto_itself.new_fd = kept;
    const spawn_file_actions keep = {1, 1, &onto_itself};
    char number[12];
    snprintf(number, sizeof(number), "%d", kept);
    CHECK_EQ(
        posix_spawn(&pid, PROBE, &keep, nullptr, words{"probe", "open", number, nullptr}.begin(), nullptr),
        0);
    CHECK_CHILD(pid);
    CHECK_EQ(fcntl(kept, F_GETFD, 0), FD_CLOEXEC);
    CHECK_OK(close(kept));
}

TEST(spawn_reports_errors)
{
    const int64_t processes = sysctl_get<int64_t>("kern.uidinfo.proccnt");
    const char* const argv[] = {"probe", "exit", "0", nullptr};
    spawn_action bad_close = action(SPAWN_CLOSE, 77);
    spawn_file_actions actions = {1, 1, &bad_close};
    spawn_attributes attributes{};
    // With this flag a failed action is the caller's error and leaves no child to wait for.
    // Without it the spawn succeeds and the child exits with 127.
    attributes.flags = POSIX_SPAWN_RETURNERROR;

    pid_t pid;
    CHECK_EQ(posix_spawn(&pid, PROBE, &actions, &attributes, argv, nullptr), EBADF);
    CHECK_ERROR(waitpid(WAIT_ANY, nullptr, 0), ECHILD);
    CHECK_EQ(posix_spawn(&pid, PROBE, &actions, nullptr, argv, nullptr), 0);
    CHECK_EQ(WEXITSTATUS(wait_status(pid)), 127);
    CHECK_EQ(posix_spawn(&pid, "/missing", nullptr, nullptr, argv, nullptr), ENOENT);
    actions.used = 1000;
    CHECK_EQ(posix_spawn(&pid, PROBE, &actions, nullptr, argv, nullptr), EINVAL);

    // Failed spawns must give back their place in the user's process count; the pause gives the
    // last ones time to finish.
    sleep_ms(50);
    CHECK_EQ(sysctl_get<int64_t>("kern.uidinfo.proccnt"), processes);
}
