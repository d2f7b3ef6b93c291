// Signals as user programs see them: numbers, sets, actions, alternate stacks and signal information.
#pragma once

#include "abi/types.h"

inline constexpr int SIGHUP = 1;
inline constexpr int SIGINT = 2;
inline constexpr int SIGQUIT = 3;
inline constexpr int SIGILL = 4;
inline constexpr int SIGTRAP = 5;
inline constexpr int SIGABRT = 6;
inline constexpr int SIGEMT = 7;
inline constexpr int SIGFPE = 8;
inline constexpr int SIGKILL = 9;
inline constexpr int SIGBUS = 10;
inline constexpr int SIGSEGV = 11;
inline constexpr int SIGSYS = 12;
inline constexpr int SIGPIPE = 13;
inline constexpr int SIGALRM = 14;
inline constexpr int SIGTERM = 15;
inline constexpr int SIGURG = 16;
inline constexpr int SIGSTOP = 17;
inline constexpr int SIGTSTP = 18;
inline constexpr int SIGCONT = 19;
inline constexpr int SIGCHLD = 20;
inline constexpr int SIGTTIN = 21;
inline constexpr int SIGTTOU = 22;
inline constexpr int SIGIO = 23;
inline constexpr int SIGXCPU = 24;
inline constexpr int SIGXFSZ = 25;
inline constexpr int SIGVTALRM = 26;
inline constexpr int SIGPROF = 27;
inline constexpr int SIGWINCH = 28;
inline constexpr int SIGINFO = 29;
inline constexpr int SIGUSR1 = 30;
inline constexpr int SIGUSR2 = 31;
inline constexpr int SIGPWR = 32;
inline constexpr int SIGRTMIN = 33;
inline constexpr int SIGRTMAX = 63;
inline constexpr int NSIG = 64;

// A set of signals. It has room for 128, of which the first 63 exist.
struct sigset_t {
    static constexpr int word_count = 4;
    static constexpr int word_bits = 32;

    uint32_t bits[word_count];

    static constexpr sigset_t all() { return {{~0u, ~0u, ~0u, ~0u}}; }

    template <typename... Signals>
    static constexpr sigset_t of(Signals... signals)
    {
        sigset_t set{};
        (set.add(signals), ...);
        return set;
    }

    constexpr bool has(int signo) const { return (bits[word(signo)] & bit(signo)) != 0; }
    constexpr void add(int signo) { bits[word(signo)] |= bit(signo); }
    constexpr void remove(int signo) { bits[word(signo)] &= ~bit(signo); }

    // The lowest signal in the set, or 0.
    constexpr int lowest() const
    {
        if (bits[0] != 0)
            return __builtin_ctz(bits[0]) + 1;
        const uint32_t high = bits[1] & ~bit(NSIG);
        return high != 0 ? __builtin_ctz(high) + word_bits + 1 : 0;
    }

    constexpr sigset_t& operator|=(const sigset_t& other)
    {
        for (int i = 0; i < word_count; i++)
            bits[i] |= other.bits[i];
        return *this;
    }

    constexpr sigset_t& operator&=(const sigset_t& other)
    {
        for (int i = 0; i < word_count; i++)
            bits[i] &= other.bits[i];
        return *this;
    }

    constexpr sigset_t& operator-=(const sigset_t& other)
    {
        for (int i = 0; i < word_count; i++)
            bits[i] &= ~other.bits[i];
        return *this;
    }

    friend constexpr sigset_t operator|(sigset_t a, const sigset_t& b) { return a |= b; }
    friend constexpr sigset_t operator&(sigset_t a, const sigset_t& b) { return a &= b; }
    friend constexpr sigset_t operator-(sigset_t a, const sigset_t& b) { return a -= b; }
    constexpr bool operator==(const sigset_t&) const = default;

private:
    static constexpr unsigned word(int signo) { return unsigned(signo - 1) / word_bits; }
    static constexpr uint32_t bit(int signo) { return 1u << (unsigned(signo - 1) % word_bits); }
};
static_assert(sizeof(sigset_t) == 16);

// What sigprocmask does with the new set.
inline constexpr int SIG_BLOCK = 1;
inline constexpr int SIG_UNBLOCK = 2;
inline constexpr int SIG_SETMASK = 3;

// A handler is a user address, or one of these two.
inline constexpr uintptr_t SIG_DFL = 0;
inline constexpr uintptr_t SIG_IGN = 1;

inline constexpr int SA_ONSTACK = 0x01;
inline constexpr int SA_RESTART = 0x02;
inline constexpr int SA_RESETHAND = 0x04;
inline constexpr int SA_NOCLDSTOP = 0x08;
inline constexpr int SA_NODEFER = 0x10;
inline constexpr int SA_NOCLDWAIT = 0x20;
inline constexpr int SA_SIGINFO = 0x40;
inline constexpr int SA_NOKERNINFO = 0x80; // on SIGINFO: the terminal prints no status line
inline constexpr int SA_ALLBITS = 0xff;

struct sigaction {
    uintptr_t sa_handler;
    sigset_t sa_mask;
    int sa_flags;
};
static_assert(sizeof(struct sigaction) == 24);

// Which frame a handler's return trampoline expects.
inline constexpr int SIGTRAMP_KERNEL = 0;     // old context frame, the kernel's trampoline
inline constexpr int SIGTRAMP_SIGCONTEXT = 1; // old context frame
inline constexpr int SIGTRAMP_SIGINFO = 2;    // signal information and user context

inline constexpr int SS_ONSTACK = 0x1;
inline constexpr int SS_DISABLE = 0x4;
inline constexpr size_t MINSIGSTKSZ = 8192;

struct stack_t {
    uintptr_t ss_sp;
    size_t ss_size;
    int ss_flags;
};
static_assert(sizeof(stack_t) == 12);

union sigval {
    int sival_int;
    void* sival_ptr;
};
static_assert(sizeof(sigval) == 4);

// How timers, message queues and asynchronous I/O announce an event.
inline constexpr int SIGEV_NONE = 0;
inline constexpr int SIGEV_SIGNAL = 1;
inline constexpr int SIGEV_THREAD = 2;

struct sigevent {
    int sigev_notify;
    int sigev_signo;
    sigval sigev_value;
    uintptr_t sigev_notify_function;
    uintptr_t sigev_notify_attributes;
};
static_assert(sizeof(sigevent) == 20);

// Codes that any signal may carry.
inline constexpr int SI_USER = 0;
inline constexpr int SI_QUEUE = -1;
inline constexpr int SI_TIMER = -2;
inline constexpr int SI_ASYNCIO = -3;
inline constexpr int SI_MESGQ = -4;
inline constexpr int SI_LWP = -5;
inline constexpr int SI_NOINFO = 32767;

// Codes of particular signals.
enum : int {
    ILL_ILLOPC = 1,
    ILL_ILLOPN,
    ILL_ILLADR,
    ILL_ILLTRP,
    ILL_PRVOPC,
    ILL_PRVREG,
    ILL_COPROC,
    ILL_BADSTK
};
enum : int {
    FPE_INTDIV = 1,
    FPE_INTOVF,
    FPE_FLTDIV,
    FPE_FLTOVF,
    FPE_FLTUND,
    FPE_FLTRES,
    FPE_FLTINV,
    FPE_FLTSUB
};
enum : int { SEGV_MAPERR = 1, SEGV_ACCERR };
enum : int { BUS_ADRALN = 1, BUS_ADRERR, BUS_OBJERR };
enum : int { CLD_EXITED = 1, CLD_KILLED, CLD_DUMPED, CLD_TRAPPED, CLD_STOPPED, CLD_CONTINUED };
enum : int { POLL_IN = 1, POLL_OUT, POLL_MSG, POLL_ERR, POLL_PRI, POLL_HUP };
enum : int {
    TRAP_BRKPT = 1,
    TRAP_TRACE = 2,
    TRAP_EXEC = 3,
    TRAP_CHILD = 4,
    TRAP_LWP = 5,
    TRAP_SYSCALL_ENTRY = 7,
    TRAP_SYSCALL_EXIT = 8,
};

// Why a signal was sent. The signal number and the code tell which member of the union holds.
struct signal_info {
    static constexpr int max_syscall_args = 8;

    int si_signo;
    int si_code;
    int si_errno;
    int pad;
    union {
        uint64_t words[10]; // first, so that {} zeroes the whole union
        struct {
            pid_t pid;
            uid_t uid;
            sigval value;
        } sender;
        struct {
            pid_t pid;
            uid_t uid;
            int status;
            uint32_t user_seconds;
            uint32_t system_seconds;
        } child;
        struct {
            uintptr_t addr;
            int trap;
            int trap2;
            int trap3;
        } fault;
        struct {
            int band;
            int fd;
        } io;
        struct {
            int number;
            int results[2];
            int error;
            uint64_t args[max_syscall_args];
        } call;
        struct {
            int event; // a TRACE_EVENT_ bit
            int other; // the process or LWP it concerns
        } trace;
    };
};
static_assert(sizeof(signal_info) == 96);

// The same in signal frames, wait6 and trace records, padded with zeros.
struct siginfo_t : signal_info {
    uint32_t spare[8];
};
static_assert(sizeof(siginfo_t) == 128);
