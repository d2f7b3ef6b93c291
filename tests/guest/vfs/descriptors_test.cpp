// The descriptor file system: each process sees its own descriptors.
#include "abi/dirent.h"
#include "abi/fdesc.h"
#include "abi/layer.h"
#include "abi/mman.h"
#include "abi/mount.h"
#include "check.h"

// Mounts the descriptor file system on "f" and compares what it shows with what plain calls report
// about the same descriptors. The tests open and stat "f/fd/N", list directories through
// list_names, and put the terminal node through mmap, a null layer, revoke and a forced unmount.
// Each test starts with mount_descriptors and takes the mount down itself. Where the set of open
// descriptors matters, the work runs in a child, which can close standard ones without harm to the
// test.
static void mount_descriptors()
{
    CHECK_OK(mkdir("f", 0755));
    CHECK_OK(mount(MOUNT_FDESC, "f", 0, nullptr, 0));
}

// The names of a directory, in order, separated by spaces.
static void list_names(int fd, char* names, size_t size)
{
    char buffer[1024];
    names[0] = '\0';
    for (int length; (length = CHECK_OK(getdents(fd, buffer, sizeof buffer))) > 0;) {
        for (int at = 0; at < length;) {
            const auto* record = reinterpret_cast<const dirent*>(buffer + at);
            CHECK_EQ(record->d_reclen, 24);
            if (names[0])
                strlcat(names, " ", size);
            strlcat(names, record->d_name, size);
            at += record->d_reclen;
        }
    }
    // The listing uses up the caller's descriptor, so a caller must not close it again.
    CHECK_OK(close(fd));
}

TEST(opening_a_descriptor_duplicates_it)
{
    mount_descriptors();
    write_text("data", "0123456789");
    const int fd = CHECK_OK(open("data", O_RDONLY));
    char path[32];
    snprintf(path, sizeof path, "f/fd/%d", fd);
    const int copy = CHECK_OK(open(path, O_RDONLY));
    CHECK(copy != fd);
    char byte;
    CHECK_EQ(read(fd, &byte, 1), 1);
    CHECK_EQ(read(copy, &byte, 1), 1);
    CHECK_EQ(byte, '1'); // one offset for both
    CHECK_EQ(lseek(fd, 0, SEEK_CUR), 2);
    CHECK_OK(close(copy));
    CHECK_OK(close(fd));
    // The path still spells a valid number, but nothing is open under it now: hence EBADF, where a
    // name that is no number gives ENOENT.
    CHECK_ERROR(open(path, O_RDONLY), EBADF);
    // Twenty nines exceed 64 bits; a parser that wrapped around could land on some other
    // descriptor.
    CHECK_ERROR(open("f/fd/99999999999999999999", O_RDONLY), ENOENT);
    CHECK_ERROR(open("f/fd/1x", O_RDONLY), ENOENT);
    CHECK_ERROR(open("f/nothing", O_RDONLY), ENOENT);
    CHECK_OK(unmount("f", 0));
}

TEST(links_terminal_and_attributes)
{
    mount_descriptors();
    char target[16] = {};
    // readlink adds no terminator; the zeroed array supplies it for the comparison below.
    CHECK_EQ(readlink("f/stdin", target, sizeof target), 4);
    CHECK_TEXT(target, "fd/0");
    struct stat link, descriptor;
    CHECK_OK(lstat("f/stderr", &link));
    CHECK(S_ISLNK(link.st_mode));
    CHECK_OK(stat("f/stdin", &descriptor));
    struct stat direct;
    CHECK_OK(fstat(0, &direct));
    CHECK_EQ(descriptor.st_ino, direct.st_ino);

    // A directory's attributes lose their execute bits.
    CHECK_OK(mkdir("dir", 0755));
    const int dir = CHECK_OK(open("dir", O_RDONLY | O_DIRECTORY));
    char path[32];
    snprintf(path, sizeof path, "f/fd/%d", dir);
    CHECK_OK(stat(path, &descriptor));
    // 0755 without the three execute bits, 0111, is 0644.
    CHECK_EQ(descriptor.st_mode & 0777, 0644);
    CHECK_OK(close(dir));

    // Without a controlling terminal there is no "tty", and it is not listed.
    CHECK_CHILD(spawn_session_leader([] {
        CHECK_ERROR(open("f/tty", O_RDWR), ENXIO);
        const int root = CHECK_OK(open("f", O_RDONLY | O_DIRECTORY));
        // Closed only after the root is open: an open takes the lowest free number, so the root
        // would otherwise become descriptor 1 and "stdout" would be listed.
        CHECK_OK(close(1));
        char names[256];
        list_names(root, names, sizeof names);
        CHECK_TEXT(names, "fd stdin stderr");
    }));
    CHECK_OK(unmount("f", 0));
}

TEST(listings_follow_the_caller)
{
    mount_descriptors();
    const int fd = CHECK_OK(open("f/fd", O_RDONLY | O_DIRECTORY));
    char buffer[64];
    // One byte short of the 24-byte record that list_names expects.
    CHECK_ERROR(getdents(fd, buffer, 23), EINVAL);
    CHECK_OK(close(fd));

    CHECK_CHILD(spawn([] {
        // Frees the low numbers, whatever was inherited, so that the next open gets exactly 3.
        for (int i = 3; i < 20; i++)
            close(i);
        const int directory = CHECK_OK(open("f/fd", O_RDONLY | O_DIRECTORY));
        CHECK_EQ(directory, 3);
        CHECK_OK(close(1));
        // Skips 4, so the listing must show gaps: 1 and 4 are missing, and 3 is the directory
        // being read.
        CHECK_EQ(dup2(0, 5), 5);
        char names[256];
        list_names(directory, names, sizeof names);
        CHECK_TEXT(names, ". .. 0 2 3 5");
    }));
    CHECK_OK(unmount("f", 0));
}

// The terminal's node has a device's type but is no device node: it cannot be mapped, and revoking it, a
// layer above it and a forced unmount under its users treat it as an ordinary file.
TEST(terminal_node_is_no_device_node)
{
    mount_descriptors();
    int terminal = CHECK_OK(open("f/tty", O_RDWR));
    CHECK(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, terminal, 0) == reinterpret_cast<void*>(-1));
    CHECK_EQ(errno, ENODEV);

    CHECK_OK(mkdir("layer", 0755));
    layer_args layer{};
    layer.target = "f";
    CHECK_OK(mount(MOUNT_NULL, "layer", 0, &layer, sizeof layer));
    struct stat through;
    CHECK_OK(stat("layer/tty", &through));
    CHECK(S_ISCHR(through.st_mode));
    CHECK_OK(unmount("layer", 0));

    CHECK_OK(revoke("f/tty"));
    char byte;
    CHECK_ERROR(read(terminal, &byte, 1), EIO);
    CHECK_OK(close(terminal));

    // Revoking ended the earlier open, not the name, which opens afresh.
    terminal = CHECK_OK(open("f/tty", O_RDWR));
    CHECK_OK(unmount("f", MNT_FORCE));
    CHECK_ERROR(read(terminal, &byte, 1), EIO);
    CHECK_OK(close(terminal));
}
