// The process file system: each process's files read as what the process set and what other calls report.
#include "abi/dirent.h"
#include "abi/lwp.h"
#include "abi/mman.h"
#include "abi/mount.h"
#include "abi/procfs.h"
#include "abi/procinfo.h"
#include "abi/reg.h"
#include "abi/resource.h"
#include "abi/socket.h"
#include "abi/sysctl.h"
#include "check.h"

static void mount_processes(int32_t flags = 0)
{
    mkdir("p", 0755);
    procfs_args args = {PROCFS_ARGSVERSION, flags};
    CHECK_OK(mount(MOUNT_PROCFS, "p", 0, &args, sizeof args));
}

static bool has_name(const char* names, const char* name)
{
    const size_t length = strlen(name);
    for (const char* at = names; (at = strstr(at, name)); at += length)
        if ((at == names || at[-1] == ' ') && (at[length] == ' ' || at[length] == '\0'))
            return true;
    return false;
}

// The names of a directory, separated by spaces; every record is 32 bytes.
static void list_names(const char* path, char* names, size_t size)
{
    const int fd = CHECK_OK(open(path, O_RDONLY | O_DIRECTORY));
    char buffer[1024];
    names[0] = '\0';
    for (int length; (length = CHECK_OK(getdents(fd, buffer, sizeof buffer))) > 0;) {
        for (int at = 0; at < length;) {
            const auto* record = reinterpret_cast<const dirent*>(buffer + at);
            CHECK_EQ(record->d_reclen, 32);
            if (names[0])
                strlcat(names, " ", size);
            strlcat(names, record->d_name, size);
            at += record->d_reclen;
        }
    }
    CHECK_OK(close(fd));
}

// The whole file, read to its end: the files report no size.
static char* read_all(const char* path, size_t* size = nullptr)
{
    const int fd = CHECK_OK(open(path, O_RDONLY));
    size_t room = 1024, used = 0;
    char* text = static_cast<char*>(malloc(room + 1));
    for (ssize_t n; (n = CHECK_OK(read(fd, text + used, room - used))) > 0;) {
        used += n;
        if (used == room)
            text = static_cast<char*>(realloc(text, (room *= 2) + 1));
    }
    CHECK_OK(close(fd));
    text[used] = '\0';
    if (size)
        *size = used;
    return text;
}

static char* read_in(const char* file, size_t* size = nullptr)
{
    char path[64];
    snprintf(path, sizeof path, "p/%d/%s", getpid(), file);
    return read_all(path, size);
}

TEST(root_names_the_processes)
{
    mount_processes();
    char link[32] = {}, pid[16];
    snprintf(pid, sizeof pid, "%d", getpid());
    CHECK_EQ(readlink("p/curproc", link, sizeof link), strlen(pid));
    CHECK_TEXT(link, pid);
    memset(link, 0, sizeof link);
    CHECK_EQ(readlink("p/self", link, sizeof link), 7);
    CHECK_TEXT(link, "curproc");
    struct stat st;
    CHECK_OK(lstat("p/self", &st));
    CHECK_EQ(st.st_size, strlen(pid));
    CHECK_OK(stat("p/self/.", &st));
    CHECK(S_ISDIR(st.st_mode));
    CHECK_EQ(st.st_uid, geteuid());
    CHECK_OK(stat("p/0", &st));

    CHECK_ERROR(stat("p/12x", &st), ENOENT);
    CHECK_ERROR(stat("p/99999999999", &st), ENOENT);
    CHECK_ERROR(stat("p/loadavg", &st), ENOENT);
    CHECK_ERROR(stat("p/curproc/stat", &st), ENOENT);
    CHECK_ERROR(open("p/new", O_CREAT | O_WRONLY, 0644), EROFS);
    CHECK_ERROR(unlink("p/curproc/status"), EROFS);

    static char names[8192];
    list_names("p", names, sizeof names);
    CHECK(strncmp(names, ". .. curproc self ", 18) == 0);
    CHECK(has_name(names, pid));
    CHECK(has_name(names, "1"));
    CHECK(!has_name(names, "loadavg"));
    list_names("p/curproc", names, sizeof names);
    CHECK_TEXT(names,
               ". .. fd cwd emul root auxv cmdline environ exe file fpregs limit map maps mem note notepg "
               "regs status");

    const int fd = CHECK_OK(open("p", O_RDONLY | O_DIRECTORY));
    char buffer[64];
    CHECK_ERROR(getdents(fd, buffer, 31), EINVAL);
    CHECK_OK(close(fd));
    CHECK_OK(unmount("p", 0));
}

// Processes that go while the root is read move no other entry: each one alive throughout is listed once, in
// the order of the ids, and the system-wide files follow the processes.
TEST(a_root_listing_keeps_its_place_while_processes_exit)
{
    mount_processes(PROCFS_ARGS_LINUX);
    int gate[2];
    CHECK_OK(pipe(gate));
    static constexpr int CHILDREN = 40, GOING = 10;
    pid_t children[CHILDREN];
    bool listed[CHILDREN] = {}, gone[CHILDREN] = {};
    for (pid_t& child : children)
        child = spawn([gate] {
            close(gate[1]);
            char byte;
            (void)read(gate[0], &byte, 1);
        });

    // Three records a call; after each call from the second on, a child already listed goes.
    const int fd = CHECK_OK(open("p", O_RDONLY | O_DIRECTORY));
    static char names[8192];
    names[0] = '\0';
    char buffer[3 * 32];
    int calls = 0, going = 0, twice = 0, out_of_order = 0;
    pid_t last = -1;
    for (int length; (length = CHECK_OK(getdents(fd, buffer, sizeof buffer))) > 0;) {
        for (int at = 0; at < length; at += 32) {
            const char* name = reinterpret_cast<const dirent*>(buffer + at)->d_name;
            if (names[0])
                strlcat(names, " ", sizeof names);
            strlcat(names, name, sizeof names);
            if (name[0] < '0' || name[0] > '9')
                continue;
            const pid_t pid = pid_t(strtoul(name, nullptr, 10));
            out_of_order += pid <= last;
            last = pid;
            for (int i = 0; i < CHILDREN; i++)
                if (children[i] == pid) {
                    twice += listed[i];
                    listed[i] = true;
                }
        }
        if (++calls < 2 || going == GOING)
            continue;
        for (int i = 0; i < CHILDREN; i++)
            if (listed[i] && !gone[i]) {
                CHECK_OK(kill(children[i], SIGKILL));
                CHECK_KILLED(children[i], SIGKILL);
                gone[i] = true;
                going++;
                break;
            }
    }
    CHECK_OK(close(fd));
    int missing = 0;
    for (int i = 0; i < CHILDREN; i++)
        missing += !gone[i] && !listed[i];
    CHECK_EQ(going, GOING);
    CHECK_EQ(missing, 0);
    CHECK_EQ(twice, 0);
    CHECK_EQ(out_of_order, 0);
    CHECK(strncmp(names, ". .. curproc self 0 1 ", 22) == 0);
    static constexpr char FILES[] = " meminfo cpuinfo uptime mounts devices stat loadavg version";
    const size_t length = strlen(names);
    CHECK(length > strlen(FILES));
    CHECK_TEXT(names + length - strlen(FILES), FILES);

    CHECK_OK(close(gate[1]));
    for (int i = 0; i < CHILDREN; i++)
        if (!gone[i])
            CHECK_CHILD(children[i]);
    CHECK_OK(close(gate[0]));
    CHECK_OK(unmount("p", 0));
}

TEST(contents_follow_what_the_process_set)
{
    mount_processes();

    // "cmdline" holds the arguments, each ended by a NUL; "environ" the environment likewise.
    size_t size;
    char* arguments = read_in("cmdline", &size);
    CHECK(size > strlen("/tests/vfs/procfs_test"));
    CHECK_TEXT(arguments, "/tests/vfs/procfs_test");
    CHECK_EQ(arguments[size - 1], '\0');
    free(arguments);
    char* environment = read_in("environ", &size);
    size_t expected = 0;
    for (char** e = environ; *e; e++) {
        CHECK_TEXT(environment + expected, *e);
        expected += strlen(*e) + 1;
    }
    CHECK_EQ(size, expected);
    free(environment);

    // A mapping the program made, with its protections.
    void* area = mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0);
    CHECK(area != reinterpret_cast<void*>(-1));
    char* map = read_in("map");
    char line[64];
    snprintf(line, sizeof line, "0x%x 0x%x rw- rw- COW ", unsigned(uintptr_t(area)),
             unsigned(uintptr_t(area) + 3 * 4096));
    CHECK(strstr(map, line) != nullptr);
    free(map);

    // Limits in their two forms.
    const rlimit files = {100, 200};
    CHECK_OK(setrlimit(RLIMIT_NOFILE, &files));
    const rlimit core = {RLIM_INFINITY, RLIM_INFINITY};
    CHECK_OK(setrlimit(RLIMIT_CORE, &core));
    char* limits = read_in("limit");
    CHECK(strstr(limits, "        files-number                  100                  200\n") != nullptr);
    CHECK(strstr(limits, "      core-dump-size   0x7fffffffffffffff   0x7fffffffffffffff\n") != nullptr);
    free(limits);

    // "status" is one line: name, ids, terminal, flags, times, wait channel and credentials.
    char* status = read_in("status");
    char start[96];
    snprintf(start, sizeof start, "procfs_test %d %d %d %d ", getpid(), getppid(), getpgrp(), getsid(0));
    CHECK(strncmp(status, start, strlen(start)) == 0);
    char ids[32];
    snprintf(ids, sizeof ids, " %d %d", geteuid(), getegid());
    CHECK(strstr(status, ids) != nullptr);
    CHECK_EQ(status[strlen(status) - 1], '\n');
    free(status);

    char* emulation = read_in("emul");
    CHECK_TEXT(emulation, "zorvik");
    free(emulation);

    // A descriptor's node resolves to the file itself.
    write_text("data", "0123456789");
    const int fd = CHECK_OK(open("data", O_RDONLY));
    char path[64];
    snprintf(path, sizeof path, "p/curproc/fd/%d", fd);
    struct stat direct, through;
    CHECK_OK(fstat(fd, &direct));
    CHECK_OK(stat(path, &through));
    CHECK_EQ(through.st_ino, direct.st_ino);
    CHECK_EQ(through.st_dev, direct.st_dev);
    static char names[2048];
    list_names("p/curproc/fd", names, sizeof names);
    char number[8];
    snprintf(number, sizeof number, "%d", fd);
    CHECK(strncmp(names, ". .. 0 1 2", 10) == 0);
    CHECK(has_name(names, number));
    // The listing reaches the last descriptor that the limit allows, read one record at a time.
    rlimit limit;
    CHECK_OK(getrlimit(RLIMIT_NOFILE, &limit));
    const int last = int(limit.rlim_cur) - 1;
    CHECK_EQ(dup2(fd, last - 2), last - 2);
    CHECK_EQ(dup2(fd, last), last);
    snprintf(number, sizeof number, "%d", last);
    const int listing = CHECK_OK(open("p/curproc/fd", O_RDONLY | O_DIRECTORY));
    bool seen = false;
    char record[32];
    while (CHECK_OK(getdents(listing, record, sizeof record)) > 0)
        seen |= strcmp(reinterpret_cast<const dirent*>(record)->d_name, number) == 0;
    CHECK(seen);
    CHECK_OK(close(listing));
    CHECK_OK(close(last - 2));
    CHECK_OK(close(last));
    CHECK_OK(close(fd));
    CHECK_ERROR(stat(path, &through), ENOENT);

    // Notes are taken but never delivered.
    const int note = CHECK_OK(open("p/curproc/note", O_WRONLY));
    char text[65] = {};
    CHECK_ERROR(pwrite(note, text, 64, 0), EOPNOTSUPP);
    CHECK_ERROR(pwrite(note, text, 65, 0), EMSGSIZE);
    CHECK_ERROR(read(note, text, 1), EBADF);
    CHECK_OK(close(note));
    CHECK_OK(unmount("p", 0));
}

// A descriptor's node is of the kind of the file open there now, whatever was there before.
TEST(a_descriptor_node_follows_its_file)
{
    mount_processes();
    CHECK_OK(mkdir("directory", 0755));
    int pipe_ends[2], sockets[2];
    CHECK_OK(pipe(pipe_ends));
    CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, sockets));
    const int directory = CHECK_OK(open("directory", O_RDONLY));
    static const struct {
        const char* what;
        int index;
        mode_t type;
    } files[] = {
        {"pipe", 0, S_IFIFO}, {"socket", 1, S_IFSOCK}, {"directory", 2, S_IFLNK}, {"pipe", 0, S_IFIFO}};
    const int fds[] = {pipe_ends[0], sockets[0], directory};
    for (const auto& file : files) {
        check_context("%s", file.what);
        CHECK_EQ(dup2(fds[file.index], 20), 20);
        struct stat st;
        CHECK_OK(lstat("p/curproc/fd/20", &st));
        CHECK_EQ(st.st_mode & S_IFMT, file.type);
    }
    for (const int fd : {20, pipe_ends[0], pipe_ends[1], sockets[0], sockets[1], directory})
        CHECK_OK(close(fd));
    CHECK_OK(unmount("p", 0));
}

// The memory and registers of a process are its owner's alone, and not even its owner's once it has changed
// identity; its memory reads at its own addresses.
TEST(memory_and_registers_follow_the_owner)
{
    mount_processes();
    static volatile uint32_t marker = 0x5a17c0de;
    char path[64];
    snprintf(path, sizeof path, "p/%d/mem", getpid());
    const int mem = CHECK_OK(open(path, O_RDONLY));
    uint32_t copy = 0;
    CHECK_EQ(pread(mem, &copy, sizeof copy, off_t(uintptr_t(&marker))), 4);
    CHECK_EQ(copy, 0x5a17c0de);
    CHECK_OK(close(mem));
    snprintf(path, sizeof path, "p/%d/regs", getpid());
    const int regs = CHECK_OK(open(path, O_RDONLY));
    char registers[152];
    CHECK_EQ(read(regs, registers, sizeof registers), 152);
    CHECK_OK(close(regs));

    CHECK_CHILD(spawn([] {
        become_user(1000); // which marks it set-id
        struct stat st;
        CHECK_OK(stat("p/curproc/mem", &st));
        CHECK_EQ(st.st_uid, 1000);
        CHECK_EQ(st.st_mode & 07777, 0);
        CHECK_ERROR(open("p/curproc/mem", O_RDONLY), EACCES);
        CHECK_OK(stat("p/curproc/status", &st));
        CHECK_EQ(st.st_mode & 07777, 0444);

        // Another user's process.
        char other[64];
        snprintf(other, sizeof other, "p/%d/mem", getppid());
        CHECK_ERROR(open(other, O_RDONLY), EACCES);
        snprintf(other, sizeof other, "p/%d/regs", getppid());
        CHECK_ERROR(open(other, O_RDONLY), EACCES);
        snprintf(other, sizeof other, "p/%d/status", getppid());
        CHECK_OK(close(CHECK_OK(open(other, O_RDONLY))));
    }));

    // Exclusive and writing opens of "mem" exclude each other.
    snprintf(path, sizeof path, "p/%d/mem", getpid());
    const int exclusive = CHECK_OK(open(path, O_RDWR | O_EXCL));
    CHECK_ERROR(open(path, O_RDWR), EBUSY);
    CHECK_OK(close(exclusive));
    const int writer = CHECK_OK(open(path, O_RDWR)), second = CHECK_OK(open(path, O_WRONLY));
    CHECK_ERROR(open(path, O_RDWR | O_EXCL), EBUSY);
    CHECK_OK(close(writer));
    CHECK_ERROR(open(path, O_RDWR | O_EXCL), EBUSY);
    CHECK_OK(close(second));
    // Once the writers have gone, exclusive use may be had again.
    CHECK_OK(close(CHECK_OK(open(path, O_RDWR | O_EXCL))));
    CHECK_OK(unmount("p", 0));
}

// A read-only mount opens nothing for writing, but still reads.
TEST(a_read_only_mount_takes_no_writes)
{
    mkdir("p", 0755);
    procfs_args args = {PROCFS_ARGSVERSION, 0};
    CHECK_OK(mount(MOUNT_PROCFS, "p", MNT_RDONLY, &args, sizeof args));
    for (const char* file : {"p/curproc/mem", "p/curproc/regs", "p/curproc/note"}) {
        check_context("%s", file);
        CHECK_ERROR(open(file, O_WRONLY), EROFS);
    }
    CHECK_OK(close(CHECK_OK(open("p/curproc/mem", O_RDONLY))));
    CHECK_OK(unmount("p", 0));
}

// Writes through the memory file stay out of a restartable sequence, as a tracer's do: a breakpoint inside
// would start the sequence again for ever.
TEST(memory_writes_stay_out_of_restartable_sequences)
{
    mount_processes();
    constexpr size_t SEQUENCE = 16;
    static char area[32];
    char* const sequence = area + 8;
    int ready[2];
    CHECK_OK(pipe(ready));
    const pid_t child = spawn([&] {
        CHECK_OK(rasctl(sequence, SEQUENCE, RAS_INSTALL));
        CHECK_EQ(write(ready[1], "r", 1), 1);
        for (;;)
            sleep_ms(1000);
    });
    char byte;
    CHECK_EQ(read(ready[0], &byte, 1), 1);
    char path[64];
    snprintf(path, sizeof path, "p/%d/mem", child);
    const int mem = CHECK_OK(open(path, O_RDWR));
    static const struct {
        int from, length; // from the sequence's start
        bool refused;
    } writes[] = {
        {4, 4, true}, {1, 1, true},    {0, 4, false}, // its first instruction is not inside
        {0, 5, true}, {-8, 12, false}, {-8, 13, true}, {-8, 24, true}, {15, 1, true}, {16, 8, false},
    };
    const char zeros[24] = {};
    for (const auto& w : writes) {
        check_context("%d bytes at %d", w.length, w.from);
        const off_t at = off_t(uintptr_t(sequence + w.from));
        if (w.refused)
            CHECK_ERROR(pwrite(mem, zeros, w.length, at), EACCES);
        else
            CHECK_EQ(pwrite(mem, zeros, w.length, at), w.length);
    }
    CHECK_OK(close(mem));
    CHECK_OK(kill(child, SIGKILL));
    CHECK_KILLED(child, SIGKILL);
    CHECK_OK(close(ready[0]));
    CHECK_OK(close(ready[1]));
    CHECK_OK(unmount("p", 0));
}

// The register files read and write like any file: in pieces at any offset, with an end.
TEST(register_files_are_read_and_written_in_pieces)
{
    mount_processes();
    const pid_t child = spawn([] { kill(getpid(), SIGSTOP); });
    int status;
    CHECK_EQ(waitpid(child, &status, WUNTRACED), child);
    CHECK_EQ(status, wait_stop_status(SIGSTOP));
    char path[64];
    snprintf(path, sizeof path, "p/%d/regs", child);
    const int fd = CHECK_OK(open(path, O_RDWR));
    reg whole;
    char buffer[512];
    CHECK_EQ(read(fd, buffer, sizeof buffer), sizeof whole);
    memcpy(&whole, buffer, sizeof whole);
    CHECK_EQ(read(fd, buffer, sizeof buffer), 0);
    const off_t at = offsetof(reg, regs[REG_S0]);
    CHECK_EQ(pread(fd, buffer, sizeof buffer, at), sizeof whole - at);
    CHECK(memcmp(buffer, &whole.regs[REG_S0], sizeof whole - at) == 0);

    const uint32_t changed = whole.regs[REG_S0] ^ 0x5a5a5a5a;
    CHECK_EQ(pwrite(fd, &changed, sizeof changed, at), sizeof changed);
    reg after;
    CHECK_EQ(pread(fd, &after, sizeof after, 0), sizeof after);
    CHECK(after.regs[REG_S0] == changed && after.pc == whole.pc && after.regs[REG_S1] == whole.regs[REG_S1]);

    snprintf(path, sizeof path, "p/%d/fpregs", child);
    const int fp = CHECK_OK(open(path, O_RDONLY));
    CHECK_EQ(read(fp, buffer, sizeof buffer), sizeof(fpreg));
    CHECK_OK(close(fp));
    CHECK_OK(close(fd));
    CHECK_OK(kill(child, SIGKILL));
    CHECK_KILLED(child, SIGKILL);
    CHECK_OK(unmount("p", 0));
}

static constexpr int HELD = 20;

// A child that holds the pipe end that take() gives it at descriptor HELD, until it is killed. It holds it
// by the time this returns.
template <typename Take>
static pid_t spawn_holder(Take take)
{
    int ready[2];
    CHECK_OK(pipe(ready));
    const pid_t holder = spawn([&] {
        CHECK_EQ(dup2(take(), HELD), HELD);
        CHECK_EQ(write(ready[1], "r", 1), 1);
        for (;;)
            sleep_ms(1000);
    });
    char byte;
    CHECK_EQ(read(ready[0], &byte, 1), 1);
    for (const int fd : ready)
        CHECK_OK(close(fd));
    return holder;
}

// A child that reads through the holder's node for that descriptor and must get `expected` bytes.
static pid_t spawn_held_reader(pid_t holder, ssize_t expected)
{
    return spawn([=] {
        char path[64];
        snprintf(path, sizeof path, "p/%d/fd/%d", holder, HELD);
        const int fd = CHECK_OK(open(path, O_RDONLY));
        char buffer[8];
        CHECK_EQ(read(fd, buffer, sizeof buffer), expected);
    });
}

// A read through a descriptor's node may wait as long as the pipe stays empty; meanwhile the process that
// holds the pipe may still be killed, and its exit ends the read.
TEST(a_waiting_descriptor_read_lets_its_process_exit)
{
    mount_processes();
    const pid_t holder = spawn_holder([] {
        int empty[2];
        CHECK_OK(pipe(empty));
        return empty[0];
    });
    const pid_t reader = spawn_held_reader(holder, 0); // the pipe's writer has gone
    sleep_ms(500);
    CHECK_OK(kill(holder, SIGKILL));
    int status = 0;
    pid_t gone = 0;
    for (int waited = 0; waited < 3000 && gone == 0; waited += 100) {
        sleep_ms(100);
        gone = CHECK_OK(waitpid(holder, &status, WNOHANG));
    }
    if (gone == 0) {
        CHECK_OK(kill(reader, SIGKILL));
        CHECK_KILLED(reader, SIGKILL);
        CHECK_KILLED(holder, SIGKILL);
    }
    CHECK_EQ(gone, holder);
    CHECK_EQ(WTERMSIG(status), SIGKILL);
    CHECK_CHILD(reader);
    CHECK_OK(unmount("p", 0));
}

// A descriptor open on a process's memory stops working when the process runs a set-id program.
static pid_t exec_with_memory_open(const char* program, const char* test)
{
    return spawn([program, test] {
        const int mem = CHECK_OK(open("p/curproc/mem", O_RDONLY));
        CHECK_EQ(dup2(mem, 9), 9);
        const char* argv[] = {program, test, nullptr};
        CHECK_OK(execve(program, argv, nullptr));
    });
}

static void copy_exec_program(const char* name, bool set_id)
{
    size_t size;
    char* image = read_file("/tests/vfs/procfs_exec", &size);
    write_file(name, image, size, 0755);
    free(image);
    if (set_id) {
        CHECK_OK(chown(name, 1000, 1000));
        CHECK_OK(chmod(name, 04755));
    }
}

TEST(set_id_exec_revokes_open_nodes)
{
    mount_processes();
    copy_exec_program("plain", false);
    copy_exec_program("setid", true);
    CHECK_CHILD(exec_with_memory_open("./plain", "memory_still_reads"));
    CHECK_CHILD(exec_with_memory_open("./setid", "memory_is_revoked"));
    CHECK_OK(unmount("p", 0));
}

namespace {

// A read on another process's descriptor node, which keeps the file system from being suspended until the
// pipe behind the descriptor has a byte: fed(), and the reader is done.
struct blocked_read {
    int feed[2];
    pid_t holder, reader;

    blocked_read()
    {
        CHECK_OK(pipe(feed));
        holder = spawn_holder([&] { return feed[0]; });
        reader = spawn_held_reader(holder, 1);
        sleep_ms(300);
    }

    void fed()
    {
        CHECK_EQ(write(feed[1], "x", 1), 1);
        CHECK_CHILD(reader);
    }

    ~blocked_read()
    {
        CHECK_OK(kill(holder, SIGKILL));
        CHECK_KILLED(holder, SIGKILL);
        for (const int fd : feed)
            CHECK_OK(close(fd));
    }
};

} // namespace

// A node still in use is taken away with the file system suspended, which waits for a read on another node
// to leave. A signal sent meanwhile ends each wait at once, and the exec must not spin on it and stop the
// rest of the system.
TEST(a_revocation_waits_for_a_reader_without_spinning)
{
    mount_processes();
    copy_exec_program("setid", true);
    {
        blocked_read blocked;
        const pid_t exec = exec_with_memory_open("./setid", "memory_is_revoked");
        sleep_ms(300);
        CHECK_OK(kill(exec, SIGTERM));
        sleep_ms(300);
        int status;
        CHECK_EQ(waitpid(exec, &status, WNOHANG), 0); // still waiting for the reader
        blocked.fed();
        CHECK_KILLED(exec, SIGTERM);
    }
    CHECK_OK(unmount("p", 0));
}

// A forced unmount that finishes while a set-id exec waits to take the nodes away leaves the exec a mount
// with nothing on it, and a hook that is no longer listed.
TEST(a_forced_unmount_may_overtake_a_revocation)
{
    mount_processes();
    copy_exec_program("setid", true);
    blocked_read blocked;
    int go[2];
    CHECK_OK(pipe(go));
    const pid_t exec = spawn([go] {
        const int mem = CHECK_OK(open("p/curproc/mem", O_RDONLY));
        CHECK_EQ(dup2(mem, 9), 9);
        char signal;
        CHECK_EQ(read(go[0], &signal, 1), 1);
        const char* argv[] = {"./setid", "memory_is_revoked", nullptr};
        CHECK_OK(execve("./setid", argv, nullptr));
    });
    sleep_ms(200);
    const pid_t unmounter = spawn([] { CHECK_OK(unmount("p", MNT_FORCE)); });
    sleep_ms(100);
    CHECK_EQ(write(go[1], "g", 1), 1); // the exec's revocation now waits behind the unmount
    sleep_ms(300);
    blocked.fed();
    CHECK_CHILD(unmounter);
    CHECK_CHILD(exec);
    for (int side : {0, 1})
        CHECK_OK(close(go[side]));
}

TEST(linux_files_need_the_option)
{
    mount_processes(PROCFS_ARGS_LINUX);
    char* load = read_all("p/loadavg");
    const size_t length = strlen(load);
    CHECK(length > 7 && strcmp(load + length - 7, " 30000\n") == 0);
    free(load);
    size_t size = 1;
    free(read_all("p/cpuinfo", &size));
    CHECK_EQ(size, 0);

    // "stat" of a process: pid, name, state, parent, group and session.
    char* stat_line = read_in("stat");
    char start[96];
    snprintf(start, sizeof start, "%d (procfs_test) R %d %d %d ", getpid(), getppid(), getpgrp(), getsid(0));
    CHECK(strncmp(stat_line, start, strlen(start)) == 0);
    free(stat_line);

    // Of a sleeping child, field by field as kern.proc2 reports it.
    int gate[2];
    CHECK_OK(pipe(gate));
    const pid_t child = spawn([gate] {
        close(gate[1]);
        char byte;
        (void)read(gate[0], &byte, 1);
    });
    sleep_ms(200);
    proc2_info info{};
    const int name[] = {CTL_KERN, KERN_PROC2, KERN_PROC_PID, child, int(sizeof info), 1};
    size_t info_size = sizeof info;
    CHECK_OK(sysctl(name, countof(name), &info, &info_size, nullptr, 0));
    char path[64];
    snprintf(path, sizeof path, "p/%d/stat", child);
    char* line = read_all(path);
    long long fields[40] = {};
    char* at = strchr(line, ')');
    CHECK(at && at[1] == ' ');
    const char state = at[2];
    at += 3;
    for (int i = 4; i <= 39; i++) {
        if (i == 35) { // the wait channel, a word that may not fit a signed number
            at = strchr(at + 1, ' ');
            continue;
        }
        fields[i] = strtoll(at, &at, 10);
    }
    CHECK_TEXT(at, "\n");
    CHECK_EQ(state, 'S');
    CHECK_EQ(strtoll(line, nullptr, 10), child);
    CHECK_EQ(fields[4], info.ppid);
    CHECK_EQ(fields[5], info.pgid);
    CHECK_EQ(fields[6], info.sid);
    CHECK_EQ(fields[8], info.terminal_pgid);
    CHECK_EQ(fields[9], info.flags);
    CHECK_EQ(fields[18], info.priority);
    CHECK_EQ(fields[19], int(info.nice) - 20);
    CHECK_EQ(fields[20], info.lwp_count);
    CHECK_EQ(fields[22], int64_t(info.start_time.seconds) * 100 + info.start_time.microseconds / 10000);
    CHECK_EQ(fields[28], 0x7fff7000);
    CHECK_EQ(fields[38], info.exit_signal);
    free(line);
    CHECK_OK(close(gate[1]));
    CHECK_CHILD(child);
    CHECK_OK(close(gate[0]));

    static char names[8192];
    list_names("p", names, sizeof names);
    CHECK(has_name(names, "meminfo") && has_name(names, "version") && has_name(names, "uptime"));
    list_names("p/curproc", names, sizeof names);
    CHECK(has_name(names, "task") && has_name(names, "statm"));
    CHECK_OK(unmount("p", 0));
}
