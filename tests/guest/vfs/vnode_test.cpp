// Open files: their events, their pages, and revoking them.
#include "abi/event.h"
#include "abi/mman.h"
#include "abi/resource.h"
#include "abi/sysctl.h"
#include "files.h"

// Tests what open files do when something else happens to them: a revoke, a change that a kqueue
// watches, a truncation under a mapping, or a limit on size. Several tests use a child process to
// sleep in a read or to be killed by a signal while the parent keeps the descriptors and looks at
// them afterwards. The last test changes kernel settings that outlive it, so it saves the values
// first and puts them back.
TEST(revoked_descriptors)
{
    make_tree({"file"});
    const int master = CHECK_OK(open("/dev/ptyp3", O_RDWR));
    const int terminal = CHECK_OK(open("/dev/ttyp3", O_RDWR)), file = CHECK_OK(open("file", O_RDWR));
    CHECK_OK(write(file, "FI", 2));
    char byte;
    const pid_t sleeper = spawn([&] { CHECK(read(terminal, &byte, 1) <= 0); });
    // Gives the child time to fall asleep in its read, so that the revoke has a sleeper to wake.
    sleep_ms(50);

    as_user(100, [] { CHECK_ERROR(revoke("file"), EPERM); });
    CHECK_OK(revoke("/dev/ttyp3"));
    CHECK_OK(revoke("file"));
    CHECK_CHILD(sleeper);
    // A revoked terminal reads as ended, while a revoked regular file gives EIO. Both descriptors
    // stay open and must still be closed.
    CHECK_EQ(read(terminal, &byte, 1), 0);
    CHECK_ERROR(read(file, &byte, 1), EIO);
    CHECK_ERROR(write(file, &byte, 1), EIO);
    for (int fd : {terminal, file, master})
        CHECK_OK(close(fd));
    // make_tree left the text file in it; the two bytes written before the revoke replaced its
    // start, and the refused write added nothing.
    CHECK_TEXT(read_file("file"), "FIle");
}

// The revoke lets a stopped reader out of the terminal rather than wait for it, and the file system that
// holds the terminal's node goes on taking writes meanwhile, such as the one of the process that continues
// the reader. Continued, the reader finds the end of the file.
TEST(revoking_a_terminal_with_a_stopped_reader)
{
    const int master = CHECK_OK(open("/dev/ptyp5", O_RDWR)), terminal = CHECK_OK(open("/dev/ttyp5", O_RDWR));
    const int sink = CHECK_OK(open("/dev/null", O_WRONLY));
    const pid_t reader = spawn([=] {
        char byte;
        CHECK(read(terminal, &byte, 1) <= 0);
    });
    sleep_ms(200);
    CHECK_OK(kill(reader, SIGSTOP));
    int status;
    // kill only sends the signal. Waiting with WUNTRACED makes sure that the reader has really
    // stopped before the revoke begins.
    CHECK_EQ(waitpid(reader, &status, WUNTRACED), reader);
    CHECK(WIFSTOPPED(status));
    const pid_t continuer = spawn([=] {
        // The delay lets the revoke start first. If the revoke waited for the reader and held up
        // this write, SIGCONT would never be sent and neither would finish.
        sleep_ms(500);
        CHECK_EQ(write(sink, "x", 1), 1);
        CHECK_OK(kill(reader, SIGCONT));
    });

    CHECK_OK(revoke("/dev/ttyp5"));
    CHECK_CHILD(continuer);
    CHECK_CHILD(reader);
    char byte;
    CHECK_EQ(read(terminal, &byte, 1), 0);
    for (int fd : {terminal, sink, master})
        CHECK_OK(close(fd));
}

TEST(events)
{
    make_tree({"file"});
    const int queue = CHECK_OK(kqueue()), fd = CHECK_OK(open("file", O_RDWR));
    struct kevent event = {};
    event.ident = fd;
    event.filter = EVFILT_VNODE;
    // EV_CLEAR resets the event once it is fetched, so each check below sees just the flags of its
    // own call.
    event.flags = EV_ADD | EV_CLEAR;
    event.fflags = NOTE_WRITE | NOTE_EXTEND | NOTE_ATTRIB | NOTE_LINK | NOTE_RENAME | NOTE_DELETE;
    CHECK_OK(kevent(queue, &event, 1, nullptr, 0, nullptr));
    // The call is an argument and so has run before the queue is looked at. The zero timeout makes
    // a call without an event give 0 instead of a wait.
    const auto after = [&](int64_t result) {
        CHECK_OK(result);
        const timespec now = {};
        return CHECK_OK(kevent(queue, nullptr, 0, &event, 1, &now)) ? event.fflags : 0;
    };

    CHECK_EQ(after(write(fd, "", 0)), 0);
    CHECK_EQ(after(write(fd, "F", 1)), NOTE_WRITE);
    // The file is 4 bytes long, so writing at 4 makes it longer, unlike the single byte written
    // over its start.
    CHECK_EQ(after(pwrite(fd, "more", 4, 4)), NOTE_WRITE | NOTE_EXTEND);
    CHECK_EQ(after(chmod("file", 0600)), NOTE_ATTRIB);
    CHECK_EQ(after(link("file", "second")), NOTE_LINK);
    CHECK_EQ(after(rename("file", "moved")), NOTE_RENAME);
    // The event tells of a removed name: the file itself lives on as second.
    CHECK_EQ(after(unlink("moved")), NOTE_DELETE);
}

// The file is compared with a copy in memory, while it is written back and thrown out at random.
TEST(writes_mappings_and_truncation_agree)
{
    constexpr size_t most = 200'000;
    static char model[most], actual[most];
    const int fd = CHECK_OK(open("file", O_CREAT | O_RDWR, 0644));
    const int direct = CHECK_OK(open("file", O_RDWR | O_DIRECT));
    auto* mapped =
        static_cast<char*>(CHECK_OK(mmap(nullptr, most, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)));
    test_random random(1);
    size_t size = 0;

    for (int step = 0; step < 200; step++) {
        check_context("step %d", step);
        const int kind = random.below(6);
        // Direct writes are kept to whole blocks of 8192: a start of 20,000 becomes 16,384, and a
        // length of 5,000 becomes 0.
        const size_t unit = kind == 1 ? 8192 : 1;
        const size_t start = rounddown(random.below(most), unit);
        const size_t length = rounddown(min(random.below(20'000), most - start), unit);
        if (kind <= 1) {
            fill_pattern(model + start, length, step);
            CHECK_EQ(pwrite(kind ? direct : fd, model + start, length, start), length);
            // A write of no bytes does not make the file longer, wherever it starts.
            size = length ? max(size, start + length) : size;
        } else if (kind == 2 && start + length <= size) {
            // Stores through the mapping cannot make the file longer, so a range that passes its
            // end is not written, and the step compares instead.
            fill_pattern(model + start, length, step);
            memcpy(mapped + start, model + start, length);
        } else if (kind == 3) {
            CHECK_OK(ftruncate(fd, size = start));
            // The new size may be smaller or larger than the old. Keeping the model zero from the
            // end of the file on means that bytes gained later, by growing or by a write further
            // out, are expected to be zero.
            memset(model + size, 0, most - size);
        } else if (kind == 4) {
            CHECK_OK(msync(mapped, most, MS_SYNC | MS_INVALIDATE));
        } else {
            CHECK_EQ(pread(step % 2 ? direct : fd, actual, most, 0), size);
            CHECK_EQ(memcmp(actual, model, size), 0);
            // The mapping is compared up to the end of the file's last page, whose rest must read
            // as zero: for a size of 5,000 that is 8,192 bytes. Pages wholly past the end must not
            // be touched.
            CHECK_EQ(memcmp(mapped, model, min(roundup(size, 4096u), most)), 0);
        }
    }
}

TEST(limits_on_offsets)
{
    const int fd = CHECK_OK(open("file", O_CREAT | O_RDWR, 0644));
    CHECK_ERROR(lseek(fd, -1, SEEK_CUR), EINVAL);
    CHECK_OK(lseek(fd, 6, SEEK_SET));
    const rlimit limit = {10, 10};
    CHECK_OK(setrlimit(RLIMIT_FSIZE, &limit));
    // Five bytes from 6 would end at 11, past the limit of 10, so the child is killed and nothing
    // is written. The offset it shares with the parent stays at 6, and four bytes then fit
    // exactly.
    CHECK_KILLED(spawn([&] { write(fd, "12345", 5); }), SIGXFSZ);
    CHECK_EQ(status_of("file").st_size, 0);
    CHECK_EQ(write(fd, "1234", 4), 4);

    // A place given to pread() or pwrite() is checked as a seek's, and the offset stays where it was.
    char back[4];
    CHECK_ERROR(pread(fd, back, 1, -1), EINVAL);
    CHECK_ERROR(pwrite(fd, "x", 1, -1), EINVAL);
    CHECK_EQ(pread(fd, back, 4, 6), 4);
    CHECK_EQ(memcmp(back, "1234", 4), 0);
    CHECK_EQ(lseek(fd, 0, SEEK_CUR), 10);
    CHECK_ERROR(pread(CHECK_OK(open("file", O_WRONLY)), back, 1, 0), EBADF);
    int ends[2];
    CHECK_OK(pipe(ends));
    CHECK_ERROR(pread(ends[0], back, 1, 0), ESPIPE);
}

TEST(unsound_settings)
{
    const auto low = sysctl_get<uint32_t>("vm.bufmem_lowater"),
               high = sysctl_get<uint32_t>("vm.bufmem_hiwater");
    CHECK_ERROR(sysctl_set("vm.bufmem_lowater", high + 100), EINVAL);
    CHECK_ERROR(sysctl_set("vm.bufmem_hiwater", low - 100), EINVAL);
    // Being above the low mark is not enough: a gap of 15 is still too small.
    CHECK_ERROR(sysctl_set("vm.bufmem_hiwater", low + 15), EINVAL);

    // A share of memory out of bounds is brought within them, and the kernel says so on a line of its own.
    const int percent = sysctl_get<int>("vm.bufcache");
    CHECK_ERROR(sysctl_set("vm.bufcache", 101), EINVAL);
    CHECK_EQ(sysctl_get<int>("vm.bufcache"), percent);
    CHECK_OK(sysctl_set("vm.bufcache", 3));
    CHECK_EQ(sysctl_get<int>("vm.bufcache"), 5);
    CHECK_OK(sysctl_set("vm.bufcache", 99));
    CHECK_EQ(sysctl_get<int>("vm.bufcache"), 95);
    CHECK_OK(sysctl_set("vm.bufcache", percent));
    // Setting the old share again must also bring back both marks, which follow from it.
    CHECK_EQ(sysctl_get<uint32_t>("vm.bufmem_hiwater"), high);
    CHECK_EQ(sysctl_get<uint32_t>("vm.bufmem_lowater"), low);
    int path[SYSCTL_MAX_DEPTH];
    unsigned length;
    CHECK_OK(sysctl_resolve("kern.msgbuf", path, &length));
    size_t size = 0;
    char* ring = static_cast<char*>(sysctl_fetch(path, length, &size));
    char* messages = static_cast<char*>(malloc(size + 1));
    // Zero bytes in the ring would end the text early for strstr, so they become spaces.
    for (size_t i = 0; i < size; i++)
        messages[i] = ring[i] ? ring[i] : ' ';
    messages[size] = '\0';
    CHECK(strstr(messages, "forcing bufcache 3 -> 5\n"));
    CHECK(strstr(messages, "forcing bufcache 99 -> 95\n"));
    free(messages);
    free(ring);

    // A negative delay means no delay.
    const auto delay = sysctl_get<int64_t>("vfs.sync.filedelay");
    CHECK_OK(sysctl_set("vfs.sync.filedelay", int64_t(-1000)));
    make_tree({"file"});
    CHECK_OK(sysctl_set("vfs.sync.filedelay", delay));
    rusage before, after;
    sleep_ms(2500);
    CHECK_OK(getrusage(RUSAGE_SELF, &before));
    CHECK_OK(fdatasync(CHECK_OK(open("file", O_RDWR))));
    CHECK_OK(getrusage(RUSAGE_SELF, &after));
    // The file was made while there was no delay, so it should have been written back during the
    // sleep, leaving fdatasync no block to write.
    CHECK_EQ(after.ru_oublock - before.ru_oublock, 0);
}
