// plist DEVICE REQUEST [FILE]: passes each NUL-terminated property list in the file to the ioctl request,
// and prints the answers. On a failure the exit status is the error number.
#include "abi/ioctl.h"
#include "abi/mman.h"
#include "abi/proplib.h"
#include "check.h"

int main(int argc, char** argv)
{
    const int fd = CHECK_OK(open(argv[1], O_RDWR));
    size_t size = 1;
    char* text = argc > 3 ? read_file(argv[3], &size) : static_cast<char*>(calloc(1, size));

    for (const char* end = text + size; text < end; text += strlen(text) + 1) {
        prop_ioctl_ref ref = {text, strlen(text) + 1};
        if (ioctl(fd, number_argument(argv[2]), &ref) != 0)
            return errno;
        if (ref.text != text) {
            write_all(STDOUT, ref.text, ref.length - 1);
            CHECK_OK(munmap(ref.text, ref.length));
        }
    }
    return 0;
}
