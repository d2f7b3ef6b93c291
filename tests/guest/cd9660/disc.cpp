// disc COMMAND DIRECTORY, on a disc mounted there:
//   arguments  prints the mount's ISO 9660 flags as the argument query returns them
//   handles    prints the error of a handle of a node beyond the volume, and whether a real one opens
//   mapped     compares each file named after the directory as mapped with what read() gives
#include "abi/cd9660.h"
#include "abi/mman.h"
#include "abi/mount.h"
#include "check.h"

static void print_arguments(const char* directory)
{
    cd9660_args args{};
    CHECK_EQ(mount(MOUNT_CD9660, directory, MNT_GETARGS, &args, sizeof args), sizeof args);
    CHECK(args.fspec == nullptr);
    printf("flags %x\n", unsigned(args.flags));
}

// A handle is the file system's id followed by the length, a reserved word and the node's byte address.
static void try_handles(const char* directory)
{
    alignas(8) uint8_t handle[64];
    size_t size = sizeof handle;
    CHECK_OK(getfh(directory, handle, &size));
    const int fd = CHECK_OK(fhopen(handle, size, O_RDONLY));
    CHECK_OK(close(fd));
    static constexpr size_t NUMBER_AT = sizeof(fsid_t) + 8;
    const uint64_t far_away = uint64_t{1} << 40;
    memcpy(handle + NUMBER_AT, &far_away, sizeof far_away);
    const int result = fhopen(handle, size, O_RDONLY);
    printf("beyond the volume %d %d\n", result, result < 0 ? errno : 0);
}

static void compare_mapped(const char* path)
{
    const int fd = CHECK_OK(open(path, O_RDONLY));
    struct stat status;
    CHECK_OK(fstat(fd, &status));
    const size_t size = status.st_size;
    auto* read_bytes = static_cast<char*>(malloc(size + 1));
    CHECK_EQ(pread(fd, read_bytes, size, 0), size);
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    CHECK(mapped != reinterpret_cast<void*>(-1));
    printf("%s %s\n", path, memcmp(mapped, read_bytes, size) == 0 ? "same" : "differs");
    CHECK_OK(munmap(mapped, size));
    free(read_bytes);
    CHECK_OK(close(fd));
}

int main(int argc, char** argv)
{
    if (argc >= 3 && strcmp(argv[1], "mapped") == 0) {
        for (int i = 2; i < argc; i++)
            compare_mapped(argv[i]);
        return 0;
    }
    if (argc != 3)
        usage("arguments|handles directory | mapped file...");
    if (strcmp(argv[1], "arguments") == 0)
        print_arguments(argv[2]);
    else if (strcmp(argv[1], "handles") == 0)
        try_handles(argv[2]);
    else
        usage("arguments|handles directory");
    return 0;
}
