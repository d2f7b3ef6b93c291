// The user-space file system with a server that keeps its files in memory: what the programs do reaches the
// server and comes back, with and without the page cache, and the kernel holds a wrong server to its word.
#include "abi/compat_files.h"
#include "abi/extattr.h"
#include "abi/statvfs.h"
#include "abi/sysctl.h"
#include "abi/vmstat.h"
#include "directory.h"
#include "server.h"

static constexpr char AT[] = "m";

// A server for `AT` in a child, ready once its file system shows.
static pid_t start_server(uint32_t flags, const memory_server::faults& faults = {}, uint32_t max_message = 0)
{
    return memory_server::start(AT, flags, faults, max_message);
}

static void stop_server(pid_t server)
{
    CHECK_OK(unmount(AT, 0));
    CHECK_CHILD(server);
    CHECK_OK(rmdir(AT));
}

static void files_go_through_the_server(uint32_t flags)
{
    check_context(flags & PUFFS_MOUNT_NO_PAGE_CACHE ? "without the page cache" : "with the page cache");
    const pid_t server = start_server(flags);
    struct statvfs fs;
    CHECK_OK(statvfs1(AT, &fs, ST_WAIT));
    CHECK_TEXT(fs.f_fstypename, "puffs|memory");
    CHECK_TEXT(fs.f_mntfromname, "memory");
    CHECK_EQ(fs.f_blocks, 1000u);

    write_text("m/small", "hello, server\n");
    CHECK_TEXT(read_file("m/small"), "hello, server\n");
    CHECK_OK(mkdir("m/dir", 0755));
    CHECK_OK(symlink("../small", "m/dir/link"));
    char target[64] = {};
    CHECK_EQ(readlink("m/dir/link", target, sizeof target - 1), 8);
    CHECK_TEXT(target, "../small");
    CHECK_TEXT(read_file("m/dir/link"), "hello, server\n");
    CHECK_OK(rename("m/small", "m/dir/moved"));
    char names[256];
    CHECK(entry_names("m/dir", names, sizeof names));
    CHECK_TEXT(names, "link moved");
    CHECK(entry_names(AT, names, sizeof names));
    CHECK_TEXT(names, "dir");

    static constexpr size_t BIG = 100000;
    auto* pattern = static_cast<char*>(malloc(BIG));
    fill_pattern(pattern, BIG, 17);
    write_file("m/big", pattern, BIG);
    struct stat st;
    CHECK_OK(stat("m/big", &st));
    CHECK_EQ(st.st_size, off_t(BIG));
    size_t size;
    char* seen = read_file("m/big", &size);
    CHECK_EQ(size, BIG);
    CHECK(memcmp(seen, pattern, BIG) == 0);
    free(seen);
    free(pattern);

    CHECK_ERROR(rmdir("m/dir"), ENOTEMPTY);
    CHECK_OK(unlink("m/dir/link"));
    CHECK_OK(unlink("m/dir/moved"));
    CHECK_OK(rmdir("m/dir"));
    CHECK_OK(unlink("m/big"));
    CHECK_ERROR(stat("m/big", &st), ENOENT);
    stop_server(server);
}

TEST(files_go_through_the_server)
{
    files_go_through_the_server(0);
    files_go_through_the_server(PUFFS_MOUNT_NO_PAGE_CACHE);
}

TEST(a_direct_read_comes_in_pieces_of_one_message)
{
    memory_server::faults faults;
    faults.largest_read = 8192 - PUFFS_BULK_OVERHEAD; // the server fails if one asks for more
    const pid_t server = start_server(PUFFS_MOUNT_NO_PAGE_CACHE, faults, 8192);
    puffs_mount_args args{};
    CHECK_OK(mount(MOUNT_PUFFS, AT, MNT_GETARGS, &args, sizeof args));
    CHECK_EQ(args.max_message, 8192u);
    CHECK_TEXT(args.type_name, "puffs|memory");
    static constexpr size_t BIG = 100000;
    auto* pattern = static_cast<char*>(malloc(BIG));
    fill_pattern(pattern, BIG, 3);
    write_file("m/big", pattern, BIG);
    size_t size;
    char* seen = read_file("m/big", &size);
    CHECK_EQ(size, BIG);
    CHECK(memcmp(seen, pattern, BIG) == 0);
    free(seen);
    free(pattern);
    stop_server(server);
}

TEST(wrong_answers_are_refused)
{
    struct stat st;
    // Results outside the error numbers, and nodes that cannot be.
    static constexpr struct {
        const char* what;
        int getattr_result;
        bool names_parent;
        uint32_t type;
    } answers[] = {
        {"result 99", 99, false, 0}, {"result -1", -1, false, 0},
        {"result -3", -3, false, 0}, {"a lookup of the directory itself", 0, true, 0},
        {"type 8", 0, false, 8},     {"type 0", 0, false, 0xffffffff},
    };
    for (const auto& answer : answers) {
        check_context("%s", answer.what);
        memory_server::faults faults;
        faults.getattr_result = answer.getattr_result;
        faults.lookup_names_parent = answer.names_parent;
        faults.lookup_type = answer.type;
        const pid_t server = start_server(PUFFS_MOUNT_NO_PAGE_CACHE | PUFFS_MOUNT_NO_NAME_CACHE, faults);
        CHECK_OK(mkdir("m/d", 0755));
        CHECK_ERROR(stat("m/d", &st), EPROTO);
        stop_server(server);
    }
    memory_server::faults faults;
    faults.rmdir_result = -1; // would otherwise come back as a restart of the call
    pid_t server = start_server(PUFFS_MOUNT_NO_PAGE_CACHE, faults);
    CHECK_OK(mkdir("m/d", 0755));
    CHECK_ERROR(rmdir("m/d"), EPROTO);
    stop_server(server);

    faults = {};
    faults.read_resid_extra = 4096; // more than was asked for
    server = start_server(PUFFS_MOUNT_NO_PAGE_CACHE, faults);
    write_text("m/f", "abc");
    const int fd = CHECK_OK(open("m/f", O_RDONLY));
    char buffer[16];
    CHECK_ERROR(read(fd, buffer, sizeof buffer), EPROTO);
    CHECK_OK(close(fd));
    stop_server(server);

    // A write the server takes only in part fails, and the file holds, and is as long as, what it took.
    check_context("a write taken in part");
    faults = {};
    faults.write_takes = 3;
    server = start_server(PUFFS_MOUNT_NO_PAGE_CACHE, faults);
    {
        const int fd = CHECK_OK(open("m/f", O_RDWR | O_CREAT, 0644));
        CHECK_ERROR(write(fd, "abcdef", 6), EIO);
        CHECK_EQ(lseek(fd, 0, SEEK_CUR), off_t(3));
        CHECK_OK(fstat(fd, &st));
        CHECK_EQ(st.st_size, off_t(3));
        CHECK_OK(close(fd));
    }
    CHECK_TEXT(read_file("m/f"), "abc");
    stop_server(server);

    // A reply longer than the room the kernel gave it.
    faults = {};
    faults.oversized_getattr = true;
    server = start_server(PUFFS_MOUNT_NO_PAGE_CACHE, faults);
    CHECK_OK(mkdir("m/d", 0755));
    CHECK_ERROR(stat("m/d", &st), EPROTO);
    stop_server(server);

    // Replies of the header alone to reads, through the page cache and not: what is read afterwards holds
    // only the server's bytes or zeros, never what lay in the kernel's memory.
    for (const uint32_t flags : {0u, PUFFS_MOUNT_NO_PAGE_CACHE}) {
        check_context(flags ? "without the page cache" : "through the page cache");
        faults = {};
        faults.header_only_reads = true;
        faults.changes_on_request = true;
        server = start_server(flags, faults);
        static constexpr char TEXT[] = "server's own bytes";
        write_text("m/f", TEXT);
        CHECK_OK(chmod("m/f", memory_server::CHANGE_AND_FLUSH)); // the cached pages go
        sleep_ms(100);
        const int fd = CHECK_OK(open("m/f", O_RDONLY));
        char bytes[64];
        memset(bytes, 0, sizeof bytes);
        const ssize_t got = read(fd, bytes, sizeof bytes); // an error will do as well
        CHECK(got <= ssize_t(sizeof TEXT));
        for (ssize_t i = 0; i < got; i++)
            CHECK(bytes[i] == 0 || bytes[i] == (i == 0 ? 'X' : TEXT[i]));
        CHECK_OK(close(fd));
        stop_server(server);
    }

    faults = {};
    faults.bad_dirent = true;
    server = start_server(PUFFS_MOUNT_NO_PAGE_CACHE, faults);
    const int dir = CHECK_OK(open(AT, O_RDONLY | O_DIRECTORY));
    CHECK_ERROR(getdents(dir, buffer, sizeof buffer * 64), EPROTO);
    CHECK_OK(close(dir));
    CHECK_OK(stat(AT, &st));
    stop_server(server);
}

TEST(mount_records_are_checked)
{
    CHECK_OK(mkdir(AT, 0777));
    const int fd = CHECK_OK(open("/dev/putter", O_RDWR));
    auto* args = static_cast<puffs_mount_args*>(calloc(1, sizeof(puffs_mount_args)));
    const auto attempt = [&](auto change) {
        *args = {};
        args->version = PUFFS_VERSION;
        args->fd = fd;
        args->root_cookie = 1;
        args->root_type = memory_server::T_DIR;
        change(*args);
        return mount(MOUNT_PUFFS, AT, 0, args, sizeof *args);
    };
    CHECK_ERROR(attempt([](puffs_mount_args& a) { a.version = 29; }), EINVAL);
    CHECK_ERROR(attempt([](puffs_mount_args& a) { a.flags = 0x040; }), EINVAL);
    CHECK_ERROR(attempt([](puffs_mount_args& a) { a.handle_flags = 0x10; }), EINVAL);
    CHECK_ERROR(attempt([](puffs_mount_args& a) { a.spare[5] = 1; }), EINVAL);
    CHECK_ERROR(attempt([](puffs_mount_args& a) { a.root_type = 8; }), EINVAL);
    // That instance is dead now, and this process holds no other.
    CHECK_ERROR(attempt([](puffs_mount_args&) {}), ENOENT);
    free(args);
    CHECK_OK(close(fd));
    CHECK_OK(rmdir(AT));
}

// Starts a server with the fault `stall`, which stops it at the first getattr, and a caller that waits there
// for the answer: ENXIO, once the server has gone.
static pid_t caller_waiting_on(bool memory_server::faults::*stall, pid_t* server)
{
    memory_server::faults faults;
    faults.*stall = true;
    *server = start_server(PUFFS_MOUNT_NO_PAGE_CACHE, faults);
    write_text("m/f", "x");
    const pid_t caller = spawn([] {
        struct stat st;
        CHECK_ERROR(stat("m/f", &st), ENXIO);
    });
    sleep_ms(200);
    return caller;
}

static void check_file_system_gone()
{
    struct statvfs fs;
    CHECK_OK(statvfs1(AT, &fs, ST_WAIT));
    CHECK(strncmp(fs.f_fstypename, "puffs", 5) != 0);
    CHECK_OK(rmdir(AT));
}

// A frame starts with its whole 8-byte header: a write of fewer bytes is refused, not completed from
// whatever the kernel had at hand.
TEST(a_frame_brings_its_whole_header)
{
    CHECK_OK(mkdir(AT, 0777));
    const int fd = CHECK_OK(open("/dev/putter", O_RDWR));
    auto* args = static_cast<puffs_mount_args*>(calloc(1, sizeof(puffs_mount_args)));
    args->version = PUFFS_VERSION;
    args->fd = fd;
    args->root_cookie = memory_server::ROOT;
    args->root_type = memory_server::T_DIR;
    CHECK_OK(mount(MOUNT_PUFFS, AT, 0, args, sizeof *args));
    free(args);

    const putter_hdr header = {.pth_framelen = sizeof(putter_hdr)};
    CHECK_ERROR(write(fd, &header, 4), EINVAL);
    CHECK_ERROR(write(fd, &header, 1), EINVAL);
    CHECK_EQ(write(fd, &header, sizeof header), ssize_t(sizeof header)); // whole, if too short for a reply
    CHECK_OK(close(fd));
    check_file_system_gone();
}

TEST(a_server_that_dies_fails_its_callers_and_takes_the_file_system_along)
{
    pid_t server;
    const pid_t caller = caller_waiting_on(&memory_server::faults::hang_on_getattr, &server);
    CHECK_OK(kill(server, SIGKILL));
    CHECK_KILLED(server, SIGKILL);
    CHECK_CHILD(caller);
    check_file_system_gone();
}

// A caller stopped inside the file system holds off the server's close; a signal to the closing server must
// not leave the mount behind with the server's instance gone.
TEST(a_server_closing_its_device_takes_the_file_system_along_whatever_comes)
{
    pid_t server;
    const pid_t caller = caller_waiting_on(&memory_server::faults::closes_when_signalled, &server);
    CHECK_OK(kill(caller, SIGSTOP));
    int status;
    CHECK_EQ(waitpid(caller, &status, WUNTRACED), caller);
    CHECK(WIFSTOPPED(status));
    CHECK_OK(kill(server, SIGUSR1)); // the server closes, and waits for the stopped caller to leave
    sleep_ms(200);
    CHECK_OK(kill(server, SIGUSR1));
    sleep_ms(200);
    CHECK_OK(kill(caller, SIGCONT));
    CHECK_CHILD(server);
    CHECK_CHILD(caller);
    check_file_system_gone();
}

// A forced unmount that stops waiting for the server's answer lets the device go while two readers wait on
// it, one inside the file system's queue and one behind it: both hear that the file system is gone.
TEST(a_forced_unmount_ends_both_readers_of_the_device)
{
    memory_server::faults faults;
    faults.two_readers = true;
    faults.ignores_unmount = true;
    const pid_t server = start_server(0, faults);
    const pid_t unmounter = spawn([] { (void)unmount(AT, MNT_FORCE); });
    sleep_ms(300); // the request is read and both readers wait again
    CHECK_OK(kill(unmounter, SIGKILL));
    CHECK_KILLED(unmounter, SIGKILL);
    CHECK_CHILD(server);
    check_file_system_gone();
}

// A request the server has read in part when a forced unmount lets the device go is handed back, not left
// held by the device for ever.
TEST(a_request_read_in_part_is_let_go_with_the_device)
{
    memory_server::faults faults;
    faults.reads_unmount_in_part = true;
    const auto unmount_by_force = [&] {
        const pid_t server = start_server(0, faults);
        const pid_t unmounter = spawn([] { (void)unmount(AT, MNT_FORCE); });
        sleep_ms(300); // the request's header is read, and the unmount waits for the rest to be answered
        CHECK_OK(kill(unmounter, SIGKILL));
        CHECK_KILLED(unmounter, SIGKILL);
        CHECK_CHILD(server);
        check_file_system_gone();
    };
    unmount_by_force();
    const uint64_t requests = pool_in_use("puffprkl");
    // Spare requests kept by the cache count as in use: a few leaked ones may be taken from among them.
    for (int round = 0; round < 8; round++)
        unmount_by_force();
    CHECK_EQ(pool_in_use("puffprkl"), requests);
}

TEST(a_server_of_the_earlier_format_is_answered_in_its_own)
{
    memory_server::faults speaks_old;
    speaks_old.old_format = true;
    const pid_t server = start_server(PUFFS_MOUNT_NO_PAGE_CACHE, speaks_old);
    write_text("m/f", "old\n", 0640);
    CHECK_OK(mkdir("m/d", 0755));
    CHECK_OK(symlink("f", "m/d/l"));
    char target[16] = {};
    CHECK_EQ(readlink("m/d/l", target, sizeof target - 1), 1);
    CHECK_TEXT(target, "f");
    struct stat st;
    CHECK_OK(stat("m/f", &st));
    CHECK_EQ(st.st_size, 4);
    CHECK_EQ(st.st_mode & 07777, 0640u);
    CHECK_EQ(st.st_atim.tv_sec, 0x7fffffff);
    CHECK_OK(chmod("m/f", 0600));
    CHECK_OK(stat("m/f", &st));
    CHECK_EQ(st.st_mode & 07777, 0600u);
    CHECK_TEXT(read_file("m/f"), "old\n");
    stop_server(server);
}

TEST(attributes_and_handles_come_from_the_server)
{
    const pid_t server = start_server(PUFFS_MOUNT_NO_PAGE_CACHE);
    write_text("m/f", "handled\n");
    CHECK_EQ(extattr_set_file("m/f", EXTATTR_NAMESPACE_USER, "colour", "blue", 4), 4);
    char value[16] = {};
    CHECK_EQ(extattr_get_file("m/f", EXTATTR_NAMESPACE_USER, "colour", value, sizeof value), 4);
    CHECK_TEXT(value, "blue");
    CHECK_OK(extattr_delete_file("m/f", EXTATTR_NAMESPACE_USER, "colour"));
    CHECK_ERROR(extattr_get_file("m/f", EXTATTR_NAMESPACE_USER, "colour", value, sizeof value), ENOATTR);

    alignas(8) char handle[64];
    size_t size = sizeof handle;
    CHECK_OK(getfh("m/f", handle, &size));
    const int fd = CHECK_OK(fhopen(handle, size, O_RDONLY));
    char text[16] = {};
    CHECK_EQ(read(fd, text, sizeof text - 1), 8);
    CHECK_TEXT(text, "handled\n");
    CHECK_OK(close(fd));
    CHECK_OK(unlink("m/f"));
    CHECK_ERROR(fhopen(handle, size, O_RDONLY), ESTALE);
    stop_server(server);
}

enum class cookies_given { each_entry, one, none };

// The old listing calls ask for the server's cookies, and go on from them; entries beyond the cookies given
// are read again. A reply with entries and no cookies gives nowhere to go on from: it is refused.
static void an_old_listing_goes_on_from_cookies(cookies_given given)
{
    check_context(given == cookies_given::each_entry ? "a cookie for each entry"
                  : given == cookies_given::one      ? "one cookie a reply"
                                                     : "no cookies");
    memory_server::faults faults;
    faults.one_cookie = given == cookies_given::one;
    faults.no_cookies = given == cookies_given::none;
    const pid_t server = start_server(PUFFS_MOUNT_NO_PAGE_CACHE, faults);
    constexpr int NAMES = 12;
    for (int i = 0; i < NAMES; ++i) {
        char name[16];
        snprintf(name, sizeof name, "m/n%c", 'a' + i);
        write_text(name, "");
    }
    const int fd = CHECK_OK(open(AT, O_RDONLY));
    int32_t base;
    uint32_t seen = 0;
    int entries = 0, calls = 0;
    alignas(dirent12) char buffer[sizeof(dirent12)];
    constexpr size_t ROOM = 48; // a few entries at a time
    if (given == cookies_given::none)
        CHECK_ERROR(compat_12_getdirentries(fd, buffer, ROOM, &base), EPROTO);
    for (int length; given != cookies_given::none &&
                     (length = CHECK_OK(compat_12_getdirentries(fd, buffer, ROOM, &base))) > 0;) {
        CHECK(++calls <= NAMES + 2);
        for (int at = 0; at < length; ++entries) {
            const auto* entry = reinterpret_cast<const dirent12*>(buffer + at);
            if (entry->d_name[0] == 'n')
                seen |= 1u << (entry->d_name[1] - 'a');
            at += entry->d_reclen;
        }
    }
    CHECK(given == cookies_given::none || (entries == NAMES + 2 && seen == (1u << NAMES) - 1));
    CHECK_OK(close(fd));
    for (int i = 0; i < NAMES; ++i) {
        char name[16];
        snprintf(name, sizeof name, "m/n%c", 'a' + i);
        CHECK_OK(unlink(name));
    }
    stop_server(server);
}

TEST(an_old_listing_goes_on_from_the_servers_cookies)
{
    for (cookies_given given : {cookies_given::each_entry, cookies_given::one, cookies_given::none})
        an_old_listing_goes_on_from_cookies(given);
}

// The block size a server tells is shown as it is, and sizes none of the kernel's buffers for listings.
TEST(a_servers_block_size_sizes_no_listing_buffer)
{
    memory_server::faults faults;
    faults.huge_block_size = true;
    const pid_t server = start_server(PUFFS_MOUNT_NO_PAGE_CACHE | PUFFS_MOUNT_NO_NAME_CACHE, faults);
    CHECK_OK(mkdir("m/dir", 0755));
    struct stat st;
    CHECK_OK(stat("m/dir", &st));
    CHECK_EQ(st.st_blksize, INT32_MAX);

    const int fd = CHECK_OK(open(AT, O_RDONLY));
    alignas(dirent12) char buffer[sizeof(dirent12)];
    int32_t base;
    CHECK(CHECK_OK(compat_12_getdirentries(fd, buffer, sizeof buffer, &base)) > 0);
    CHECK_OK(close(fd));

    // Without the name cache the working directory's name is found by listing its parent.
    const int here = CHECK_OK(open(".", O_RDONLY));
    CHECK_OK(chdir("m/dir"));
    char path[1024];
    CHECK_OK(__getcwd(path, sizeof path));
    const size_t length = strlen(path);
    CHECK(length >= 6 && strcmp(path + length - 6, "/m/dir") == 0);
    CHECK_OK(fchdir(here));
    CHECK_OK(close(here));
    CHECK_OK(rmdir("m/dir"));
    stop_server(server);
}

// A server that keeps record locks answers a query with the lock in the way, or with none.
TEST(a_lock_query_brings_the_servers_answer)
{
    const pid_t server = start_server(PUFFS_MOUNT_NO_PAGE_CACHE);
    write_text("m/f", "locked\n");
    const int fd = CHECK_OK(open("m/f", O_RDWR));
    struct flock query = {.l_start = 0, .l_len = 0, .l_pid = 0, .l_type = F_WRLCK, .l_whence = SEEK_SET};
    CHECK_OK(fcntl(fd, F_GETLK, reinterpret_cast<intptr_t>(&query)));
    CHECK_EQ(query.l_type, F_UNLCK);

    struct flock held = {.l_start = 2, .l_len = 3, .l_pid = 0, .l_type = F_WRLCK, .l_whence = SEEK_SET};
    CHECK_OK(fcntl(fd, F_SETLK, reinterpret_cast<intptr_t>(&held)));
    CHECK_CHILD(spawn([&] {
        struct flock theirs = {.l_start = 0, .l_len = 0, .l_pid = 0, .l_type = F_RDLCK, .l_whence = SEEK_SET};
        CHECK_ERROR(fcntl(fd, F_SETLK, reinterpret_cast<intptr_t>(&theirs)), EAGAIN);
        CHECK_OK(fcntl(fd, F_GETLK, reinterpret_cast<intptr_t>(&theirs)));
        CHECK_EQ(theirs.l_type, F_WRLCK);
        CHECK_EQ(theirs.l_start, 2);
        CHECK_EQ(theirs.l_len, 3);
    }));
    CHECK_OK(close(fd));
    CHECK_OK(unlink("m/f"));
    stop_server(server);
}

TEST(an_interrupted_caller_leaves_and_the_late_answer_is_dropped)
{
    memory_server::faults faults;
    faults.getattr_delay_ms = 500;
    const pid_t server = start_server(PUFFS_MOUNT_NO_PAGE_CACHE, faults);
    write_text("m/f", "x");
    const pid_t caller = spawn([] {
        CHECK_OK(signal(
            SIGINT, +[](int) {}, 0));
        struct stat st;
        CHECK_ERROR(stat("m/f", &st), EINTR);
    });
    sleep_ms(200);
    CHECK_OK(kill(caller, SIGINT));
    CHECK_CHILD(caller);
    sleep_ms(600); // the answer comes, and nobody wants it
    struct stat st;
    CHECK_OK(stat("m/f", &st));
    CHECK_EQ(st.st_size, 1);
    stop_server(server);
}

TEST(attributes_are_kept_for_the_time_the_server_gives)
{
    memory_server::faults timed;
    timed.ttl_seconds = 2;
    timed.size_counts_getattrs = true; // so that each answer of the server shows
    const pid_t server = start_server(PUFFS_MOUNT_NO_PAGE_CACHE | PUFFS_MOUNT_TTL_CACHE, timed);
    CHECK_OK(mkdir("m/d", 0755));
    struct stat first, again, later;
    CHECK_OK(stat("m/d", &first));
    CHECK_OK(stat("m/d", &again));
    CHECK_EQ(again.st_size, first.st_size); // from what the kernel kept
    sleep_ms(2500);
    CHECK_OK(stat("m/d", &later));
    CHECK(later.st_size > first.st_size); // asked again once the time ran out
    stop_server(server);
}

TEST(the_server_drops_cached_pages_and_unmounts_when_it_asks)
{
    memory_server::faults asking;
    asking.changes_on_request = true;
    const pid_t server = start_server(0, asking);
    write_text("m/f", "abc");
    CHECK_TEXT(read_file("m/f"), "abc"); // now in the page cache
    CHECK_OK(chmod("m/f", memory_server::CHANGE_AND_FLUSH));
    sleep_ms(100); // the flush goes through the server-operation thread
    CHECK_TEXT(read_file("m/f"), "Xbc");

    CHECK_OK(chmod("m/f", memory_server::ASK_UNMOUNT));
    CHECK_CHILD(server); // the file system went away under it
    struct statvfs fs;
    CHECK_OK(statvfs1(AT, &fs, ST_WAIT));
    CHECK(strncmp(fs.f_fstypename, "puffs", 5) != 0);
    CHECK_OK(rmdir(AT));
}
