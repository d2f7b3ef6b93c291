// sleep seconds: a decimal number, fractions allowed.
#include "runtime.h"

int main(int argc, char** argv)
{
    if (argc != 2)
        usage("seconds");
    const char* text = argv[1];
    timespec left;
    if (!seconds_span(text, &left))
        usage("seconds");
    while (nanosleep(&left, &left) != 0) {
        if (errno != EINTR)
            die(text);
    }
    return 0;
}
