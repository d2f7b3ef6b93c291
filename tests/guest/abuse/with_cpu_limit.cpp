// with_cpu_limit SECONDS PROGRAM [ARGUMENT...]: runs the program with that much processor time at most, so
// that one that only loops ends by SIGXCPU, and then SIGKILL, in good time.
#include "abi/resource.h"
#include "check.h"

int main(int, char** argv)
{
    const rlim_t seconds = number_argument(argv[1]);
    const rlimit limit = {seconds, seconds + 1};
    CHECK_OK(setrlimit(RLIMIT_CPU, &limit));
    execve(argv[2], argv + 2, nullptr);
    return 127;
}
