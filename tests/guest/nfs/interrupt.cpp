// A stat() that hangs on a server that does not answer, signalled first with SIGUSR1, which must not end it,
// then with SIGINT, which must: prints how long the stat went on after SIGINT and how it ended.
#include "abi/time.h"
#include "check.h"

namespace {

void noted(int) {}

void pause_seconds(time_t seconds)
{
    const timespec wait = {seconds, 0};
    nanosleep(&wait, nullptr);
}

int64_t now_ms()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        usage("path");
    int ends[2];
    CHECK_OK(pipe(ends));
    const pid_t child = CHECK_OK(fork());
    if (child == 0) {
        signal(SIGUSR1, noted);
        signal(SIGINT, noted);
        struct stat st;
        const int result = stat(argv[1], &st);
        const int error = result == 0 ? 0 : errno;
        write_all(ends[1], &error, sizeof error);
        exit(0);
    }
    pause_seconds(2);
    CHECK_OK(kill(child, SIGUSR1));
    pause_seconds(2);
    int status;
    const bool running = waitpid(child, &status, WNOHANG) == 0;
    printf("after SIGUSR1 %s\n", running ? "still waiting" : "ended");
    const int64_t signalled = now_ms();
    CHECK_OK(kill(child, SIGINT));
    int error = -1;
    CHECK_OK(read(ends[0], &error, sizeof error));
    printf("after SIGINT ended in %lld ms with %s\n", (long long)(now_ms() - signalled),
           error ? error_name(error) : "success");
    CHECK_OK(waitpid(child, &status, 0));
    return 0;
}
