// Fingerprinted files changed after a check. The system test loads the fingerprints and sets the level.
#include "abi/layer.h"
#include "abi/mman.h"
#include "abi/mount.h"
#include "abi/stat.h"
#include "check.h"

// The exit status of the program run in a child, or the error its execve() failed with.
static int run_program(const char* path)
{
    const char* argv[] = {path, nullptr};
    const pid_t pid = CHECK_OK(fork());
    if (pid == 0) {
        execve(path, argv, nullptr);
        _exit(errno);
    }
    return WEXITSTATUS(wait_status(pid));
}

static off_t size_of(const char* path)
{
    struct stat status;
    CHECK_OK(stat(path, &status));
    return status.st_size;
}

// Needs /grown fingerprinted as a program, at level 1.
TEST(program_grown_by_name_is_checked_again)
{
    CHECK_EQ(run_program("/grown"), 0);
    CHECK_OK(truncate("/grown", size_of("/grown") + 1));
    CHECK_EQ(run_program("/grown"), EPERM);
}

// Needs /mapped fingerprinted as a program, at level 1.
TEST(program_changed_through_a_mapping_is_checked_again)
{
    const size_t size = size_of("/mapped");
    const int fd = CHECK_OK(open("/mapped", O_RDWR));
    auto bytes =
        static_cast<uint8_t*>(CHECK_OK(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)));
    CHECK_OK(close(fd));

    CHECK_EQ(run_program("/mapped"), 0);
    bytes[size - 1] ^= 1;
    CHECK_OK(msync(bytes, size, MS_SYNC));
    CHECK_EQ(run_program("/mapped"), EPERM);
    CHECK_OK(munmap(bytes, size));
}

// Needs /layered fingerprinted as a program, at level 1.
TEST(program_written_through_a_loopback_mount_is_checked_again)
{
    CHECK_EQ(run_program("/layered"), 0);
    CHECK_OK(mkdir("upper", 0755));
    layer_args args{};
    args.target = "/";
    CHECK_OK(mount(MOUNT_NULL, "upper", 0, &args, sizeof args));
    const int fd = CHECK_OK(open("upper/layered", O_WRONLY | O_APPEND));
    CHECK_EQ(write(fd, "!", 1), 1);
    CHECK_OK(close(fd));
    CHECK_EQ(run_program("upper/layered"), EPERM);
    CHECK_OK(unmount("upper", 0));
    CHECK_EQ(run_program("/layered"), EPERM);
}

// Needs /kept fingerprinted as a file. Raises the level to 2, after which no program without a fingerprint
// runs: the last test of a boot.
TEST(fingerprinted_file_keeps_its_size)
{
    const off_t size = size_of("/kept");
    CHECK_OK(sysctl_set("kern.veriexec.strict", 2));
    CHECK_ERROR(truncate("/kept", 0), EPERM);
    CHECK_EQ(size_of("/kept"), size);
}
