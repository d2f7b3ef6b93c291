// The union file system: a memory file system above the disk's own tree takes every change, and what lies
// below stays as it was.
#include "../puffs/server.h"
#include "../tty/terminal.h"
#include "../vfs/fifo_waiter.h"
#include "abi/device.h"
#include "abi/layer.h"
#include "abi/mman.h"
#include "abi/mount.h"
#include "abi/tmpfs.h"
#include "abi/union.h"
#include "check.h"
#include "directory.h"

static constexpr char BELOW[] = "below"; // on the disk
static constexpr char ABOVE[] = "above"; // a memory file system

static void mount_memory(const char* at, int64_t size = 0)
{
    tmpfs_args args{};
    args.ta_version = TMPFS_ARGS_VERSION;
    args.ta_root_mode = 0777;
    args.ta_size_max = size;
    CHECK_OK(mount(MOUNT_TMPFS, at, 0, &args, sizeof args));
}

static int mount_union(const char* target, const char* at, uint32_t mode, uint32_t flags = 0)
{
    union_args args{};
    args.target = target;
    args.mntflags = mode;
    return mount(MOUNT_UNION, at, flags, &args, sizeof args);
}

static bool exists(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

static uint32_t links_of(const char* path)
{
    struct stat st;
    CHECK_OK(stat(path, &st));
    return st.st_nlink;
}

// The disk's tree, then a memory file system mounted above it at its own place.
struct stacked {
    explicit stacked(int64_t size = 0)
    {
        CHECK_OK(mkdir(BELOW, 0777));
        CHECK_OK(mkdir(ABOVE, 0777));
        write_text("below/file", "from the disk\n");
        write_text("below/other", "also below\n");
        CHECK_OK(mkdir("below/dir", 0755));
        write_text("below/dir/inner", "inner\n");
        mount_memory(ABOVE, size);
    }
    stacked(const stacked&) = delete;
    ~stacked() { CHECK_OK(unmount(ABOVE, 0)); }
};

TEST(changes_go_above_and_the_disk_stays_as_it_was)
{
    stacked layers;
    write_text("above/only-above", "new\n");
    CHECK_OK(mount_union(ABOVE, BELOW, UNMNT_ABOVE));

    // Both layers show; the upper entries are listed first, then the lower ones.
    char names[256];
    CHECK(entry_names(BELOW, names, sizeof names));
    CHECK_TEXT(names, "only-above file other dir");
    CHECK_TEXT(read_file("below/file"), "from the disk\n");

    // A write copies the whole file up first.
    int fd = CHECK_OK(open("below/file", O_WRONLY | O_APPEND));
    CHECK_EQ(write(fd, "more\n", 5), 5);
    CHECK_OK(close(fd));
    CHECK_TEXT(read_file("below/file"), "from the disk\nmore\n");
    CHECK_TEXT(read_file("above/file"), "from the disk\nmore\n");

    // A link to a file that exists only below copies it up first, and both names show the copy.
    write_text("lower-only", "linked\n"); // in the test's own directory, outside the union
    CHECK_OK(unmount(BELOW, 0));
    CHECK_OK(rename("lower-only", "below/linked"));
    CHECK_OK(mount_union(ABOVE, BELOW, UNMNT_ABOVE));
    CHECK_OK(link("below/linked", "below/also"));
    CHECK_TEXT(read_file("below/also"), "linked\n");
    CHECK_TEXT(read_file("above/linked"), "linked\n");
    struct stat st;
    CHECK_OK(stat("below/also", &st));
    CHECK_EQ(st.st_nlink, 2u);

    // Truncation to nothing copies no data up.
    CHECK_OK(truncate("below/other", 0));
    CHECK_TEXT(read_file("above/other"), "");

    // A removed lower name is whited out above; a lower directory got a shadow when it was looked up.
    CHECK_OK(unlink("below/dir/inner"));
    CHECK(!exists("below/dir/inner"));
    CHECK(exists("above/dir"));
    CHECK_OK(rmdir("below/dir")); // only whiteouts were left in it
    CHECK(!exists("below/dir"));

    // A directory made over a whiteout is opaque: nothing of the lower twin shows.
    CHECK_OK(mkdir("below/dir", 0755));
    CHECK(entry_names("below/dir", names, sizeof names));
    CHECK_TEXT(names, "");

    // Renaming a file that exists only below would need a copy of the whole tree.
    CHECK_OK(unmount(BELOW, 0));
    write_text("below/lower-only", "x");
    CHECK_OK(mount_union(ABOVE, BELOW, UNMNT_ABOVE));
    CHECK_ERROR(rename("below/lower-only", "below/moved"), EXDEV);
    CHECK_OK(rename("below/only-above", "below/moved"));

    union_args args{};
    size_t length = sizeof args;
    CHECK_OK(mount(MOUNT_UNION, BELOW, MNT_GETARGS, &args, length));
    CHECK_EQ(args.mntflags, UNMNT_ABOVE);
    struct statvfs fs;
    CHECK_OK(statvfs1(BELOW, &fs, ST_WAIT));
    CHECK_TEXT(fs.f_fstypename, MOUNT_UNION);
    CHECK_TEXT(fs.f_mntfromname, "<above>:above");
    CHECK_OK(unmount(BELOW, 0));

    // The disk's own tree is untouched.
    CHECK_TEXT(read_file("below/file"), "from the disk\n");
    CHECK_TEXT(read_file("below/other"), "also below\n");
    CHECK_TEXT(read_file("below/dir/inner"), "inner\n");
    CHECK(exists("below/lower-only"));
    CHECK(!exists("below/moved"));
}

// A link to a node without data that exists only below makes its twin above without opening it: a FIFO
// would wait there for a writer that never comes.
TEST(links_to_lower_nodes_without_data)
{
    stacked layers;
    struct stat console;
    CHECK_OK(stat("/dev/console", &console));
    CHECK_OK(mkfifo("below/fifo", 0640));
    CHECK_OK(chown("below/fifo", 100, 200));
    CHECK_OK(mknod("below/device", S_IFCHR | 0604, console.st_rdev));
    CHECK_OK(symlink("file", "below/symlink"));
    CHECK_OK(mount_union(ABOVE, BELOW, UNMNT_ABOVE));
    // An open that failed below leaves nothing open there.
    CHECK_ERROR(open("below/fifo", O_WRONLY | O_NONBLOCK), ENXIO);

    static const struct {
        const char *name, *link;
    } cases[] = {{"below/fifo", "below/fifo-link"},
                 {"below/device", "below/device-link"},
                 {"below/symlink", "below/symlink-link"}};
    for (const auto& c : cases) {
        check_context("%s", c.name);
        struct stat lower;
        CHECK_OK(lstat(c.name, &lower));
        CHECK_OK(linkat(AT_FDCWD, c.name, AT_FDCWD, c.link, 0));
        struct stat seen, linked;
        CHECK_OK(lstat(c.name, &seen));
        CHECK_OK(lstat(c.link, &linked));
        CHECK_EQ(seen.st_ino, linked.st_ino);
        CHECK_EQ(linked.st_nlink, 2u);
        CHECK_EQ(linked.st_mode, lower.st_mode);
        CHECK_EQ(linked.st_uid, lower.st_uid);
        CHECK_EQ(linked.st_gid, lower.st_gid);
        if (!S_ISLNK(lower.st_mode))
            CHECK_EQ(linked.st_rdev, lower.st_rdev);
    }
    char text[16] = {};
    CHECK_EQ(readlink("below/symlink-link", text, sizeof text), 4);
    CHECK_TEXT(text, "file");
    CHECK_TEXT(read_file("below/symlink-link"), "from the disk\n");

    // The new FIFO works: what goes in at one name comes out at the other.
    const int reader = CHECK_OK(open("below/fifo", O_RDONLY | O_NONBLOCK));
    const int writer = CHECK_OK(open("below/fifo-link", O_WRONLY));
    CHECK_EQ(write(writer, "ab", 2), 2);
    char got[2];
    CHECK_EQ(read(reader, got, 2), 2);
    CHECK(memcmp(got, "ab", 2) == 0);
    CHECK_OK(close(writer));
    CHECK_OK(close(reader));
    CHECK_OK(unmount(BELOW, 0));

    struct stat st;
    CHECK_OK(lstat("above/fifo", &st));
    CHECK(S_ISFIFO(st.st_mode));
    CHECK_OK(lstat("below/fifo", &st)); // the disk's own node is still there, alone
    CHECK_EQ(st.st_nlink, 1u);
    CHECK(!exists("below/fifo-link"));
}

// Processes looking the same lower directories up through the union's root at once, among readers of the
// root: each name's first lookup makes its shadow above while the others look the name up in both layers.
TEST(lookups_making_shadows_at_once)
{
    constexpr int DIRECTORIES = 64, ROUNDS = 50, RACERS = 3;
    constexpr size_t NAME = 16;
    stacked layers;
    char name[NAME];
    for (int i = 0; i < DIRECTORIES; i++) {
        snprintf(name, NAME, "%s/%d", BELOW, i);
        CHECK_OK(mkdir(name, 0755));
    }
    for (int round = 0; round < ROUNDS; round++) {
        check_context("round %d", round);
        CHECK_OK(mount_union(ABOVE, BELOW, UNMNT_ABOVE));
        pid_t racers[RACERS];
        for (pid_t& racer : racers)
            racer = spawn([] {
                CHECK_OK(chdir(BELOW));
                const int root = CHECK_OK(open(".", O_RDONLY));
                static char entries[4096];
                for (int i = 0; i < DIRECTORIES; i++) {
                    char mine[NAME];
                    snprintf(mine, NAME, "%d", i);
                    struct stat st;
                    CHECK_OK(stat(mine, &st));
                    CHECK(S_ISDIR(st.st_mode));
                    CHECK_OK(fstat(root, &st));
                    CHECK_OK(lseek(root, 0, SEEK_SET));
                    CHECK_OK(getdents(root, entries, sizeof entries));
                }
            });
        for (const pid_t racer : racers)
            CHECK_CHILD(racer);
        CHECK_OK(unmount(BELOW, 0));
        // The shadows go again, so that the next round makes them anew.
        for (int i = 0; i < DIRECTORIES; i++) {
            snprintf(name, NAME, "%s/%d", ABOVE, i);
            CHECK_OK(rmdir(name));
        }
    }
}

// Lookups that let a union directory go for a moment (to climb to its parent, or to make a shadow) while
// another process revokes that directory, which takes its node and the node's hold on its layers.
TEST(lookups_meet_revokes_of_their_directory)
{
    constexpr int ROUNDS = 40, LOOKERS = 2, CALLS = 200;
    static const char* const NAMES[] = {"d/e/../f", "d/e/..", "d/e/x/..", "d/e/x", "d/f", "d/e/../e/x"};
    stacked layers;
    CHECK_OK(mkdir("below/d", 0755));
    CHECK_OK(mkdir("below/d/e", 0755));
    CHECK_OK(mkdir("below/d/e/x", 0755));
    write_text("below/d/f", "f");
    for (int round = 0; round < ROUNDS; round++) {
        check_context("round %d", round);
        CHECK_OK(mount_union(ABOVE, BELOW, UNMNT_ABOVE));
        CHECK_OK(chdir(BELOW));
        const pid_t revoker = spawn([] {
            for (;;) {
                revoke("d/e");
                revoke("d/e/x");
            }
        });
        pid_t lookers[LOOKERS];
        for (int p = 0; p < LOOKERS; p++)
            lookers[p] = spawn([=] {
                test_random dice(round * LOOKERS + p);
                for (int i = 0; i < CALLS; i++) {
                    // A revoked directory may answer with errors; the call must only come back.
                    struct stat st;
                    stat(NAMES[dice.below(countof(NAMES))], &st);
                }
            });
        for (const pid_t looker : lookers)
            CHECK_CHILD(looker);
        CHECK_OK(kill(revoker, SIGKILL));
        CHECK_KILLED(revoker, SIGKILL);
        CHECK_OK(chdir(".."));
        CHECK_OK(unmount(BELOW, 0));
        // The shadows go again, so that the next round makes them anew.
        CHECK_OK(unmount(ABOVE, 0));
        mount_memory(ABOVE);
    }
}

// The status of a child, which must end within `seconds`: a deadlock shows as a failure, not as a test that
// never ends.
static int status_within(pid_t child, int seconds)
{
    const int64_t deadline = now_us() + int64_t(seconds) * 1000000;
    int status;
    pid_t found;
    while ((found = waitpid(child, &status, WNOHANG)) == 0) {
        if (now_us() > deadline)
            check_failed(CHECK_SITE("child"), "%d still running after %d s", child, seconds);
        sleep_ms(5);
    }
    CHECK_EQ(found, child);
    return status;
}

// A child that rewrites the first byte of each lower file in turn, as it was, and waits for the disk, with
// the file locked, until `at` passes the last file: a copy-up or rename of that file then often sleeps while
// it holds it. The lower files were opened through descriptors taken before the union was mounted.
static pid_t spawn_lower_file_keeper(const int* lower, int files, volatile int* at, const char* byte)
{
    return spawn([=] {
        for (int i, n = 0; (i = *at) < files; n++) {
            CHECK_EQ(pwrite(lower[i], byte, 1, 0), 1);
            CHECK_OK(fsync(lower[i]));
            if (n % 8 == 7)
                sched_yield(); // now and then, so that a waiter has the file in turn
        }
    });
}

// A process that looks up, relative to the working directory, the file *at points to (prefix and index), with
// stat, until *at reaches files. Each file's size is its name's length when check_size is set.
static pid_t spawn_looker(volatile int* at, int files, const char* prefix, bool check_size)
{
    return spawn([=] {
        constexpr size_t NAME = 16;
        char mine[NAME];
        for (int i; (i = *at) < files;) {
            snprintf(mine, NAME, "%s%d", prefix, i);
            struct stat st;
            CHECK_OK(stat(mine, &st));
            if (check_size)
                CHECK_EQ(st.st_size, int64_t(strlen(mine)));
        }
    });
}

// Waits for the last of the children, the one that makes the changes, then tells the others to stop by moving
// *at to files and waits for them: should the last one fail, the others stop all the same.
static void wait_for_changer_then_the_rest(const pid_t* children, int count, volatile int* at, int files,
                                           int patience_s)
{
    const int changed = status_within(children[count - 1], patience_s);
    *at = files;
    for (int i = 0; i < count - 1; i++)
        CHECK_EQ(status_within(children[i], patience_s), 0);
    CHECK_EQ(changed, 0);
}

// Copy-ups of files found only below (by an open for writing, a change of mode, and access checks for
// writing, which hold the file shared) while other processes look the same name up in the directory the copy
// is made in. A lookup holds the directory and waits for the file, so a copy-up must not hold the file while
// it waits for the directory. Another process keeps the lower file busy through a descriptor opened before
// the union, so that a copy-up often sleeps while it holds the file.
TEST(copy_ups_meet_lookups_in_their_directory)
{
    constexpr int FILES = 30, ROUNDS = 4, CHECKERS = 2, LOOKERS = 2, PATIENCE_S = 60;
    constexpr size_t NAME = 16;
    stacked layers;
    char name[NAME];
    for (int i = 0; i < FILES; i++) {
        snprintf(name, NAME, "%s/c%d", BELOW, i);
        write_text(name, name + sizeof BELOW);
    }
    // The file the copy-ups are at; FILES once they are done.
    auto* at = static_cast<volatile int*>(
        CHECK_OK(mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_ANON | MAP_SHARED, -1, 0)));
    for (int round = 0; round < ROUNDS; round++) {
        check_context("round %d", round);
        int lower[FILES];
        for (int i = 0; i < FILES; i++) {
            snprintf(name, NAME, "%s/c%d", BELOW, i);
            lower[i] = CHECK_OK(open(name, O_WRONLY));
        }
        CHECK_OK(mount_union(ABOVE, BELOW, UNMNT_ABOVE));
        CHECK_OK(chdir(BELOW));
        *at = 0;
        pid_t children[2 + CHECKERS + LOOKERS];
        int count = 0;
        children[count++] = spawn_lower_file_keeper(lower, FILES, at, "c");
        for (int p = 0; p < LOOKERS; p++)
            children[count++] = spawn_looker(at, FILES, "c", true);
        for (int p = 0; p < CHECKERS; p++)
            children[count++] = spawn([=] {
                char mine[NAME];
                for (int i; (i = *at) < FILES;) {
                    snprintf(mine, NAME, "c%d", i);
                    CHECK_OK(access(mine, W_OK));
                }
            });
        children[count++] = spawn([=] {
            char mine[NAME];
            for (int i = 0; i < FILES; i++) {
                *at = i;
                sleep_ms(10); // for the others to get there first
                snprintf(mine, NAME, "c%d", i);
                switch (i % 3) {
                case 0:
                    CHECK_OK(close(CHECK_OK(open(mine, O_WRONLY))));
                    break;
                case 1:
                    CHECK_OK(chmod(mine, 0640));
                    break;
                default:
                    CHECK_OK(access(mine, W_OK));
                }
            }
        });
        wait_for_changer_then_the_rest(children, count, at, FILES, PATIENCE_S);

        for (int i = 0; i < FILES; i++) {
            snprintf(name, NAME, "c%d", i);
            CHECK_TEXT(read_file(name), name);
        }
        CHECK_OK(chdir(".."));
        CHECK_OK(unmount(BELOW, 0));
        for (int i = 0; i < FILES; i++) {
            CHECK_OK(close(lower[i]));
            snprintf(name, NAME, "%s/c%d", ABOVE, i);
            check_context("round %d, %s", round, name);
            CHECK_TEXT(read_file(name), name + sizeof ABOVE);
            CHECK_OK(unlink(name)); // so that the next round copies it up again
        }
    }
}

// Renames onto files found only below, from the directory above theirs, while other processes look the
// targets up. The rename holds the lower target, which it hands to no layer, while the upper rename takes the
// two directories again, the parent first; a lookup holds the parent while it waits for the target's
// directory, and that directory while it waits for the target. Another process keeps the lower targets busy,
// as above.
TEST(renames_onto_lower_files_meet_lookups)
{
    constexpr int FILES = 30, LOOKERS = 2, PATIENCE_S = 60;
    constexpr size_t NAME = 16;
    stacked layers;
    char name[NAME];
    int lower[FILES];
    CHECK_OK(mkdir("below/d", 0755));
    for (int i = 0; i < FILES; i++) {
        snprintf(name, NAME, "%s/d/t%d", BELOW, i);
        write_text(name, "t");
        lower[i] = CHECK_OK(open(name, O_WRONLY));
    }
    auto* at = static_cast<volatile int*>(
        CHECK_OK(mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_ANON | MAP_SHARED, -1, 0)));
    *at = 0;
    CHECK_OK(mount_union(ABOVE, BELOW, UNMNT_ABOVE));
    CHECK_OK(chdir(BELOW));
    pid_t children[1 + LOOKERS + 1];
    int count = 0;
    children[count++] = spawn_lower_file_keeper(lower, FILES, at, "t");
    for (int p = 0; p < LOOKERS; p++)
        children[count++] = spawn_looker(at, FILES, "d/t", false);
    children[count++] = spawn([=] {
        char mine[NAME];
        for (int i = 0; i < FILES; i++) {
            *at = i;
            write_text("source", "renamed");
            sleep_ms(10); // for the others to get there first
            snprintf(mine, NAME, "d/t%d", i);
            CHECK_OK(rename("source", mine));
        }
    });
    wait_for_changer_then_the_rest(children, count, at, FILES, PATIENCE_S);
    for (int i = 0; i < FILES; i++) {
        snprintf(name, NAME, "d/t%d", i);
        CHECK_TEXT(read_file(name), "renamed");
    }
    CHECK_OK(chdir(".."));
    CHECK_OK(unmount(BELOW, 0));
    for (const int fd : lower)
        CHECK_OK(close(fd));
    CHECK_TEXT(read_file("below/d/t0"), "t");
}

// A name that both layers hold leaves a whiteout where it was renamed from, whichever directory it goes to:
// the lower file must not show again under the old name.
TEST(renames_of_names_in_both_layers_hide_the_lower_one)
{
    stacked layers;
    CHECK_OK(mkdir("below/elsewhere", 0755));
    CHECK_OK(mount_union(ABOVE, BELOW, UNMNT_ABOVE));
    for (const char* to : {"below/renamed", "below/elsewhere/moved"}) {
        check_context(to);
        const char* from = strcmp(to, "below/renamed") == 0 ? "below/file" : "below/other";
        const int fd = CHECK_OK(open(from, O_WRONLY | O_APPEND)); // copied up: now in both layers
        CHECK_EQ(write(fd, "more\n", 5), 5);
        CHECK_OK(close(fd));
        CHECK_OK(rename(from, to));
        CHECK(!exists(from));
        CHECK(exists(to));
        char names[256];
        CHECK(entry_names("below", names, sizeof names));
        CHECK(strstr(names, strrchr(from, '/') + 1) == nullptr);
    }
    CHECK_TEXT(read_file("below/renamed"), "from the disk\nmore\n");
    CHECK_TEXT(read_file("below/elsewhere/moved"), "also below\nmore\n");

    // A rename onto another name of the same file takes the old name away, and whites it out too.
    check_context("onto another name of the file");
    const int fd = CHECK_OK(open("below/dir/inner", O_WRONLY | O_APPEND));
    CHECK_OK(close(fd));
    CHECK_OK(link("below/dir/inner", "below/dir/same"));
    CHECK_OK(rename("below/dir/inner", "below/dir/same"));
    CHECK(!exists("below/dir/inner"));
    CHECK_TEXT(read_file("below/dir/same"), "inner\n");

    CHECK_OK(unmount(BELOW, 0));
    CHECK_TEXT(read_file("below/file"), "from the disk\n");
}

// A lower file with two names is one node, which keeps the name it was first found under: a removal of the
// other name whites out the name removed.
TEST(removing_one_name_of_a_lower_file_with_two)
{
    stacked layers;
    CHECK_OK(link("below/file", "below/dir/again"));
    CHECK_OK(mount_union(ABOVE, BELOW, UNMNT_ABOVE));
    CHECK(exists("below/file")); // the node is found, and named, here first
    CHECK_OK(unlink("below/dir/again"));
    CHECK(!exists("below/dir/again"));
    CHECK_TEXT(read_file("below/file"), "from the disk\n");
    CHECK(!exists("above/file"));
    CHECK_OK(unmount(BELOW, 0));
    CHECK(exists("below/dir/again"));
}

// A copy-up goes where the name written through lies, whatever name the node was found under before.
TEST(writing_through_one_name_of_a_lower_file_with_two)
{
    stacked layers;
    CHECK_OK(link("below/file", "below/dir/again"));
    CHECK_OK(mount_union(ABOVE, BELOW, UNMNT_ABOVE));
    CHECK(exists("below/file"));
    const int fd = CHECK_OK(open("below/dir/again", O_WRONLY | O_APPEND));
    CHECK_EQ(write(fd, "more\n", 5), 5);
    CHECK_OK(close(fd));
    CHECK_TEXT(read_file("below/dir/again"), "from the disk\nmore\n");
    CHECK_OK(unmount(BELOW, 0));
    CHECK_TEXT(read_file("above/dir/again"), "from the disk\nmore\n");
    CHECK(!exists("above/file"));
    CHECK_OK(mount_union(ABOVE, BELOW, UNMNT_ABOVE));
    CHECK_TEXT(read_file("below/dir/again"), "from the disk\nmore\n");
    CHECK_TEXT(read_file("below/file"), "from the disk\n");
    CHECK_OK(unmount(BELOW, 0));
}

// The statistics of a union count the lower layer's blocks in the upper layer's, whatever size a layer says
// its blocks have: a user-space file system may say 0.
TEST(statistics_over_a_layer_without_a_block_size)
{
    memory_server::faults faults;
    faults.no_block_size = true;
    const pid_t server = memory_server::start("m", 0, faults);
    CHECK_OK(mkdir(BELOW, 0777));
    CHECK_OK(mount_union("m", BELOW, UNMNT_ABOVE, MNT_RDONLY));
    struct statvfs fs;
    CHECK_OK(statvfs1(BELOW, &fs, ST_WAIT));
    CHECK_EQ(fs.f_bsize, 0u);
    CHECK(fs.f_blocks >= 1000u);
    CHECK_OK(unmount(BELOW, 0));
    CHECK_OK(unmount("m", 0));
    CHECK_CHILD(server);
}

TEST(directories_of_both_layers_merge_their_link_counts)
{
    stacked layers;
    for (const char* path : {"below/five", "below/five/a", "below/five/b", "below/five/c", "above/five",
                             "below/two", "above/two"})
        CHECK_OK(mkdir(path, 0755));
    CHECK_OK(mount_union(ABOVE, BELOW, UNMNT_ABOVE));
    CHECK_EQ(links_of("below/five"), 7u); // 2 above and 5 below
    CHECK_EQ(links_of("below/two"), 2u);  // 2 and 2
    CHECK_OK(unmount(BELOW, 0));
}

TEST(a_full_upper_layer_leaves_the_lower_file_whole)
{
    static constexpr size_t LENGTH = 2 << 20;
    stacked layers(1 << 20);
    char* pattern = static_cast<char*>(malloc(LENGTH));
    for (size_t i = 0; i < LENGTH; i++)
        pattern[i] = char(i * 7 + i / 4096);
    const int out = CHECK_OK(open("below/big", O_CREAT | O_WRONLY, 0644));
    CHECK_EQ(write(out, pattern, LENGTH), ssize_t(LENGTH));
    CHECK_OK(close(out));

    for (int round = 0; round < 2; round++) {
        check_context(round ? "after a remount" : "first mount");
        CHECK_OK(mount_union(ABOVE, BELOW, UNMNT_ABOVE));
        CHECK_ERROR(open("below/big", O_WRONLY), ENOSPC);
        size_t size;
        char* seen = read_file("below/big", &size);
        CHECK_EQ(size, LENGTH);
        CHECK(memcmp(seen, pattern, LENGTH) == 0);
        free(seen);
        CHECK_OK(unmount(BELOW, 0));
        CHECK(!exists("above/big")); // no cut copy is left to hide it
    }
    free(pattern);
}

TEST(modes_and_refusals)
{
    stacked layers;
    CHECK_ERROR(mount_union(ABOVE, BELOW, 4), EINVAL); // no mode
    CHECK_ERROR(mount_union("below/file", ABOVE, UNMNT_ABOVE), EINVAL);
    CHECK_OK(mount_union(ABOVE, BELOW, UNMNT_ABOVE | 4)); // the other bits are ignored
    CHECK_OK(unmount(BELOW, 0));

    // Below: the disk's tree takes the changes; the memory file system is only read.
    write_text("above/from-memory", "m\n");
    CHECK_OK(mount_union(ABOVE, BELOW, UNMNT_BELOW));
    CHECK_TEXT(read_file("below/from-memory"), "m\n");
    write_text("below/made", "d\n");
    CHECK_OK(unmount(BELOW, 0));
    CHECK_TEXT(read_file("below/made"), "d\n");
    CHECK(!exists("above/made"));

    // Replace: only the target shows.
    CHECK_OK(mount_union(ABOVE, BELOW, UNMNT_REPLACE));
    CHECK(!exists("below/file"));
    CHECK(exists("below/from-memory"));
    struct statvfs fs;
    CHECK_OK(statvfs1(BELOW, &fs, ST_WAIT));
    CHECK_TEXT(fs.f_mntfromname, "above");
    CHECK_OK(unmount(BELOW, 0));
}

// A directory that only its upper layer lets a user search: "." is the union's own directory, found in the
// upper layer alone.
TEST(a_dot_that_only_the_upper_layer_lets_through)
{
    stacked layers;
    CHECK_OK(chmod(BELOW, 0700));
    CHECK_OK(mount_union(ABOVE, BELOW, UNMNT_ABOVE));
    struct stat top;
    CHECK_OK(stat(BELOW, &top));
    CHECK_CHILD(spawn([&] {
        CHECK_OK(seteuid(1000));
        struct stat dot;
        CHECK_OK(stat("below/.", &dot));
        CHECK_EQ(dot.st_ino, top.st_ino);
        CHECK_EQ(dot.st_dev, top.st_dev);
    }));
    CHECK_OK(unmount(BELOW, 0));
    CHECK_OK(chmod(BELOW, 0777));
}

// The size that kern.vnode asks for follows the number of vnodes in the system.
static size_t vnode_table_size()
{
    size_t size = 0;
    CHECK_OK(sysctlbyname("kern.vnode", nullptr, &size, nullptr, 0));
    return size;
}

TEST(repeated_mounts_leave_no_vnodes_behind)
{
    stacked layers;
    const auto use = [] {
        CHECK_OK(mount_union(ABOVE, BELOW, UNMNT_ABOVE));
        CHECK_TEXT(read_file("below/dir/inner"), "inner\n");
        write_text("below/made", "round");
        CHECK_OK(unlink("below/made"));
        char names[256];
        CHECK(entry_names(BELOW, names, sizeof names));
        CHECK_OK(unmount(BELOW, 0));
    };
    use(); // the layers' own vnodes, and the shadow directory above, exist from here on
    const size_t before = vnode_table_size();
    for (int round = 0; round < 200; round++) {
        check_context("round %d", round);
        use();
    }
    CHECK_EQ(vnode_table_size(), before);
}

TEST(the_upper_file_system_forced_away)
{
    stacked layers;
    CHECK_OK(mount_union(ABOVE, BELOW, UNMNT_ABOVE));
    const int fd = CHECK_OK(open("below/file", O_RDONLY));
    CHECK_OK(unmount(ABOVE, MNT_FORCE));
    struct stat st;
    CHECK_ERROR(stat(BELOW, &st), EINVAL);
    CHECK_OK(close(fd));
    CHECK_OK(unmount(BELOW, 0));
    CHECK_TEXT(read_file("below/file"), "from the disk\n");
    mount_memory(ABOVE); // for the fixture's unmount
}

// Whether the file that `other` has open can be locked whole by that open file.
static void check_lockable(int other, bool lockable)
{
    CHECK_CHILD(spawn([=] {
        if (lockable) {
            CHECK_OK(flock(other, LOCK_EX | LOCK_NB));
            CHECK_OK(flock(other, LOCK_UN));
        } else {
            CHECK_ERROR(flock(other, LOCK_EX | LOCK_NB), EWOULDBLOCK);
        }
    }));
}

// A lock taken through a union lies in the layer that held the file then: an unlock after a copy-up must
// still reach it. A forced unmount of the union leaves its holders' unlocks only the dead vnode, so their
// locks go with it.
TEST(locks_taken_through_a_union_are_let_go_of_where_they_lie)
{
    stacked layers;
    const int below = CHECK_OK(open("below/file", O_RDONLY));
    CHECK_OK(mount_union(ABOVE, BELOW, UNMNT_ABOVE));
    const int locker = CHECK_OK(open("below/file", O_RDONLY));
    CHECK_OK(flock(locker, LOCK_SH));
    check_lockable(below, false);
    const int writer = CHECK_OK(open("below/file", O_RDWR)); // copies the file up
    CHECK_OK(flock(locker, LOCK_UN));
    check_lockable(below, true);

    CHECK_OK(flock(writer, LOCK_SH));
    const int above = CHECK_OK(open("above/file", O_RDONLY));
    check_lockable(above, false);
    CHECK_OK(unmount(BELOW, MNT_FORCE));
    check_lockable(above, true);
    for (const int fd : {below, locker, writer, above})
        CHECK_OK(close(fd));
}

static int mount_null(const char* target, const char* at)
{
    layer_args args{};
    args.target = target;
    return mount(MOUNT_NULL, at, 0, &args, sizeof args);
}

// A union and a layer stacked either way, the middle one forced away under a file open for writing through
// the top one. The file at the bottom must not be left counting that writer, which no close will ever take
// back: its last release would find it still written.
TEST(a_writer_through_a_union_and_a_layer_outlives_the_middle_one)
{
    CHECK_OK(mkdir("bottom", 0777));
    CHECK_OK(mkdir("middle", 0777));
    CHECK_OK(mkdir("top", 0777));
    struct stack {
        const char* name;
        bool union_on_top;
    };
    for (const stack& order : {stack{"a union above a layer", true}, stack{"a layer above a union", false}}) {
        check_context("%s", order.name);
        mount_memory("bottom");
        write_text("bottom/file", "x");
        if (order.union_on_top) {
            CHECK_OK(mount_null("bottom", "middle"));
            CHECK_OK(mount_union("middle", "top", UNMNT_ABOVE));
        } else {
            CHECK_OK(mount_union("bottom", "middle", UNMNT_ABOVE));
            CHECK_OK(mount_null("middle", "top"));
        }
        const int writer = CHECK_OK(open("top/file", O_RDWR));
        CHECK_OK(unmount("middle", MNT_FORCE));
        CHECK_OK(close(writer));
        CHECK_OK(unmount("top", 0));
        CHECK_TEXT(read_file("bottom/file"), "x");
        CHECK_OK(unmount("bottom", 0));
    }
}

// An opener or a reader of a fifo in the upper layer waits there with the vnode unlocked, and a forced
// unmount takes the union's node away meanwhile. The waiter must come back through the dead node without
// keeping the upper fifo locked, once the other side wakes it: the fifo stays usable from above. An open that
// finds its node gone fails, as a dead node's open does.
TEST(a_waiter_above_outlives_a_forced_unmount)
{
    stacked layers;
    for (const bool in_open : {false, true}) {
        check_context(in_open ? "waiting in open" : "waiting in read");
        const char* above = in_open ? "above/opened" : "above/read";
        const char* through = in_open ? "below/opened" : "below/read";
        CHECK_OK(mkfifo(above, 0666));
        CHECK_OK(mount_union(ABOVE, BELOW, UNMNT_ABOVE));
        const pid_t waiter = wait_in_fifo(through, in_open, [](auto) {});
        CHECK_OK(unmount(BELOW, MNT_FORCE));
        const int writer = CHECK_OK(open(above, O_RDWR | O_NONBLOCK));
        CHECK_EQ(write(writer, "x", 1), 1);
        CHECK_CHILD(waiter);
        CHECK_OK(close(writer));
        const int again = CHECK_OK(open(above, O_RDWR | O_NONBLOCK));
        CHECK_OK(close(again));
    }
}

// What was opened through a union's node and is still open when a forced unmount takes the node is closed in
// its layer: a reader of the fifo there sees the writer go, whether the fifo is the upper layer's or, with no
// twin above, the disk's. A device, here the one-reader kernel log, stays open for its descriptor, which goes
// on reading it, and is closed with it.
TEST(opens_through_a_union_are_closed_in_their_layer_when_it_goes)
{
    stacked layers;
    for (const bool in_upper : {true, false}) {
        check_context(in_upper ? "fifo above" : "fifo below");
        const char* name = in_upper ? "above/fifo" : "below/fifo";
        CHECK_OK(mkfifo(name, 0666));
        const int reader = CHECK_OK(open(name, O_RDONLY | O_NONBLOCK));
        CHECK_OK(mount_union(ABOVE, BELOW, UNMNT_ABOVE));
        const int writer = CHECK_OK(open("below/fifo", O_WRONLY | O_NONBLOCK));
        CHECK_OK(unmount(BELOW, MNT_FORCE));
        char byte;
        CHECK_EQ(read(reader, &byte, 1), 0); // no writer left: the end of the file, not EAGAIN
        CHECK_OK(close(writer));
        CHECK_OK(close(reader));
        CHECK_OK(unlink(name));
    }

    struct stat st;
    CHECK_OK(stat("/dev/klog", &st));
    CHECK_OK(mknod("above/klog", S_IFCHR | 0600, st.st_rdev));
    CHECK_OK(mount_union(ABOVE, BELOW, UNMNT_ABOVE));
    const int log = CHECK_OK(open("below/klog", O_RDONLY | O_NONBLOCK));
    CHECK_OK(unmount(BELOW, MNT_FORCE));
    CHECK_ERROR(open("/dev/klog", O_RDONLY | O_NONBLOCK), EBUSY);
    char text[64];
    CHECK(read(log, text, sizeof text) > 0 || errno == EAGAIN);
    CHECK_OK(close(log));
    CHECK_OK(close(CHECK_OK(open("/dev/klog", O_RDONLY | O_NONBLOCK))));
    CHECK_OK(unlink("above/klog"));
}

// A terminal's open waits in the upper layer, with the vnode unlocked, for the other side; a forced unmount
// meanwhile leaves the union's node to its users as the device's own vnode. The open that then ends above
// fails as it would through a dead node, and is closed there: the terminal's next first open starts with
// fresh modes.
TEST(an_opener_above_outlives_a_forced_unmount_that_keeps_the_device)
{
    stacked layers;
    struct stat st;
    CHECK_OK(stat("/dev/ttyp7", &st));
    CHECK_OK(mknod("above/ttyp7", S_IFCHR | 0600, st.st_rdev));
    CHECK_OK(mount_union(ABOVE, BELOW, UNMNT_ABOVE));
    const pid_t opener = spawn([] { CHECK_ERROR(open("below/ttyp7", O_RDWR), ENXIO); });
    sleep_ms(200); // into the wait for the other side
    CHECK_OK(unmount(BELOW, MNT_FORCE));
    answer_and_check_left_closed(opener, "/dev/ptyp7", "/dev/ttyp7");
    CHECK_OK(unlink("above/ttyp7"));
}
