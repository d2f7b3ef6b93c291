// sleep seconds: a decimal number, fractions allowed.
#include "runtime.h"

int main(int argc, char** argv)
{
    if (argc != 2)
        usage("seconds");
    const char* text = argv[1];
    char* end;
    timespec left = {.tv_sec = static_cast<time_t>(strtoll(text, &end, 10))};
    if (end == text && *end != '.')
        usage("seconds");
    if (*end == '.') {
        long nanoseconds = 0, scale = 100'000'000;
        for (++end; isdigit(*end); ++end, scale /= 10)
            nanoseconds += (*end - '0') * scale;
        left.tv_nsec = static_cast<int32_t>(nanoseconds);
    }
    if (*end || left.tv_sec < 0)
        usage("seconds");
    while (nanosleep(&left, &left) != 0) {
        if (errno != EINTR)
            die(text);
    }
    return 0;
}
