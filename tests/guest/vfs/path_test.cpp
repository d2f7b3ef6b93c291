// Looking names up, and changing them.
#include "abi/mount.h"
#include "abi/tmpfs.h"
#include "abi/vfs_stats.h"
#include "files.h"

// Runs path calls on small trees and compares each result with an expected errno, 0 standing for
// success. Most tests walk a table whose rows share one tree, so a row may depend on what earlier
// rows created or left alone. Each file made by make_tree holds its own path as its text, which
// lets a test tell which file a name reached. Later tests turn from plain look-ups to the name
// cache, changed roots, removed directories, renames and handles, and some check link counts or
// inode numbers as well.
TEST(lookup)
{
    make_tree({"link0", "dir/", "dir/file"});
    // Each link names the one before it, so opening "link32" follows 32 links down to the file
    // "link0", which is still allowed, and "link33" needs one more and gets ELOOP.
    for (int i = 1; i <= 33; i++)
        CHECK_OK(symlink(numbered("link", i - 1), numbered("link", i)));
    CHECK_OK(symlink("missing", "dangling"));
    CHECK_OK(symlink("dir/", "to_dir"));
    CHECK_OK(mkfifo("fifo", 0644));
    // The array holds 256 letters and a NUL. Starting one letter in gives a name of 255, the
    // longest that is accepted; the whole of it is one too many.
    char too_long[257] = {};
    memset(too_long, 'n', 256);

    // The order of the rows matters. "dangling" with O_EXCL must fail while its target is still
    // missing, because the link itself counts as existing; the later open without O_EXCL follows
    // the link and creates "missing", which the row after that then finds.
    const struct {
        const char* path;
        int flags, error;
    } cases[] = {
        {"link32", O_RDONLY, 0},
        {"link33", O_RDONLY, ELOOP},
        {"link1", O_NOFOLLOW, EFTYPE},
        {"to_dir/file", O_NOFOLLOW, 0},
        {too_long + 1, O_CREAT, 0},
        {too_long + 1, O_RDONLY, 0},
        {too_long, O_CREAT, ENAMETOOLONG},
        {"dir/file/", O_RDONLY, ENOTDIR},
        {"dir/file/.", O_RDONLY, ENOTDIR},
        {"fifo/name", O_RDONLY, ENOTDIR},
        {"/dev/null/name", O_RDONLY, ENOTDIR},
        {"dir//./../to_dir///file", O_RDONLY, 0},
        {"///../..", O_RDONLY, 0},
        {"", O_RDONLY, ENOENT},
        {"new/", O_CREAT, ENOENT},
        {"dir", O_WRONLY, EISDIR},
        {"dir/file", O_DIRECTORY, ENOTDIR},
        {"dir/file", O_ACCMODE, EINVAL},
        {"dangling", O_CREAT | O_EXCL, EEXIST},
        {"missing", O_RDONLY, ENOENT},
        {"dangling", O_CREAT, 0},
        {"missing", O_RDONLY, 0},
        {"/bin/sh", O_WRONLY, ETXTBSY},
    };
    for (const auto& row : cases) {
        check_context("%s", row.path);
        CHECK_EQ(try_open(row.path, row.flags), row.error);
    }
    // This pointer cannot go into the table, since check_context would read the path as a string
    // in this process.
    CHECK_EQ(try_open(reinterpret_cast<char*>(0x80000000), O_RDONLY), EFAULT);
}

// A walk through cached directories that stops at a link, a file or a missing name leaves the rest of the
// path as it was, slashes and all: each path is looked up twice, the second time through the name cache.
TEST(cached_walks_keep_the_rest_of_the_path)
{
    make_tree({"a/", "a/b/", "a/b/c/", "a/b/c/file"});
    CHECK_OK(symlink("c//", "a/b/to_c"));
    CHECK_OK(symlink("../c", "a/b/c/up"));
    // A link's text and the rest of the path must fit in MAXPATHLEN: only if the slashes the walk has passed
    // are counted off does this path.
    char long_link[48] = "c";
    memset(long_link + 1, '/', 40);
    CHECK_OK(symlink(long_link, "a/b/long"));
    // The path is 1 + 1000 + 11 = 1012 characters long. Adding the link's 41 to all of that would
    // pass 1024, but once the walk stands at "long" only "/file" is left, and 41 + 5 fits easily.
    char long_path[MAXPATHLEN] = "a";
    memset(long_path + 1, '/', 1000);
    strcpy(long_path + 1001, "b/long/file");

    const struct {
        const char* path;
        int error;
    } cases[] = {
        {"a//b///to_c//file", 0},      {"./a/b/to_c/./file", 0}, {"a/b/c/up/up//file", 0},
        {"a//b/c/file//", ENOTDIR},    {"a/b//missing", ENOENT}, {"a/b/to_c/missing/file", ENOENT},
        {"a/b/c/up/file/up", ENOTDIR}, {long_path, 0},
    };
    for (int round = 1; round <= 2; round++) {
        for (const auto& row : cases) {
            check_context("%.40s, round %d", row.path, round);
            CHECK_EQ(try_open(row.path, O_RDONLY), row.error);
            if (row.error == 0) {
                char* text = read_file(row.path);
                // An open that succeeds could still have reached the wrong file; the text shows
                // that the walk ended at the one in "a/b/c".
                CHECK_TEXT(text, "a/b/c/file");
                free(text);
            }
        }
    }
}

// The path walk asks the name cache first; FFS, asked under the directory's exclusive lock once the cache
// has found nothing, asks it once more before it searches the directory. Each question that finds nothing
// counts.
TEST(the_name_cache_counts_each_question)
{
    make_tree({"dir/", "dir/file"});
    const auto counts = [] { return sysctl_get<namecache_stats>("vfs.namecache_stats"); };
    // This brings "dir" into the name cache, so that the look-ups below can miss on "absent"
    // alone. A look-up added between two readings of the counters would change the differences.
    CHECK(exists("dir/file"));
    const namecache_stats before = counts();
    CHECK(!exists("dir/absent"));
    const namecache_stats searched = counts();
    CHECK(!exists("dir/absent"));
    const namecache_stats cached = counts();

    // The first search misses twice, once in the walk and once in FFS, and leaves an entry saying
    // that the name is absent. The second is answered by that entry: one negative hit and no new
    // miss.
    CHECK_EQ(searched.nc_misses - before.nc_misses, 2);
    CHECK_EQ(searched.nc_neghits, before.nc_neghits);
    CHECK_EQ(cached.nc_misses, searched.nc_misses);
    CHECK_EQ(cached.nc_neghits - searched.nc_neghits, 1);
}

TEST(magic_links)
{
    make_tree({"pmax/", "pmax/file", "@nothing"});
    CHECK_OK(symlink("@{machine}/file", "magic"));
    // "@nothing" is no magic name, so it must be taken literally even while magic links are on.
    CHECK_OK(symlink("@nothing", "plain"));
    CHECK(!exists("magic/") && try_open("magic", O_RDONLY) == ENOENT);

    CHECK_OK(sysctl_set("vfs.generic.magiclinks", 1));
    // Both results are kept and the setting, which is system-wide, is put back before anything is
    // checked, so a failed check does not leave it on.
    const int magic = try_open("magic", O_RDONLY), plain = try_open("plain", O_RDONLY);
    CHECK_OK(sysctl_set("vfs.generic.magiclinks", 0));
    CHECK(magic == 0 && plain == 0);
}

TEST(a_new_root_holds_its_processes)
{
    make_tree({"outside", "jail/", "jail/a/", "jail/a/b/"});
    // An absolute link starts at the root of the process that follows it, and ".." at that root
    // stays there, so after the chroot this leads to "/a".
    CHECK_OK(symlink("/../../a", "jail/up"));
    CHECK_OK(chroot("jail"));
    CHECK_TEXT(working_directory(), "/");
    CHECK(!exists("../outside") && !exists("a/../../outside"));

    CHECK_OK(chdir("up/b"));
    CHECK_TEXT(working_directory(), "/a/b");
    CHECK_OK(rename("/a", "/moved"));
    CHECK_TEXT(working_directory(), "/moved/b");
    // "/moved/b" has 8 characters and needs a ninth byte for its NUL, so this buffer is one too
    // short.
    char path[8];
    CHECK_ERROR(__getcwd(path, sizeof(path)), ERANGE);
    CHECK_OK(rmdir("/moved/b"));
    CHECK_ERROR(__getcwd(path, sizeof(path)), ENOENT);
    CHECK_EQ(try_open("new", O_CREAT), ENOENT);
}

// A directory that has been removed while a descriptor or a process still holds it takes no new names: one
// that it took could never be reached again, and a file moved into it would be lost.
static void check_removed_directory_refuses_names()
{
    make_tree({"file", "dir/", "gone/"});
    const int gone = CHECK_OK(open("gone", O_RDONLY | O_DIRECTORY));
    CHECK_OK(rmdir("gone"));
    // The calls run in order while the table is being filled, and outcome() takes each one's error
    // before the next call can overwrite errno.
    const struct {
        const char* call;
        int result;
    } cases[] = {
        {"open", outcome(openat(gone, "new", O_CREAT | O_WRONLY, 0644))},
        {"mkdir", outcome(mkdirat(gone, "new", 0755))},
        {"mkfifo", outcome(mkfifoat(gone, "new", 0644))},
        {"symlink", outcome(symlinkat("file", gone, "new"))},
        {"link", outcome(linkat(AT_FDCWD, "file", gone, "new", 0))},
        {"rename of a file", outcome(renameat(AT_FDCWD, "file", gone, "new"))},
        {"rename of a directory", outcome(renameat(AT_FDCWD, "dir", gone, "new"))},
        {"look-up of its parent", outcome(faccessat(gone, "..", F_OK, 0))},
    };
    for (const auto& row : cases) {
        check_context("%s", row.call);
        CHECK_EQ(row.result, ENOENT);
    }
    // A refused call must also leave its source alone: no link may have been counted on "file",
    // and neither rename may have taken its name away.
    CHECK_EQ(status_of("file").st_nlink, 1);
    CHECK(exists("dir"));
    CHECK_OK(close(gone));
}

// The same checks run on the file system the test starts in and then on a tmpfs, as each has its
// own code for entering names. The working directory has to leave the tmpfs before the unmount,
// which would otherwise find it busy.
TEST(a_removed_directory_refuses_names)
{
    check_removed_directory_refuses_names();
    CHECK_OK(mkdir("memory", 0755));
    tmpfs_args args{};
    args.ta_version = TMPFS_ARGS_VERSION;
    args.ta_root_mode = 0777;
    CHECK_OK(mount(MOUNT_TMPFS, "memory", 0, &args, sizeof args));
    CHECK_OK(chdir("memory"));
    check_removed_directory_refuses_names();
    CHECK_OK(chdir(".."));
    CHECK_OK(unmount("memory", 0));
}

TEST(refused_renames)
{
    make_tree({"file", "a/", "a/b/", "a/b/c/", "a/b/leaf", "full/", "full/file"});
    // Every row but the last is refused, and the last renames a file to itself, which changes
    // nothing, so all rows see the same tree. "a/b/c" to "a/b" fails because the target holds at
    // least the source.
    const struct {
        const char *from, *to;
        int error;
    } cases[] = {
        {"a", "a/new", EINVAL},    {"a", "a/b/c/new", EINVAL}, {"a/b/c", "a/b", ENOTEMPTY},
        {"a/b/..", "new", EINVAL}, {"a/.", "new", EINVAL},     {"full", "a/b/..", EINVAL},
        {"file", "full", EISDIR},  {"a", "full", ENOTEMPTY},   {"a", "file", ENOTDIR},
        {"none", "new", ENOENT},   {"file", "none/x", ENOENT}, {"file", "file", 0},
    };
    for (const auto& row : cases) {
        check_context("%s to %s", row.from, row.to);
        CHECK_EQ(outcome(rename(row.from, row.to)), row.error);
    }
    CHECK(exists("file") && exists("a/b/c") && exists("full/file") && !exists("new"));
}

TEST(renames_and_links)
{
    make_tree({"one", "other", "a/", "a/sub/", "b/", "b/empty/"});
    CHECK_OK(link("one", "two"));
    // With two names for one file, the POSIX form does nothing and both names stay, while the
    // plain rename below removes the old name and brings the count down to 1.
    CHECK_OK(__posix_rename("one", "two"));
    CHECK_EQ(status_of("one").st_nlink, 2);
    CHECK_OK(rename("one", "two"));
    CHECK(!exists("one") && status_of("two").st_nlink == 1);
    CHECK_OK(rename("two", "other"));
    CHECK_TEXT(read_file("other"), "one");

    CHECK_OK(rename("a/sub", "b/empty"));
    // The moved directory's ".." must now lead to "b", and the link it stood for moves from "a" to
    // "b": 2 is a directory without subdirectories, 3 one with a single subdirectory.
    CHECK_EQ(status_of("b/empty/..").st_ino, status_of("b").st_ino);
    CHECK(status_of("a").st_nlink == 2 && status_of("b").st_nlink == 3);

    CHECK_OK(symlink("other", "soft"));
    // link() follows the symbolic link to "other", whereas linkat() without AT_SYMLINK_FOLLOW
    // gives the link itself a second name.
    CHECK_OK(link("soft", "followed"));
    CHECK_OK(linkat(AT_FDCWD, "soft", AT_FDCWD, "itself", 0));
    CHECK_EQ(status_of("followed").st_ino, status_of("other").st_ino);
    CHECK_EQ(status_of("itself").st_ino, status_of("soft").st_ino);
    CHECK_ERROR(unlink("a"), EPERM);
    CHECK_ERROR(unlinkat(AT_FDCWD, "other", AT_REMOVEDIR), ENOTDIR);
}

// Each tries to put its directory below the other's. Should both succeed, a loop would leave the tree.
TEST(crossing_renames_finish)
{
    make_tree({"a/", "a/in/", "b/", "b/in/"});
    const auto shuttle = [](const char* home, const char* away) {
        return spawn([=] {
            // Only completed round trips count, so neither child ends until it has got through 100
            // times against the other.
            for (int moved = 0; moved < 100;) {
                if (rename(home, away) == 0) {
                    // The way back cannot be refused: while "a" is in "b/in", the path "a/in" does
                    // not exist, so the other child cannot move "b", and the same holds the other
                    // way round.
                    CHECK_OK(rename(away, home));
                    moved++;
                } else {
                    CHECK(errno == ENOENT || errno == EINVAL);
                }
                sched_yield();
            }
        });
    };
    const pid_t first = shuttle("a", "b/in/a"), second = shuttle("b", "a/in/b");
    CHECK_CHILD(first);
    CHECK_CHILD(second);
    CHECK(exists("a/in") && exists("b/in"));
}

TEST(file_handles)
{
    make_tree({"file"});
    uint32_t handle[16];
    size_t size = 0;
    // With a size of 0 the call fails but stores the size it needs, which the next call passes in.
    CHECK_ERROR(getfh("file", handle, &size), E2BIG);
    CHECK_OK(getfh("file", handle, &size));

    const int fd = CHECK_OK(fhopen(handle, size, O_RDONLY));
    CHECK_EQ(lseek(fd, 0, SEEK_END), strlen("file"));
    CHECK_OK(close(fd));
    CHECK_ERROR(fhopen(handle, size + 12, O_RDONLY), EINVAL);
    as_user(100, [&] { CHECK_ERROR(fhopen(handle, size, O_RDONLY), EPERM); });
    // The descriptor is already closed, so this removes the last use of the file, and the handle
    // must not lead to anything that takes its place.
    CHECK_OK(unlink("file"));
    CHECK_ERROR(fhopen(handle, size, O_RDONLY), ESTALE);
}
