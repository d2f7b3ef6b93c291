// Extended attributes on a volume that is mounted already.
#include "abi/extattr.h"
#include "uvm/memory.h"
#include "volume.h"

// Sets, reads, lists and deletes extended attributes under both ways of storing them: in areas of
// the files' own, and in backing files below .attribute. common_behaviour() holds what the two
// share, apart from the error for an absent attribute, and leaves "file" and "heir" behind for the
// checks that its callers add. set() and check_value() go through one buffer and derive the
// pattern from the size, so a check needs only the size that was set last.
static constexpr int USER = EXTATTR_NAMESPACE_USER, SYSTEM = EXTATTR_NAMESPACE_SYSTEM;
static char buffer[20000];

static int set(const char* path, const char* name, size_t size, int attrnamespace = USER)
{
    fill_pattern(buffer, size, size);
    return extattr_set_file(path, attrnamespace, name, buffer, size);
}

// A value whose second part lies on a page that is not mapped.
static int set_faulting(const char* path, const char* name, size_t size)
{
    // The value begins size / 2 bytes before the unmapped page: of 600 bytes, 300 can be read and
    // the copy then fails midway.
    char* memory = map_memory(2 * PAGE);
    CHECK_OK(munmap(memory + PAGE, PAGE));
    memset(memory, 'x', PAGE);
    const int result = extattr_set_file(path, USER, name, memory + PAGE - size / 2, size);
    CHECK_OK(munmap(memory, PAGE));
    return result;
}

static void check_value(const char* path, const char* name, size_t size, int attrnamespace = USER)
{
    check_context("%s of %s", name, path);
    CHECK_EQ(extattr_get_file(path, attrnamespace, name, nullptr, 0), size);
    CHECK_EQ(extattr_get_file(path, attrnamespace, name, buffer, sizeof buffer), size);
    CHECK(has_pattern(buffer, size, size));
}

// Leaves "file" with the attributes "a" of 5 bytes and "bc" of 5, set in that order, for the host to look at.
static void common_behaviour(int absent)
{
    write_text("file", "text");
    CHECK_OK(mkdir("directory", 0755));
    CHECK_OK(mkfifo("fifo", 0644));
    for (const char* path : {"file", "directory", "fifo"}) {
        // "a" shrinks from 900 bytes to 5 after "bc" was added, so its replacement has to leave a
        // neighbour whole; "gone" covers an empty value.
        CHECK_OK(set(path, "a", 900));
        CHECK_OK(set(path, "gone", 0));
        CHECK_OK(set(path, "bc", 5));
        CHECK_OK(set(path, "a", 5));
        CHECK_OK(extattr_delete_file(path, USER, "gone"));
    }
    CHECK_OK(set("directory", "a", 77, SYSTEM));
    // From here on the values must come from the disk, not from memory.
    remount_volume();

    for (const char* path : {"file", "directory", "fifo"}) {
        check_value(path, "a", 5);
        check_value(path, "bc", 5);
        CHECK_ERROR(extattr_get_file(path, USER, "gone", nullptr, 0), absent);
        CHECK_ERROR(extattr_delete_file(path, USER, "gone"), absent);
    }
    check_value("directory", "a", 77, SYSTEM);
    CHECK_EQ(extattr_list_file("file", USER, nullptr, 0), 5);
    CHECK_EQ(extattr_list_file("file", USER, buffer, sizeof buffer), 5);
    // This list puts a length byte before each name, listxattr() a zero byte after it; both make 2
    // + 3 = 5 bytes. Either order of the names will do.
    CHECK(memcmp(buffer, "\1a\2bc", 5) == 0 || memcmp(buffer, "\2bc\1a", 5) == 0);
    CHECK_EQ(listxattr("file", buffer, sizeof buffer), 5);
    CHECK(memcmp(buffer, "a\0bc", 5) == 0 || memcmp(buffer, "bc\0a", 5) == 0);
    CHECK_ERROR(set_faulting("file", "bc", 600), EFAULT);
    check_value("file", "bc", 5);

    // A child gives up its user, so the parent keeps the rights it needs for the rest. Mode 0644
    // lets user 9 read "file" but not set on it, and the system namespace is closed to that user
    // even for reading.
    CHECK_CHILD(spawn([] {
        become_user(9);
        check_value("file", "a", 5);
        CHECK_ERROR(set("file", "a", 1), EACCES);
        CHECK_ERROR(extattr_get_file("directory", SYSTEM, "a", nullptr, 0), EPERM);
    }));

    // The next file of that number starts without attributes.
    CHECK_OK(unlink("fifo"));
    write_text("heir", "");
    CHECK_EQ(extattr_list_file("heir", USER, nullptr, 0), 0);
    CHECK_OK(rmdir("directory"));
}

TEST(in_areas)
{
    CHECK_OK(chdir(VOLUME));
    common_behaviour(ENOATTR);

    struct stat status;
    CHECK_OK(stat("file", &status));
    printf("inode of file: %llu\n", status.st_ino);

    // The area grows through fragments into its second block, and shrinks again.
    for (size_t size : {100, 3000, 9000, 16000, 8000, 200}) {
        CHECK_OK(set("heir", "large", size));
        CHECK_OK(set("heir", "small", 9));
        remount_volume();
        check_value("heir", "large", size);
        check_value("heir", "small", 9);
    }
    // Neither refusal may touch the old value: 200 is still the last size of the loop above.
    CHECK_ERROR(set("heir", "large", 16380), ENOSPC);
    CHECK_ERROR(set("heir", "large", 16385), EINVAL);
    CHECK_ERROR(extattr_set_file("heir", USER, "large", reinterpret_cast<void*>(8), 100), EFAULT);
    check_value("heir", "large", 200);
}

TEST(in_backing_files)
{
    CHECK_OK(chdir(VOLUME));
    CHECK_ERROR(set(".", "a", 1), EOPNOTSUPP);
    for (const char* path : {".attribute", ".attribute/user", ".attribute/system"})
        CHECK_OK(mkdir(path, 0755));
    leave_volume();
    enter_volume(MNT_EXTATTR);
    // Mounting with MNT_EXTATTR has started the attributes already.
    CHECK_ERROR(extattrctl(VOLUME, EXTATTR_CMD_START, nullptr, 0, nullptr), EBUSY);
    common_behaviour(ENODATA);

    CHECK_ERROR(set("heir", "a", 1025), ENXIO);
    // An attribute's name becomes a file name in the backing directory, so it must not lead out of
    // it.
    for (const char* name : {"../../planted", ".", ".."})
        CHECK_ERROR(set("heir", name, 1), EINVAL);
    // This file itself holds the values of "a", so the call sets an attribute on the very file it
    // writes to.
    CHECK_OK(set(".attribute/user/a", "a", 3));
    check_value(".attribute/user/a", "a", 3);

    // A refused downgrade or unmount leaves the attributes as they were.
    const int writer = CHECK_OK(open("heir", O_WRONLY));
    for (bool unmounting : {false, true}) {
        check_context(unmounting ? "unmount" : "downgrade");
        if (unmounting)
            CHECK_ERROR(unmount(VOLUME, 0), EBUSY);
        else
            CHECK_ERROR(mount_block_device("ffs", DEVICE, VOLUME, MNT_UPDATE | MNT_RDONLY | MNT_EXTATTR),
                        EBUSY);
        CHECK(volume_counts().f_flag & MNT_EXTATTR);
        check_value("file", "bc", 5);
        // Sizes 7 and then 8 show that each round's set really took effect.
        CHECK_OK(set("heir", "a", 7 + unmounting));
        check_value("heir", "a", 7 + unmounting);
    }
    CHECK_OK(close(writer));

    CHECK_OK(extattrctl(VOLUME, EXTATTR_CMD_STOP, nullptr, 0, nullptr));
    CHECK_ERROR(set("heir", "a", 1), EOPNOTSUPP);
}

// A value that grows into a hole of its backing file on a full disk: the old value stays as it was.
TEST(a_refused_set_keeps_the_old_value)
{
    constexpr size_t VALUE_SIZE = 1024, SLOT = 12 + VALUE_SIZE;
    // The block of the backing file that holds byte "at" of a file's slot. With blocks of 8192,
    // number 7 starts at 12 + 7 * 1036 = 7264 in block 0 and its slot ends in block 1, as the
    // victim's must.
    const auto block_of = [](ino_t number, size_t at) {
        return (12 + number * SLOT + at) / volume_counts().f_bsize;
    };
    // A file whose value crosses into the next block of the backing file, and one whose slot lies two on.
    const auto new_file = [](const char* format, unsigned index) {
        write_text(numbered(format, index), "");
        struct stat status;
        CHECK_OK(stat(numbered(format, index), &status));
        return status.st_ino;
    };
    leave_volume();
    enter_volume(MNT_EXTATTR);
    unsigned victim = 0;
    ino_t number;
    // 17 is the 12 bytes before the value plus the 5 of the small value, which must fit in the
    // first block.
    while (number = new_file("v%u", ++victim),
           block_of(number, 17) != block_of(number, 0) || block_of(number, SLOT) == block_of(number, 0)) {
    }
    CHECK_OK(set(numbered("v%u", victim), "v", 5));
    unsigned later = 0;
    // Writing a slot at least two blocks on leaves the block after the victim's as a hole, which
    // needs space once the value grows.
    while (block_of(new_file("l%u", ++later), 0) < block_of(number, 0) + 2) {
    }
    CHECK_OK(set(numbered("l%u", later), "v", 5));

    const int fd = CHECK_OK(open("filler", O_CREAT | O_WRONLY, 0644));
    // Large chunks fill the disk quickly, then single blocks take what is left.
    for (size_t chunk : {sizeof buffer, size_t(volume_counts().f_bsize)})
        while (write(fd, buffer, chunk) > 0) {
        }
    CHECK_OK(close(fd));
    CHECK_ERROR(set(numbered("v%u", victim), "v", VALUE_SIZE), ENOSPC);
    check_value(numbered("v%u", victim), "v", 5);
    CHECK_OK(unlink("filler"));
    // The same set succeeds once there is space, so only the full disk had stopped it.
    CHECK_OK(set(numbered("v%u", victim), "v", VALUE_SIZE));
    check_value(numbered("v%u", victim), "v", VALUE_SIZE);
}

TEST(damaged_area)
{
    check_value("/mnt/file", "a", 5);
    CHECK_ERROR(extattr_get_file("/mnt/file", USER, "bc", nullptr, 0), ENOATTR);
    // One length byte and "a": the list leaves out "bc" as well.
    CHECK_EQ(extattr_list_file("/mnt/file", USER, nullptr, 0), 2);
}
