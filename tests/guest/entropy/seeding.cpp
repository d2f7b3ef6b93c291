// The way from an empty entropy pool to a full one. It can be gone once in a boot.
#include "abi/random.h"
#include "check.h"

TEST(root_seeds_the_pool)
{
    char first[32], second[32];
    CHECK_ERROR(getrandom(first, sizeof first, GRND_NONBLOCK), EAGAIN);
    CHECK_ERROR(getrandom(first, sizeof first, GRND_RANDOM | GRND_INSECURE), EINVAL);
    CHECK_EQ(getrandom(first, sizeof first, GRND_INSECURE), sizeof first);
    CHECK_EQ(getrandom(second, sizeof second, GRND_INSECURE), sizeof second);
    CHECK(memcmp(first, second, sizeof first) != 0);

    const pid_t reader = spawn([&] { CHECK_EQ(getrandom(first, sizeof first, 0), sizeof first); });
    const int fd = CHECK_OK(open("/dev/random", O_RDWR));
    // The 32 bytes are said to carry 256 bits, eight for each byte, and the count read back at the
    // end must be the same 256.
    rnd_data seed = {32, 256, {1, 2, 3}};
    // The child inherits a descriptor that root opened, so the refusal must depend on who calls
    // ioctl, not on how the file was opened.
    CHECK_CHILD(spawn([&] {
        become_user(5);
        CHECK_ERROR(ioctl(fd, RNDIOC_ADDDATA, &seed), EPERM);
    }));
    sleep_ms(100);
    // Zero means the reader still sleeps: the refused seed has woken nobody.
    CHECK_EQ(waitpid(reader, nullptr, WNOHANG), 0);

    CHECK_OK(ioctl(fd, RNDIOC_ADDDATA, &seed));
    CHECK_CHILD(reader);
    uint32_t bits;
    CHECK_OK(ioctl(fd, RNDIOC_GETENTCNT, &bits));
    CHECK_EQ(bits, 256);
    CHECK_EQ(getrandom(first, sizeof first, GRND_NONBLOCK), sizeof first);
    CHECK_ERROR(getrandom(nullptr, 1, 0), EFAULT);
}
