// What the tests execute to learn about the new program. The first argument says what it is to do.
#include "abi/exec.h"
#include "check.h"

static void describe_start(char** argv)
{
    for (char** arg = argv; *arg; arg++)
        printf("[%s]", *arg);
    char** env = environ;
    for (; *env; env++)
        printf("{%s}", *env);
    for (auto* entry = reinterpret_cast<aux_entry*>(env + 1); entry->type != AT_NULL; entry++)
        if (entry->type == AT_EXECNAME)
            printf(" %s", reinterpret_cast<char*>(entry->value));
}

// For a set-id copy that was started with descriptor 1 closed.
static void check_privilege_and_crash()
{
    struct stat output, null_device;
    CHECK(getuid() != 0 && geteuid() == 0 && issetugid());
    CHECK_OK(fstat(STDOUT, &output));
    CHECK_OK(stat("/dev/null", &null_device));
    CHECK(S_ISCHR(output.st_mode) && output.st_rdev == null_device.st_rdev);
    kill(getpid(), SIGABRT);
}

static void describe_settings()
{
    sigset_t mask;
    struct sigaction first, second;
    CHECK_OK(sigprocmask(SIG_BLOCK, nullptr, &mask));
    CHECK_OK(sigaction(SIGUSR1, nullptr, &first));
    CHECK_OK(sigaction(SIGUSR2, nullptr, &second));
    printf("leader %d mask %d handlers %u %u euid %u", getpgrp() == getpid(), mask.lowest(), first.sa_handler,
           second.sa_handler, geteuid());
}

// Which of the signals the caller left pending and blocked are still pending; then they are let in.
static void describe_pending()
{
    sigset_t pending;
    CHECK_OK(sigpending(&pending));
    dprintf(STDOUT, "TERM %d URG %d", pending.has(SIGTERM), pending.has(SIGURG));
    const sigset_t blocked = sigset_t::of(SIGTERM, SIGURG);
    CHECK_OK(sigprocmask(SIG_UNBLOCK, &blocked, nullptr));
}

int main(int argc, char** argv)
{
    const auto is = [&](const char* command) { return argc > 1 && strcmp(argv[1], command) == 0; };
    if (is("exit"))
        return number_argument(argv[2]);
    if (is("open"))
        return fcntl(number_argument(argv[2]), F_GETFD, 0) == -1;
    if (is("pause"))
        sigsuspend(nullptr);
    else if (is("set-id"))
        check_privilege_and_crash();
    else if (is("settings"))
        describe_settings();
    else if (is("pending"))
        describe_pending();
    else
        describe_start(argv);
    return 0;
}
