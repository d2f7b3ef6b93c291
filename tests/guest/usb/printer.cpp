// printer interrupted_read: a read of /dev/ulpt0 that a signal ends 300 ms on. Prints what it returned and
// the bytes, or the error.
#include "abi/time.h"
#include "check.h"

static void on_alarm(int) {}

int main(int, char**)
{
    const int fd = CHECK_OK(open("/dev/ulpt0", O_RDONLY));
    CHECK_OK(signal(SIGALRM, on_alarm));
    const itimerval once = {{0, 0}, {0, 300'000}};
    CHECK_OK(setitimer(ITIMER_REAL, &once, nullptr));
    char got[257] = {};
    const ssize_t n = read(fd, got, sizeof got - 1);
    if (n < 0)
        printf("error %d\n", errno);
    else
        printf("%zd %s\n", n, got);
    CHECK_OK(close(fd));
    return 0;
}
