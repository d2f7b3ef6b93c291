// agr0 is made with le0 as a port while agrctl lists its ports; le1 joins between agrctl's two requests, the
// one for the list's size and the one for the list. agrctl must list both, not fail.
#include "abi/if_agr.h"
#include "abi/ptrace.h"
#include "cloned.h"

namespace {

void change_port(int fd, int32_t command, const char* port)
{
    char name[IFNAMSIZ] = {};
    strlcpy(name, port, sizeof name);
    agr_request request = {AGRREQ_VERSION, command, name, uint32_t(strlen(name))};
    ifreq ifr = named("agr0");
    ifr.ifr_ifru.ifru_data = &request;
    CHECK_OK(ioctl(fd, SIOCSIFGENERIC, &ifr));
}

int resume(pid_t pid, int request) { return ptrace(request, pid, reinterpret_cast<void*>(TRACE_SAME_PC), 0); }

} // namespace

TEST(a_port_that_joins_while_agrctl_lists_is_listed)
{
    const int fd = control_socket();
    create(fd, "agr0");
    change_port(fd, AGRCMD_ADDPORT, "le0");

    const pid_t child = spawn([] {
        const int out = CHECK_OK(open("agr.out", O_WRONLY | O_CREAT | O_TRUNC, 0644));
        CHECK_OK(dup2(out, STDOUT));
        CHECK_OK(ptrace(TRQ_TRACE_ME, 0, nullptr, 0));
        CHECK_OK(kill(getpid(), SIGSTOP));
        const char* const argv[] = {"agrctl", "agr0", nullptr};
        execve("/sbin/agrctl", argv, nullptr);
        exit(127);
    });
    CHECK_EQ(wait_status(child), wait_stop_status(SIGSTOP));

    // Stopped at each call's entry and exit until the size has been asked for.
    bool joined = false;
    int status;
    for (;;) {
        CHECK_OK(resume(child, joined ? TRQ_CONTINUE : TRQ_SYSCALL));
        status = wait_status(child);
        if (!WIFSTOPPED(status))
            break;
        ptrace_siginfo info{};
        CHECK_OK(ptrace(TRQ_GET_SIGINFO, child, &info, sizeof info));
        if (!joined && info.info.si_code == TRAP_SYSCALL_EXIT && info.info.call.number == SYS_ioctl &&
            uint32_t(info.info.call.args[1]) == SIOCGIFGENERIC) {
            change_port(fd, AGRCMD_ADDPORT, "le1");
            joined = true;
        }
    }
    CHECK(joined);
    CHECK_EQ(status, 0);
    CHECK_TEXT(read_file("agr.out"), "agr0: 2 ports\n\tle0\n\tle1\n");
    CHECK_OK(unlink("agr.out"));
    change_port(fd, AGRCMD_REMPORT, "le0");
    change_port(fd, AGRCMD_REMPORT, "le1");
    destroy(fd, "agr0");
}
