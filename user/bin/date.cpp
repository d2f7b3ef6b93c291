// Shows the time, or sets it to a count of seconds since 1970.
#include "runtime.h"

int main(int argc, char** argv)
{
    if (argc > 2)
        usage("[seconds]");

    timespec now = {.tv_sec = argc == 2 ? number_argument(argv[1]) : 0};
    if ((argc == 2 && clock_settime(CLOCK_REALTIME, &now) != 0) || clock_gettime(CLOCK_REALTIME, &now) != 0)
        die("clock");
    printf("%s UTC\n", format_time(now.tv_sec));
    return 0;
}
