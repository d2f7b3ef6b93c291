// hostile_ultrix SEED CALLS [ENDINGS]: random calls through the Ultrix emulation, once a system test has
// rewritten this program as ECOFF. `hostile` runs it as an unprivileged batch of its own, and counts the
// calls it makes by the bytes it writes to descriptor TALLY_FD. Of the run-time it can use only what rests on
// the calls that both systems number alike: exit, read, write, close and kill.
#include "abi/compat_process.h"
#include "abi/ultrix.h"
#include "abuse/known_requests.h"
#include "check.h"

enum ultrix_call {
    U_EXIT = 1,
    U_FORK = 2,
    U_WRITE = 4,
    U_EXECV = 11,
    U_BREAK = 17,
    U_KILL = 37,
    U_MMAP = 71,
    U_MUNMAP = 73,
    U_MPROTECT = 74,
    U_SIGRETURN = 103,
    U_SIGSUSPEND = 111,
    U_SIGCLEANUP = 139,
    U_SELECT = 93,
    U_SETRLIMIT = 145,
    U_KILLPG = 146,
    U_GETPID = 20,
    U_IOCTL = 54,
    U_EXECVE = 59,
    U_VFORK = 66,
    U_SIGVEC = 108
};

// The calls that would end, replace or copy the process, signal it, change its address space or suspend it
// are made only when ENDINGS asks for them, in batches of their own.
static constexpr unsigned ENDING_CALLS[] = {
    U_EXIT,   U_FORK,     U_EXECV,     U_BREAK,      U_KILL,       U_EXECVE,    U_VFORK,  U_MMAP,
    U_MUNMAP, U_MPROTECT, U_SIGRETURN, U_SIGSUSPEND, U_SIGCLEANUP, U_SETRLIMIT, U_KILLPG, U_SELECT};
static constexpr int HIGHEST_CALL = 520; // some past the table's end
static constexpr int TALLY_FD = 100;     // as `hostile` gives it

extern "C" {
unsigned call_number;
void ultrix_start();
int ultrix_trap(...);
}

static constinit test_random dice(0);

static int ultrix(ultrix_call number, auto... arguments)
{
    call_number = number;
    return ultrix_trap(arguments...);
}
// The calls are pointed into the first part only, so that what they write past it stays in it.
static constexpr size_t SCRATCH = 8192;
static char scratch[8 * SCRATCH];

static uintptr_t argument()
{
    switch (dice.below(10)) {
    case 0:
        return 0;
    case 1:
        return uintptr_t(-1);
    case 2:
        return 0x7fffffff - dice.below(64);
    case 3:
        return 0x80000000 + dice.below(0x100000) * 4;
    case 4:
    case 5:
        return reinterpret_cast<uintptr_t>(scratch + dice.below(SCRATCH));
    case 6:
        return dice.next();
    default:
        return dice.below(64);
    }
}

int main(int, char** argv)
{
    asm("" ::"r"(ultrix_start)); // keeps it in the program
    dice = test_random(number_argument(argv[1]));
    const unsigned calls = number_argument(argv[2]);
    const bool endings = argv[3] && number_argument(argv[3]) != 0;

    // An unknown number raises SIGSYS, and so on: the batch is to go on, as long as its calls let it.
    const sigaction13 ignore = {SIG_IGN, 0, ULTRIX_SV_OLDSIG};
    for (int signo : {SIGSYS, SIGPIPE, SIGXFSZ, SIGXCPU, SIGTTIN, SIGTTOU, SIGTSTP, SIGALRM, SIGVTALRM,
                      SIGPROF, SIGUSR1, SIGUSR2, SIGHUP, SIGINT, SIGTERM, SIGQUIT})
        ultrix(U_SIGVEC, signo, &ignore, nullptr);
    const int me = ultrix(U_GETPID);

    for (unsigned i = 0; i < calls; i++) {
        call_number = dice.below(HIGHEST_CALL);
        if (endings && dice.below(3) == 0)
            call_number = ENDING_CALLS[dice.below(countof(ENDING_CALLS))];
        for (unsigned ending : ENDING_CALLS)
            if (call_number == ending && !endings)
                call_number = U_GETPID;
        uintptr_t a[6] = {argument(), argument(), argument(), argument(), argument(), argument()};
        if (dice.below(8) == 0) { // a request some driver knows, on a descriptor the batch left open
            call_number = U_IOCTL;
            a[0] = dice.below(16);
            a[1] = KNOWN_REQUESTS[dice.below(countof(KNOWN_REQUESTS))];
        }
        const unsigned number = call_number;
        static constexpr char MARK = '.';
        ultrix(U_WRITE, TALLY_FD, &MARK, 1);
        call_number = number;
        ultrix_trap(a[0], a[1], a[2], a[3], a[4], a[5]);
        if ((call_number == U_FORK || call_number == U_VFORK) && ultrix(U_GETPID) != me)
            exit(0); // a copy would only repeat the same calls
    }
    return 0;
}
