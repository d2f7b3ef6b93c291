#include "runtime.h"

int main(int argc, char** argv)
{
    if (argc != 2)
        usage("seconds");

    timespec left = {.tv_sec = number_argument(argv[1])};
    while (nanosleep(&left, &left) != 0) {
        if (errno != EINTR)
            die(argv[1]);
    }
    return 0;
}
