/*
 * Turns mount option words into flag bits and back, and wraps the mount, statvfs and disk label
 * calls that go with them. One table serves both directions, so a new flag needs one entry there.
 * mount_ffs() goes through mount_block_device(), which asks mounted_device() for the device when
 * its caller gives none. mounted_device() and raw_device_path() can return static buffers that a
 * later call overwrites.
 */
#include "abi/mount.h"
#include "abi/device.h"
#include "abi/disk.h"
#include "abi/ufs.h"
#include "runtime.h"

static constexpr struct {
    const char* name;
    uint32_t flag;
} mount_options[] = {
    {"ro", MNT_RDONLY},
    {"sync", MNT_SYNCHRONOUS},
    {"async", MNT_ASYNC},
    {"log", MNT_LOG},
    {"noexec", MNT_NOEXEC},
    {"nosuid", MNT_NOSUID},
    {"nodev", MNT_NODEV},
    {"noatime", MNT_NOATIME},
    {"relatime", MNT_RELATIME},
    {"discard", MNT_DISCARD},
    {"extattr", MNT_EXTATTR},
    {"nfs4acls", MNT_NFS4ACLS},
    {"posix1eacls", MNT_POSIX1EACLS},
    {"force", MNT_FORCE},
    {"reload", MNT_RELOAD},
    {"update", MNT_UPDATE},
};

static bool apply_option(const char* name, size_t length, uint32_t* flags)
{
    // `name` points into the option list and has no NUL of its own, so the lengths must agree
    // before the bytes are compared.
    auto is = [&](const char* word) { return strlen(word) == length && memcmp(word, name, length) == 0; };

    if (is("rw")) {
        *flags &= ~MNT_RDONLY;
        return true;
    }
    for (const auto& option : mount_options) {
        if (is(option.name)) {
            *flags |= option.flag;
            return true;
        }
    }
    return false;
}

bool parse_mount_options(const char* options, uint32_t* flags)
{
    // Flags are changed in place and in order, so "ro,rw" ends writable. Empty pieces, as in
    // "ro,,sync", are skipped; an unknown word stops the scan with the earlier words already
    // applied.
    while (*options) {
        const char* end = options;
        while (*end && *end != ',' && !isspace(*end))
            ++end;
        if (end != options && !apply_option(options, end - options, flags))
            return false;
        options = *end ? end + 1 : end;
    }
    return true;
}

void print_mount_options(uint32_t flags)
{
    printf("%s", flags & MNT_RDONLY ? "ro" : "rw");
    for (const auto& option : mount_options) {
        // "ro" is masked out because the first word printed has already told it.
        if (flags & option.flag & ~MNT_RDONLY)
            printf(",%s", option.name);
    }
}

// The kernel mounts the root without a path for its device: the node that has its number stands for it.
const char* mounted_device(const char* path)
{
    static struct statvfs mounted;
    if (statvfs1(path, &mounted, ST_NOWAIT) != 0)
        return nullptr;
    if (mounted.f_mntfromname[0] == '/')
        return mounted.f_mntfromname;

    char disk[16];
    int partition;
    size_t disk_size = sizeof(disk), partition_size = sizeof(partition);
    if (sysctlbyname("kern.root_device", disk, &disk_size, nullptr, 0) != 0 ||
        sysctlbyname("kern.root_partition", &partition, &partition_size, nullptr, 0) != 0)
        return nullptr;
    // Partitions are lettered from 'a': disk "sd0" with partition 4 gives "/dev/sd0e".
    snprintf(mounted.f_mntfromname, sizeof(mounted.f_mntfromname), "/dev/%s%c", disk, 'a' + partition);
    return mounted.f_mntfromname;
}

int mount_ffs(const char* device, const char* path, uint32_t flags)
{
    return mount_block_device("ffs", device, path, flags);
}

// The file systems on a block device take the same argument: the device's path.
int mount_block_device(const char* type, const char* device, const char* path, uint32_t flags)
{
    // A null device stands for the one already mounted at `path`, as when only the flags of a
    // mount change.
    ufs_args arguments = {const_cast<char*>(device ?: mounted_device(path))};
    return mount(type, path, flags, &arguments, sizeof(arguments));
}

struct statvfs* mounted_file_systems(int* count)
{
    // The first call only counts; a failure counts as zero and is left for the second call to
    // report. The caller frees the array.
    const size_t size = max(getvfsstat(nullptr, 0, ST_NOWAIT), 0) * sizeof(struct statvfs);
    auto mounts = static_cast<struct statvfs*>(malloc(size));
    if (!mounts || (*count = getvfsstat(mounts, size, ST_WAIT)) < 0)
        die("mounted file systems");
    return mounts;
}

const char* raw_device_path(const char* name)
{
    if (strchr(name, '/'))
        return name;
    static char path[64];
    snprintf(path, sizeof path, "/dev/r%s", name);
    return path;
}

bool partition_extent(int fd, uint64_t* sectors, uint32_t* sector_size)
{
    struct stat status;
    disklabel label;
    if (fstat(fd, &status) != 0 || ioctl(fd, DIOCGDINFO, &label) != 0)
        return false;
    // The minor number holds both disk and partition: were there 16 partitions to a disk, minor 19
    // would be index 3. An index past the label's count gives zero sectors, not a failure.
    const unsigned index = minor(status.st_rdev) % DISK_NPARTITIONS;
    *sectors = index < label.partition_count ? label.partitions[index].size : 0;
    *sector_size = label.sector_size;
    return true;
}
