// The memory file system: its limits, names, directory positions, whiteouts, handles and file data.
#include "abi/device.h"
#include "abi/mman.h"
#include "memory.h"

static constexpr int64_t MEBIBYTE = 1 << 20;
static constexpr uint64_t NODE_CAP = 0x7fffffff;

TEST(limits_follow_the_arguments)
{
    // A size below one page, or a negative one, means no limit, and so does a node limit of 0 or
    // 3. With a size but no node limit, one node is allowed for each 1024 bytes and three more:
    // 4096 gives 4 + 3 = 7 and a mebibyte 1024 + 3 = 1027. A stated limit of 50 is kept.
    static constexpr struct {
        int64_t size;
        uint64_t nodes;
        int64_t shown_size;
        uint64_t shown_nodes;
    } cases[] = {
        {0, 0, -1, NODE_CAP}, {4095, 0, -1, NODE_CAP},       {-5, 3, -1, NODE_CAP},
        {4096, 0, 4096, 7},   {MEBIBYTE, 0, MEBIBYTE, 1027}, {MEBIBYTE, 50, MEBIBYTE, 50},
    };
    CHECK_OK(mkdir(MOUNTED, 0755));
    for (const auto& row : cases) {
        check_context("size %lld, nodes %llu", static_cast<long long>(row.size),
                      static_cast<unsigned long long>(row.nodes));
        // The mode carries file type bits above the permissions. They must be dropped, both in the
        // arguments read back and in the root's own mode.
        CHECK_OK(mount_memory(memory_arguments(row.size, row.nodes, 0170751)));
        const tmpfs_args shown = mounted_arguments();
        CHECK_EQ(shown.ta_size_max, row.shown_size);
        CHECK_EQ(shown.ta_nodes_max, row.shown_nodes);
        CHECK_EQ(shown.ta_root_mode, 0751);
        struct stat root;
        CHECK_OK(stat(MOUNTED, &root));
        CHECK_EQ(root.st_mode, S_IFDIR | 0751);
        CHECK_EQ(root.st_nlink, 2);
        CHECK_OK(unmount(MOUNTED, 0));
    }
}

TEST(bad_arguments_are_refused)
{
    CHECK_OK(mkdir(MOUNTED, 0755));
    tmpfs_args args = memory_arguments();
    args.ta_version = 2;
    CHECK_ERROR(mount_memory(args), EINVAL);
    // The arguments start afresh for each case, so that one bad field at a time causes the
    // refusal.
    args = memory_arguments();
    args.ta_root_uid = -1;
    CHECK_ERROR(mount_memory(args), EINVAL);
    args = memory_arguments();
    CHECK_ERROR(mount(MOUNT_TMPFS, MOUNTED, 0, &args, sizeof args - 8), EINVAL);
}

TEST(node_limit_admits_one_less)
{
    static constexpr uint64_t LIMIT = 8;
    memory_mount mounted(memory_arguments(0, LIMIT));
    char name[32];
    // With a limit of 8 the loop makes files 1 to 6. Together with the root that is seven nodes,
    // and an eighth is refused whatever its kind.
    for (uint64_t i = 1; i < LIMIT - 1; i++) { // the root is one
        snprintf(name, sizeof name, "m/%llu", static_cast<unsigned long long>(i));
        write_text(name, "");
    }
    CHECK_ERROR(open("m/last", O_CREAT | O_WRONLY, 0644), ENOSPC);
    CHECK_ERROR(mkdir("m/last", 0755), ENOSPC);
    CHECK_ERROR(symlink("x", "m/last"), ENOSPC);

    // An update below the count is refused; one without a limit keeps it.
    CHECK_ERROR(mount_memory(memory_arguments(0, 4), MNT_UPDATE), EBUSY);
    CHECK_OK(mount_memory(memory_arguments(0, 2), MNT_UPDATE));
    CHECK_EQ(mounted_arguments().ta_nodes_max, LIMIT);
    // Six nodes remain, so a limit of 7 is accepted. It admits one less than it says, as before,
    // and the next file is refused at once.
    CHECK_OK(unlink("m/1"));
    CHECK_OK(mount_memory(memory_arguments(0, LIMIT - 1), MNT_UPDATE));
    CHECK_EQ(mounted_arguments().ta_nodes_max, LIMIT - 1);
    CHECK_ERROR(open("m/last", O_CREAT | O_WRONLY, 0644), ENOSPC);
}

TEST(growing_write_ends_at_the_size_limit)
{
    memory_mount mounted(memory_arguments(MEBIBYTE));
    // These counts are compared with those at the end, which shows that the big file gave back all
    // its space and its node.
    const struct statvfs before = memory_counts();
    CHECK_EQ(before.f_bsize, 4096);
    CHECK_BETWEEN(before.f_blocks, 1, MEBIBYTE / 4096);

    static char chunk[64 * 1024];
    fill_pattern(chunk, sizeof chunk, 17);
    const int fd = CHECK_OK(open("m/big", O_CREAT | O_RDWR, 0644));
    off_t written = 0;
    int error = 0;
    for (;;) {
        // A write must either store the whole 64 KiB or fail; a short count would fail the check
        // below. A mebibyte holds 16 such pieces, so the loop ends after 16 writes at the latest.
        const ssize_t result = write(fd, chunk, sizeof chunk);
        if (result < 0) {
            error = errno;
            break;
        }
        CHECK_EQ(result, sizeof chunk);
        written += result;
        CHECK(written <= MEBIBYTE);
    }
    CHECK_EQ(error, ENOSPC);
    struct stat status;
    CHECK_OK(fstat(fd, &status));
    // The failed write must not have made the file longer.
    CHECK_EQ(status.st_size, written);
    CHECK_EQ(pread(fd, chunk, sizeof chunk, written - off_t(sizeof chunk)), sizeof chunk);
    CHECK(has_pattern(chunk, sizeof chunk, 17));

    // The use cannot be taken below what is held; the limit can grow.
    CHECK_ERROR(mount_memory(memory_arguments(written / 2), MNT_UPDATE), EBUSY);
    // A refused update leaves the earlier limit in force.
    CHECK_EQ(mounted_arguments().ta_size_max, MEBIBYTE);
    CHECK_OK(mount_memory(memory_arguments(2 * MEBIBYTE), MNT_UPDATE));
    // The descriptor still stands at the end of the file, so this continues where the refused
    // write could not.
    CHECK_EQ(write(fd, chunk, sizeof chunk), sizeof chunk);

    CHECK_OK(close(fd));
    // The file has to go before the limit is taken back to one mebibyte, since by now it may hold
    // more than that. The original limit is restored so that the free counts can be compared.
    CHECK_OK(unlink("m/big"));
    CHECK_OK(mount_memory(memory_arguments(MEBIBYTE), MNT_UPDATE));
    const struct statvfs after = memory_counts();
    CHECK_EQ(after.f_bfree, before.f_bfree);
    CHECK_EQ(after.f_ffree, before.f_ffree);
    CHECK_EQ(after.f_files, before.f_files);
}

TEST(root_mode_update_is_masked_and_applies_at_once)
{
    memory_mount mounted(memory_arguments(0, 0, 0777));
    write_text("m/file", "x");
    // Looks the file up as an ordinary user in a child, so that this process stays root for the
    // updates.
    const auto search = [] {
        CHECK_CHILD(spawn([] {
            become_user(1000);
            struct stat status;
            CHECK_OK(stat("m/file", &status));
        }));
    };
    search();
    CHECK_OK(mount_memory(memory_arguments(0, 0, 0170777), MNT_UPDATE));
    struct stat root;
    CHECK_OK(stat(MOUNTED, &root));
    CHECK_EQ(root.st_mode, S_IFDIR | 0777);
    // The lookup is repeated because the root's mode was replaced while in use; type bits left in
    // it would show here or in the check above.
    search();

    tmpfs_args closed = memory_arguments(0, 0, 0700);
    // With mode 0700 and another owner, user 1000 has no right to search the root. The lookup must
    // fail although the same name was found a moment ago.
    closed.ta_root_uid = 5;
    CHECK_OK(mount_memory(closed, MNT_UPDATE));
    CHECK_OK(stat(MOUNTED, &root));
    CHECK_EQ(root.st_uid, 5);
    CHECK_CHILD(spawn([] {
        become_user(1000);
        struct stat status;
        CHECK_ERROR(stat("m/file", &status), EACCES);
    }));
}

// Where a read of the directory stands now.
static off_t position(int fd) { return CHECK_OK(lseek(fd, 0, SEEK_CUR)); }

TEST(directory_positions_survive_changes)
{
    memory_mount mounted;
    const int fd = CHECK_OK(open(MOUNTED, O_RDONLY | O_DIRECTORY));
    {
        // Room for a single small record makes the reads stop after "." and then after "..". In an
        // empty directory the position is then 2, which also stands for the end.
        const listing dot(fd, DIRENT_MINSIZE);
        CHECK_EQ(dot.count, 1);
        CHECK_TEXT(dot.entries[0].name, ".");
        CHECK_EQ(position(fd), 1);
        const listing dotdot(fd, DIRENT_MINSIZE);
        CHECK_EQ(dotdot.count, 1);
        CHECK_TEXT(dotdot.entries[0].name, "..");
        CHECK_EQ(position(fd), 2);
        CHECK_EQ(listing(fd, 1024).count, 0);
    }

    const char* names[] = {"m/a", "m/b", "m/c", "m/d", "m/e"};
    for (const char* name : names)
        write_text(name, "");
    CHECK_OK(lseek(fd, 0, SEEK_SET));
    CHECK_EQ(listing(fd, 2 * DIRENT_MINSIZE + 16).count, 3); // ".", ".." and "a"
    // This position belongs to the entry "b" itself and is not a count of the entries before it.
    // That is why removing "a" does not shift it.
    const off_t at_b = position(fd);

    // Other entries go, and one is renamed in place: the read goes on where it stopped.
    CHECK_OK(unlink("m/a"));
    CHECK_OK(unlink("m/d"));
    CHECK_OK(rename("m/b", "m/bee"));
    CHECK_EQ(position(fd), at_b);
    // "d" is gone and "b" appears once, under its new name and in its old place. The read ends at
    // position 2 again.
    const listing rest(fd, 1024);
    CHECK_EQ(rest.count, 3);
    CHECK_TEXT(rest.entries[0].name, "bee");
    CHECK_TEXT(rest.entries[1].name, "c");
    CHECK_TEXT(rest.entries[2].name, "e");
    CHECK_EQ(position(fd), 2);

    // A position whose entry has gone is refused.
    CHECK_OK(lseek(fd, at_b, SEEK_SET));
    CHECK_OK(unlink("m/bee"));
    char buffer[512];
    CHECK_ERROR(getdents(fd, buffer, sizeof buffer), EINVAL);
    // The refused read leaves the position where it was.
    CHECK_EQ(position(fd), at_b);

    // A move to another directory gives the entry a new place there, after the others.
    CHECK_OK(mkdir("m/sub", 0755));
    write_text("m/sub/z", "");
    CHECK_OK(rename("m/c", "m/sub/c"));
    const int sub = CHECK_OK(open("m/sub", O_RDONLY | O_DIRECTORY));
    const listing moved(sub, 1024);
    CHECK_EQ(moved.count, 4);
    // "z" was there first, so "c" follows it, although "c" is the older file.
    CHECK_TEXT(moved.entries[2].name, "z");
    CHECK_TEXT(moved.entries[3].name, "c");
    struct stat status;
    CHECK_OK(stat("m/sub", &status));
    CHECK_EQ(moved.entries[0].fileno, status.st_ino);
    CHECK_OK(close(sub));
    CHECK_OK(close(fd));
}

TEST(a_removed_directory_reads_empty)
{
    memory_mount mounted;
    CHECK_OK(mkdir("m/gone", 0755));
    // The open descriptor keeps the directory in existence after its name has gone. Reading it
    // then gives no records, not even "." and "..".
    const int fd = CHECK_OK(open("m/gone", O_RDONLY | O_DIRECTORY));
    CHECK_OK(rmdir("m/gone"));
    CHECK_EQ(listing(fd, 1024).count, 0);
    CHECK_ERROR(open("m/gone/x", O_CREAT | O_WRONLY, 0644), ENOENT);
    CHECK_OK(close(fd));
}

TEST(whiteouts_hide_names_until_replaced)
{
    memory_mount mounted;
    CHECK_OK(mknod("m/w", S_IFWHT, 0));
    struct stat status;
    // A whiteout is an entry that says a name is absent: lookups fail, yet the directory listing
    // shows it with a type of its own.
    CHECK_ERROR(stat("m/w", &status), ENOENT);
    {
        const int fd = CHECK_OK(open(MOUNTED, O_RDONLY | O_DIRECTORY));
        const listing seen(fd, 1024);
        const int at = seen.find("w");
        CHECK(at >= 0);
        CHECK_EQ(seen.entries[at].type, DT_WHT);
        CHECK_EQ(seen.entries[at].fileno, 1);
        CHECK_OK(close(fd));
    }
    CHECK_OK(stat(MOUNTED, &status));
    // The directory's size is 24 for each entry besides "." and "..", so whiteouts count towards
    // it. The tests use the size to tell one entry from two.
    CHECK_EQ(status.st_size, 24);

    // A file made over it takes its place; a directory made over one is opaque.
    write_text("m/w", "file");
    CHECK_OK(stat(MOUNTED, &status));
    // Still one entry, so the file replaced the whiteout and was not added beside it.
    CHECK_EQ(status.st_size, 24);
    CHECK_OK(mknod("m/d", S_IFWHT, 0));
    CHECK_OK(mkdir("m/d", 0755));
    CHECK_OK(stat("m/d", &status));
    CHECK_EQ(status.st_flags & UF_OPAQUE, UF_OPAQUE);

    // A directory holding only whiteouts can be removed, but is not empty for rename.
    CHECK_OK(mkdir("m/d2", 0755));
    CHECK_OK(mknod("m/d/hidden", S_IFWHT, 0));
    // An empty directory may replace another empty one, but here the target holds a whiteout.
    // rmdir on the same directory succeeds.
    CHECK_ERROR(rename("m/d2", "m/d"), ENOTEMPTY);
    CHECK_OK(rmdir("m/d"));

    // A rename onto a whiteout leaves one entry of the name.
    CHECK_OK(mknod("m/target", S_IFWHT, 0));
    CHECK_OK(rename("m/w", "m/target"));
    {
        const int fd = CHECK_OK(open(MOUNTED, O_RDONLY | O_DIRECTORY));
        const listing seen(fd, 1024);
        // The old name "w" is gone, "d" was removed, and "target" is there once.
        CHECK_EQ(seen.count, 4); // ".", "..", "d2", "target"
        CHECK(seen.find("target") >= 0);
        CHECK_OK(close(fd));
    }
    char* text = read_file("m/target");
    // The contents came along with the rename, so the entry now names the file and not the
    // whiteout.
    CHECK_TEXT(text, "file");
    free(text);

    // A whiteout made over one leaves one entry of the name, which a file made over it then replaces.
    CHECK_OK(mknod("m/twice", S_IFWHT, 0));
    CHECK_OK(mknod("m/twice", S_IFWHT, 0));
    write_text("m/twice", "made");
    text = read_file("m/twice");
    CHECK_TEXT(text, "made");
    free(text);
    CHECK_OK(unlink("m/twice"));

    CHECK_OK(mknod("m/again", S_IFWHT, 0));
    CHECK_OK(undelete("m/again"));
    // The first call removed the whiteout itself, so there is nothing left to undo.
    CHECK_ERROR(undelete("m/again"), ENOENT);
    CHECK_OK(stat(MOUNTED, &status));
    // "d2" and "target" are what remains, two entries of 24.
    CHECK_EQ(status.st_size, 2 * 24);
}

TEST(handles_of_removed_files_are_stale)
{
    memory_mount mounted;
    write_text("m/file", "contents");
    char handle[64];
    // The size is both input and output: the room on the way in, the handle's real length on the
    // way out. It is therefore set again before the second getfh.
    size_t size = sizeof handle;
    CHECK_OK(getfh("m/file", handle, &size));
    const int fd = CHECK_OK(fhopen(handle, size, O_RDONLY));
    // The file must not be open when it is unlinked, or its node would live on and could not be
    // used again for the new file.
    CHECK_OK(close(fd));

    struct stat old;
    CHECK_OK(stat("m/file", &old));
    CHECK_OK(unlink("m/file"));
    CHECK_ERROR(fhopen(handle, size, O_RDONLY), ESTALE);

    // A new file takes the freed node's address, and so its number; the generation tells them apart.
    write_text("m/new", "");
    struct stat reused;
    CHECK_OK(stat("m/new", &reused));
    // Without this reuse of the number the next check would prove little, as the old handle would
    // simply name a node that no longer exists.
    CHECK_EQ(reused.st_ino, old.st_ino);
    CHECK_ERROR(fhopen(handle, size, O_RDONLY), ESTALE);
    size = sizeof handle;
    CHECK_OK(getfh("m/new", handle, &size));
    CHECK_OK(close(CHECK_OK(fhopen(handle, size, O_RDONLY))));
}

TEST(file_data_keeps_holes_and_zeros)
{
    memory_mount mounted;
    const int fd = CHECK_OK(open("m/f", O_CREAT | O_RDWR, 0644));
    // Writing at 100 into an empty file leaves a hole of 100 bytes in front, which must read as
    // zeros. The size becomes 100 + 10.
    CHECK_EQ(pwrite(fd, "0123456789", 10, 100), 10);
    struct stat status;
    CHECK_OK(fstat(fd, &status));
    CHECK_EQ(status.st_size, 110);
    char buffer[4096];
    CHECK_EQ(pread(fd, buffer, sizeof buffer, 0), 110);
    for (int i = 0; i < 100; i++)
        CHECK_EQ(buffer[i], 0);
    CHECK(memcmp(buffer + 100, "0123456789", 10) == 0);

    // A cut inside a page and an extension read zeros where the file was cut.
    CHECK_OK(ftruncate(fd, 104));
    CHECK_OK(ftruncate(fd, 5000));
    CHECK_EQ(pread(fd, buffer, sizeof buffer, 0), sizeof buffer);
    CHECK(memcmp(buffer + 100, "0123", 4) == 0);
    for (size_t i = 104; i < sizeof buffer; i++)
        CHECK_EQ(buffer[i], 0);

    // Pages stored through a mapping of a sparse file.
    static constexpr size_t LENGTH = 1 << 20;
    CHECK_OK(ftruncate(fd, LENGTH));
    auto* mapped = static_cast<uint8_t*>(mmap(nullptr, LENGTH, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    CHECK(mapped != reinterpret_cast<uint8_t*>(-1));
    // The step is 17 pages, so pages 2, 19, 36 and so on up to 240 are stored to and those between
    // stay holes. Each gets its own page number, which fits a byte and is never 0, so a missing or
    // misplaced page is noticed.
    for (size_t offset = 8192; offset < LENGTH; offset += 65536 + 4096)
        mapped[offset] = uint8_t(offset >> 12);
    CHECK_OK(munmap(mapped, LENGTH));
    for (size_t offset = 8192; offset < LENGTH; offset += 65536 + 4096) {
        uint8_t pair[2];
        // Reads through the descriptor what was stored through the mapping. The second byte of
        // each page was not written and must be 0.
        CHECK_EQ(pread(fd, pair, 2, offset), 2);
        CHECK_EQ(pair[0], uint8_t(offset >> 12));
        CHECK_EQ(pair[1], 0);
    }
    CHECK_OK(fstat(fd, &status));
    CHECK_EQ(status.st_size, LENGTH);
    CHECK_OK(close(fd));
}

TEST(names_links_and_their_errors)
{
    memory_mount mounted;
    write_text("m/f", "x");
    CHECK_OK(link("m/f", "m/g"));
    struct stat status;
    CHECK_OK(stat("m/g", &status));
    CHECK_EQ(status.st_nlink, 2);
    CHECK_OK(mkdir("m/d", 0755));
    CHECK_OK(mkdir("m/d/e", 0755));
    CHECK_OK(stat("m/d", &status));
    // A directory has two links of its own, its name and its ".", and one more for the ".." of
    // each subdirectory. "d" has "e", and the root has "d".
    CHECK_EQ(status.st_nlink, 3);
    CHECK_OK(stat(MOUNTED, &status));
    CHECK_EQ(status.st_nlink, 3);

    CHECK_ERROR(rmdir("m/d"), ENOTEMPTY);
    // A directory cannot be moved to a place below itself, which would cut both off from the tree.
    CHECK_ERROR(rename("m/d", "m/d/e/inside"), EINVAL);
    CHECK_ERROR(open("m/f/x", O_RDONLY), ENOTDIR);
    CHECK_ERROR(unlink("m/d"), EPERM);
    char buffer[16];
    const int dir = CHECK_OK(open("m/d", O_RDONLY | O_DIRECTORY));
    CHECK_ERROR(read(dir, buffer, sizeof buffer), EISDIR);
    CHECK_OK(close(dir));
    CHECK_OK(mknod("m/null", S_IFCHR | 0666, makedev(3, 2)));
    CHECK_OK(stat("m/null", &status));
    CHECK_EQ(status.st_rdev, makedev(3, 2));
    const int null = CHECK_OK(open("m/null", O_WRONLY));
    // The node leads to the device with those numbers and not to stored data: the byte is accepted
    // by the device.
    CHECK_EQ(write(null, "x", 1), 1);
    CHECK_OK(close(null));
    CHECK_OK(mkfifo("m/fifo", 0644));
    CHECK_OK(stat("m/fifo", &status));
    CHECK(S_ISFIFO(status.st_mode));
    CHECK_ERROR(open("m/none", O_RDONLY), ENOENT);

    // Moving a directory moves its parent's link.
    CHECK_OK(rename("m/d/e", "m/e"));
    CHECK_OK(stat("m/d", &status));
    CHECK_EQ(status.st_nlink, 2);
    CHECK_OK(stat(MOUNTED, &status));
    // "e" now hangs from the root, which has 2 + 2 links, while "d" is back to its own two.
    CHECK_EQ(status.st_nlink, 4);
    CHECK_OK(rename("m/d", "m/e")); // onto an empty directory
    CHECK_OK(stat(MOUNTED, &status));
    // "d" took the place of the empty "e", so the root has lost one subdirectory.
    CHECK_EQ(status.st_nlink, 3);
    CHECK_ERROR(stat("m/d", &status), ENOENT);

    // Symbolic links, also an empty one.
    CHECK_OK(symlink("f", "m/l"));
    char target[16];
    // readlink returns the length and adds no terminating zero, so the one character is compared
    // by itself.
    CHECK_EQ(readlink("m/l", target, sizeof target), 1);
    CHECK_EQ(target[0], 'f');
    CHECK_OK(lstat("m/l", &status));
    CHECK_EQ(status.st_size, 1);
    CHECK_OK(symlink("", "m/empty"));
    CHECK_EQ(readlink("m/empty", target, sizeof target), 0);

    // Append-only and immutable files.
    CHECK_OK(chflags("m/f", UF_APPEND));
    CHECK_ERROR(open("m/f", O_WRONLY), EPERM);
    // Append-only allows opening for writing if all writes go to the end; the plain open above is
    // refused.
    const int fd = CHECK_OK(open("m/f", O_WRONLY | O_APPEND));
    CHECK_OK(close(fd));
    CHECK_ERROR(unlink("m/f"), EPERM);
    CHECK_ERROR(link("m/f", "m/h"), EPERM);
    CHECK_ERROR(chmod("m/f", 0600), EPERM);
    CHECK_OK(chflags("m/f", UF_IMMUTABLE));
    CHECK_ERROR(open("m/f", O_WRONLY | O_APPEND), EPERM);
    // The flags have to be cleared before the file can be unlinked. Even an immutable file lets
    // its flags be changed.
    CHECK_OK(chflags("m/f", 0));
    CHECK_OK(unlink("m/f"));
}

// A refused lookup must not leave the name cache believing that the name is gone.
TEST(a_refused_lookup_leaves_the_name)
{
    memory_mount mounted;
    write_text("m/original", "");
    CHECK_OK(link("m/original", "m/file")); // a name that the cache has not seen
    struct stat status;
    // The lookup fails because "file" is not a directory, after "file" itself was found. The name
    // has to be found again straight afterwards.
    CHECK_ERROR(stat("m/file/below", &status), ENOTDIR);
    CHECK_OK(stat("m/file", &status));

    CHECK_OK(mkdir("m/sticky", 0755));
    // In a sticky directory anyone may add names, but a name may be removed just by the owner of
    // the file or of the directory. "closed" differs in that others cannot write to it at all,
    // hence EACCES there and EPERM here.
    CHECK_OK(chmod("m/sticky", 01777));
    write_text("m/sticky/mine", "root's");
    CHECK_OK(mkdir("m/closed", 0755));
    write_text("m/closed/kept", "");
    CHECK_CHILD(spawn([] {
        become_user(1000);
        CHECK_ERROR(unlink("m/sticky/mine"), EPERM);
        CHECK_ERROR(unlink("m/closed/kept"), EACCES);
        write_text("m/sticky/theirs", "");
        // A rename onto an existing name removes that name, so it needs the same right as the
        // unlink above.
        CHECK_ERROR(rename("m/sticky/theirs", "m/sticky/mine"), EPERM);
        struct stat status;
        CHECK_OK(stat("m/sticky/mine", &status));
        CHECK_OK(stat("m/closed/kept", &status));
    }));
    // Checked in the parent as well, since the name cache is not private to the process whose
    // lookup was refused.
    CHECK_OK(stat("m/sticky/mine", &status));
}

TEST(read_only_update_and_other_devices)
{
    memory_mount mounted;
    write_text("m/file", "kept");
    const int open_for_writing = CHECK_OK(open("m/file", O_WRONLY));
    // A file open for writing stops the change to read-only; once it is closed the same request
    // succeeds.
    CHECK_ERROR(mount_memory(memory_arguments(), MNT_UPDATE | MNT_RDONLY), EBUSY);
    CHECK_OK(close(open_for_writing));
    CHECK_OK(mount_memory(memory_arguments(), MNT_UPDATE | MNT_RDONLY));
    CHECK_ERROR(open("m/file", O_WRONLY), EROFS);
    CHECK_ERROR(open("m/new", O_CREAT | O_WRONLY, 0644), EROFS);
    CHECK_ERROR(unlink("m/file"), EROFS);
    CHECK_ERROR(chmod("m/file", 0600), EROFS);
    char* text = read_file("m/file");
    CHECK_TEXT(text, "kept");
    free(text);
    // An update without MNT_RDONLY makes the mount writable again, which the next write relies on.
    CHECK_OK(mount_memory(memory_arguments(), MNT_UPDATE));
    write_text("m/new", "");

    // Names do not move between file systems.
    CHECK_ERROR(rename("m/new", "elsewhere"), EXDEV);
    CHECK_ERROR(link("m/new", "elsewhere"), EXDEV);
}

// The path limits: the file system's own answers, the generic ones behind them, and a name neither holds.
TEST(path_limits_answer_from_both_tables)
{
    static constexpr struct {
        int name;
        long value;
    } answers[] = {
        {_PC_LINK_MAX, 32767}, {_PC_NAME_MAX, NAME_MAX}, {_PC_PATH_MAX, PATH_MAX}, {_PC_PIPE_BUF, 512},
        {_PC_NO_TRUNC, 1},     {_PC_FILESIZEBITS, 64},   {_PC_ACL_EXTENDED, 0},
    };
    memory_mount mounted;
    for (const auto& row : answers) {
        check_context("name %d", row.name);
        CHECK_EQ(pathconf(MOUNTED, row.name), row.value);
    }
    CHECK_ERROR(pathconf(MOUNTED, _PC_MAX_CANON), EINVAL);
}

TEST(lengths_near_the_largest_file)
{
    // This is 2 to the power 63 less one page, the last page boundary that a signed 64-bit offset
    // can hold.
    static constexpr off_t LARGEST = 0x7FFFFFFFFFFFF000;
    memory_mount mounted(memory_arguments(64 * 4096));
    const int fd = CHECK_OK(open("m/f", O_CREAT | O_RDWR, 0644));
    CHECK_ERROR(ftruncate(fd, LARGEST + 1), EFBIG);
    CHECK_ERROR(ftruncate(fd, LARGEST), ENOSPC); // a length is charged whole, holes and all
    // The first byte would still fit at LARGEST - 1, but the second would lie past the limit. The
    // whole write is refused, and the size stays 0.
    CHECK_ERROR(pwrite(fd, "xy", 2, LARGEST - 1), EFBIG);
    struct stat status;
    CHECK_OK(fstat(fd, &status));
    CHECK_EQ(status.st_size, 0);
    CHECK_OK(close(fd));
}

// Setting a file's times is a change of its status, as on every other file system.
TEST(setting_times_changes_the_status_time)
{
    memory_mount mounted;
    write_text("m/f", "x");
    struct stat before, after;
    CHECK_OK(stat("m/f", &before));
    // The pause of 20 milliseconds is several clock ticks long, so a new status time cannot equal
    // the old one merely because the clock had not moved.
    const timespec pause = {0, 20'000'000};
    CHECK_OK(nanosleep(&pause, nullptr));
    // The access time comes first, then the modification time. Both lie far in the past, so
    // neither could be mistaken for the status time.
    const timespec times[] = {{10}, {20}};
    CHECK_OK(utimensat(AT_FDCWD, "m/f", times, 0));
    CHECK_OK(stat("m/f", &after));
    CHECK_EQ(after.st_atim.tv_sec, 10);
    CHECK_EQ(after.st_mtim.tv_sec, 20);
    CHECK(after.st_ctim.tv_sec > before.st_ctim.tv_sec ||
          (after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec > before.st_ctim.tv_nsec));
}

// A link made over a whiteout takes its place, as a new file would: the name has one entry.
TEST(a_link_onto_a_whiteout_takes_its_place)
{
    memory_mount mounted;
    write_text("m/f", "linked");
    CHECK_OK(mknod("m/w", S_IFWHT, 0));
    CHECK_OK(link("m/f", "m/w"));
    const int fd = CHECK_OK(open(MOUNTED, O_RDONLY | O_DIRECTORY));
    const listing seen(fd, 1024);
    CHECK_EQ(seen.count, 4); // ".", "..", "f", "w"
    const int at = seen.find("w");
    CHECK(at >= 0);
    CHECK(seen.entries[at].type == DT_REG);
    CHECK_OK(close(fd));
    struct stat status;
    CHECK_OK(stat(MOUNTED, &status));
    CHECK_EQ(status.st_size, 2 * 24);
    // Removing the link does not bring the whiteout back, and the file is left with its first name
    // alone.
    CHECK_OK(unlink("m/w"));
    CHECK_ERROR(stat("m/w", &status), ENOENT);
    CHECK_OK(stat("m/f", &status));
    CHECK_EQ(status.st_nlink, 1);
}

// rename() of one name of a file onto another drops the first name with the directories unlocked since the
// look-up that took it out of the name cache, so a look-up meanwhile may have put it back. One process holds
// the target directory while its reads of it wait for the disk, so that the rename waits there; another
// keeps looking the first name up.
TEST(a_name_renamed_onto_another_of_its_file_is_gone)
{
    memory_mount mounted;
    constexpr size_t BUFFER = 8 * 4096;
    static char page_bytes[BUFFER];
    // The file lies outside the mount, so its pages can be dropped from memory and must then be
    // read from the disk.
    write_file("pages", page_bytes, sizeof page_bytes); // on the disk
    CHECK_OK(mkdir("m/from", 0755));
    CHECK_OK(mkdir("m/to", 0755));
    write_text("m/to/other", "");
    char name[200];
    // Each name has 196 times 'n' and three digits, 199 characters. A hundred such records take
    // more than 20000 bytes, so one read of the directory touches several pages of the buffer.
    memset(name, 'n', sizeof(name) - 4);
    for (int i = 0; i < 100; i++) { // records enough for several pages
        snprintf(name + sizeof(name) - 4, 4, "%03d", i);
        char path[sizeof(name) + 8];
        snprintf(path, sizeof(path), "m/to/%s", name);
        write_text(path, "");
    }

    const pid_t reader = spawn([] {
        const int fd = CHECK_OK(open("pages", O_RDWR));
        char* pages =
            static_cast<char*>(CHECK_OK(mmap(nullptr, BUFFER, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)));
        const int dir = CHECK_OK(open("m/to", O_RDONLY | O_DIRECTORY));
        for (;;) {
            // Drops the file's pages from memory, so that getdents, which copies its records into
            // that mapping, has to wait for the disk while it holds the directory.
            CHECK_OK(msync(pages, BUFFER, MS_SYNC | MS_INVALIDATE));
            CHECK_OK(lseek(dir, 0, SEEK_SET));
            CHECK_OK(getdents(dir, pages, BUFFER));
        }
    });
    const pid_t looker = spawn([] {
        // The result does not matter, since the name comes and goes during a round. The lookups
        // are there to put it back into the cache at the wrong moment.
        for (struct stat status;;)
            stat("m/from/name", &status);
    });
    struct stat status;
    for (int round = 0; round < 400; round++) {
        check_context("round %d", round);
        CHECK_OK(link("m/to/other", "m/from/name"));
        // Both names belong to one file, so the rename has nothing to move and just removes the
        // first name. That makes every round start from the same state.
        CHECK_OK(rename("m/from/name", "m/to/other"));
        CHECK_ERROR(stat("m/from/name", &status), ENOENT);
    }
    // Neither child ends by itself, and both use the mount, so they must be gone before it is
    // unmounted at the end of the test.
    for (const pid_t child : {reader, looker}) {
        CHECK_OK(kill(child, SIGKILL));
        CHECK_KILLED(child, SIGKILL);
    }
    CHECK_OK(stat("m/to/other", &status));
    // After all the rounds one name is left, and the link count must agree.
    CHECK_EQ(status.st_nlink, 1);
}
