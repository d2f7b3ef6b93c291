// Swap files.
#include "abi/swap.h"
#include "memory.h"

static int control_swap(int command, const char* path)
{
    return swapctl(command, const_cast<char*>(path), 0);
}

// Page-out writes straight into a swap file's blocks. Cut or written, the file would hand them to whatever
// file grows next or overwrite swapped-out pages, so it takes no swapping while open for writing, and while
// in use it keeps its size and takes no new writers; readers are welcome.
TEST(a_swap_file_in_use_keeps_its_blocks)
{
    static char chunk[64 * 1024];
    int fd = CHECK_OK(open("swap", O_CREAT | O_RDWR, 0600));
    for (int i = 0; i < 16; i++)
        CHECK_EQ(write(fd, chunk, sizeof chunk), ssize_t(sizeof chunk));
    CHECK_ERROR(control_swap(SWCTL_ON, "swap"), ETXTBSY);
    CHECK_EQ(write(fd, chunk, sizeof chunk), ssize_t(sizeof chunk));
    CHECK_OK(close(fd));

    fd = CHECK_OK(open("swap", O_RDONLY));
    CHECK_OK(control_swap(SWCTL_ON, "swap"));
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
