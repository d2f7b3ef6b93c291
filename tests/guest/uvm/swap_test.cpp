// Swap files.
#include "abi/swap.h"
#include "memory.h"

static int control_swap(int command, const char* path)
{
    return swapctl(command, const_cast<char*>(path), 0);
}

// Page-out writes straight into a swap file's blocks. Cut or written, the file would hand them to whatever
// file grows next or overwrite swapped-out pages, so it takes no swapping while open for writing or mapped
// shared by a mapping that may store into it, and while in use it keeps its size and takes no new writers;
// readers are welcome.
TEST(a_swap_file_in_use_keeps_its_blocks)
{
    static char chunk[64 * 1024];
    int fd = CHECK_OK(open("swap", O_CREAT | O_RDWR, 0600));
    for (int i = 0; i < 16; i++)
        CHECK_EQ(write(fd, chunk, sizeof chunk), ssize_t(sizeof chunk));
    CHECK_ERROR(control_swap(SWCTL_ON, "swap"), ETXTBSY);
    CHECK_EQ(write(fd, chunk, sizeof chunk), ssize_t(sizeof chunk));

    // The shared mapping outlives its descriptor, and read-only for now, it may be made writable again.
    char* shared = map_file(fd, PAGE, MAP_SHARED);
    char* own_copy = map_file(fd, PAGE, MAP_PRIVATE);
    CHECK_OK(mprotect(shared, PAGE, PROT_READ));
    CHECK_OK(close(fd));
    CHECK_ERROR(control_swap(SWCTL_ON, "swap"), ETXTBSY);
    CHECK_OK(munmap(shared, PAGE));

    fd = CHECK_OK(open("swap", O_RDONLY));
    void* read_only = CHECK_OK(mmap(nullptr, PAGE, PROT_READ, MAP_SHARED, fd, 0));
    CHECK_OK(control_swap(SWCTL_ON, "swap"));
    CHECK_OK(munmap(read_only, PAGE));
    CHECK_OK(munmap(own_copy, PAGE));
    CHECK_ERROR(truncate("swap", 0), ETXTBSY);
    CHECK_ERROR(open("swap", O_WRONLY), ETXTBSY);
    CHECK_ERROR(open("swap", O_RDONLY | O_TRUNC), ETXTBSY);
    CHECK_OK(close(CHECK_OK(open("swap", O_RDONLY))));
    struct stat st;
    CHECK_OK(fstat(fd, &st));
    CHECK_EQ(st.st_size, 17 * sizeof chunk);

    CHECK_OK(control_swap(SWCTL_OFF, "swap"));
    CHECK_OK(close(fd));
    CHECK_OK(truncate("swap", 0));
    CHECK_OK(unlink("swap"));
}
