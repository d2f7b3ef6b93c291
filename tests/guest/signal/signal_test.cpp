/*
 * Checks how signals are delivered, blocked, queued, waited for and returned from, mostly by
 * having a process signal itself or fault on purpose. Handlers record what they saw in static
 * variables, because a lambda turned into a plain function pointer can capture nothing. The
 * handler `count` and its counter `deliveries` are shared by many tests, some of which compare the
 * counter with fixed numbers and so need it to be zero when they begin. Cases that end in death,
 * and signals that must arrive while the test waits, are left to spawned children.
 */
#include "abi/mman.h"
#include "abi/resource.h"
#include "abi/time.h"
#include "abi/ucontext.h"
#include "check.h"

// Volatile, because handlers change it between two reads in the code that they interrupt.
static volatile int deliveries;

static void count(int) { deliveries = deliveries + 1; }

static void change_mask(int how, sigset_t set) { CHECK_OK(sigprocmask(how, &set, nullptr)); }

// With no new set given, sigprocmask changes nothing and only reports.
static sigset_t current_mask()
{
    sigset_t mask;
    CHECK_OK(sigprocmask(SIG_BLOCK, nullptr, &mask));
    return mask;
}

// The sender's details are filled in by the caller, so a test can claim a user that it is not and
// see whether the kernel objects.
static int queue(pid_t pid, int signo, int value, uid_t claimed_uid = geteuid())
{
    signal_info info{};
    info.si_signo = signo;
    info.si_code = SI_QUEUE;
    info.sender = {getpid(), claimed_uid, {value}};
    return sigqueueinfo(pid, &info);
}

TEST(a_fault_is_handled_on_the_alternate_stack_and_resumed)
{
    alignas(8) static char stack[MINSIGSTKSZ];
    static char* page;
    // One byte below the minimum is refused. The increment below then gives the smallest stack
    // that is allowed.
    stack_t alternate = {reinterpret_cast<uintptr_t>(stack), sizeof(stack) - 1, 0};
    CHECK_ERROR(sigaltstack(&alternate, nullptr), ENOMEM);
    alternate.ss_size++;
    CHECK_OK(sigaltstack(&alternate, nullptr));

    // Mapped for reading only, but with the right to add writing later, which the handler does.
    page = static_cast<char*>(
        CHECK_OK(mmap(nullptr, 4096, PROT_READ | PROT_MPROTECT(PROT_WRITE), MAP_ANON | MAP_PRIVATE, -1, 0)));
    CHECK_OK(signal(
        SIGSEGV,
        +[](int, siginfo_t* info, ucontext_t* context) {
            // The frame: the information, then the context 128 bytes above it, at the top of the stack.
            CHECK_EQ(reinterpret_cast<char*>(context), reinterpret_cast<char*>(info) + 128);
            CHECK_BETWEEN(info, as_number(stack), as_number(stack + sizeof(stack)));
            const stack_t disabled = {0, 0, SS_DISABLE};
            // A local variable of the handler lies below the frame, as the stack grows down. Its
            // address shows that the handler itself runs on this stack.
            CHECK_BETWEEN(&disabled, as_number(stack), as_number(info));
            // A stack cannot be disabled while a handler is running on it.
            CHECK_ERROR(sigaltstack(&disabled, nullptr), EINVAL);
            CHECK_EQ(info->fault.addr, page + 123);
            // Returning repeats the store that faulted. It succeeds only because the page can now
            // be written.
            CHECK_OK(mprotect(page, 4096, PROT_READ | PROT_WRITE));
            count(0);
        },
        SA_SIGINFO | SA_ONSTACK));

    static_cast<volatile char*>(page)[123] = 7;
    CHECK(page[123] == 7 && deliveries == 1);
    CHECK_OK(sigaltstack(nullptr, &alternate));
    // Neither in use nor disabled: the return from the handler gave the stack back.
    CHECK_EQ(alternate.ss_flags, 0);
}

// Giving the stack again from a handler that runs on it must not make the kernel forget that it is in use: a
// nested signal's frame would land on the live one.
TEST(a_stack_given_again_while_in_use_stays_in_use)
{
    alignas(8) static char stack[MINSIGSTKSZ];
    static stack_t alternate = {reinterpret_cast<uintptr_t>(stack), sizeof(stack), 0};
    // The lowest address known to be in use on the stack. The frame of a nested signal has to lie
    // below it.
    static char* live;
    CHECK_OK(sigaltstack(&alternate, nullptr));
    CHECK_OK(signal(
        SIGUSR2,
        +[](int, siginfo_t* info, ucontext_t*) { CHECK_BETWEEN(info, as_number(stack), as_number(live)); },
        SA_SIGINFO | SA_ONSTACK));
    CHECK_OK(signal(
        SIGUSR1,
        +[](int) {
            char here;
            // The address of a local marks how far down this handler has reached, for the SIGUSR2
            // handler to compare with.
            live = &here;
            CHECK_OK(sigaltstack(&alternate, nullptr));
            stack_t now;
            CHECK_OK(sigaltstack(nullptr, &now));
            CHECK_EQ(now.ss_flags, SS_ONSTACK);
            CHECK_OK(kill(getpid(), SIGUSR2));
            count(0);
        },
        SA_ONSTACK));

    const int before = deliveries;
    CHECK_OK(kill(getpid(), SIGUSR1));
    CHECK_EQ(deliveries, before + 1);
    stack_t now;
    CHECK_OK(sigaltstack(nullptr, &now));
    CHECK_EQ(now.ss_flags, 0);

    // A handler left by a jump that does not restore the stack's state leaves it marked in use. The thread
    // is off the stack all the same: so it is told, the next signal for the stack goes there, the stack may
    // be disabled, and giving it again makes it usable.
    static ucontext_t outside;
    // Static and volatile, so that the count survives the jumps, which put the registers back as
    // they were.
    static volatile int jumps;
    CHECK_OK(signal(
        SIGUSR1,
        +[](int) {
            jumps = jumps + 1;
            setcontext(&outside);
        },
        SA_ONSTACK));
    // Execution comes back here after each jump. With 0 jumps the first signal is sent, with 1 the
    // checks below run and send another, and with 2 control falls through to the end.
    CHECK_OK(getcontext(&outside));
    // Without this flag the context says nothing about the signal stack, so the jump leaves it
    // marked in use.
    outside.uc_flags &= ~UC_STACK;
    if (jumps == 0)
        CHECK_OK(kill(getpid(), SIGUSR1));
    const stack_t disabled = {0, 0, SS_DISABLE};
    if (jumps == 1) {
        CHECK_OK(sigaltstack(nullptr, &now));
        CHECK_EQ(now.ss_flags, 0);
        // No handler is live any more, so the whole stack is free and its top becomes the limit.
        live = stack + sizeof(stack);
        CHECK_OK(kill(getpid(), SIGUSR2));
        // Were the stack still taken to be in use, this would fail with EINVAL.
        CHECK_OK(sigaltstack(&disabled, nullptr));
        CHECK_OK(sigaltstack(&alternate, nullptr));
        CHECK_OK(kill(getpid(), SIGUSR1));
    }
    CHECK_EQ(jumps, 2);
    // After the second jump the stack is given again straight away, without being disabled first.
    CHECK_OK(sigaltstack(&alternate, nullptr));
    CHECK_OK(sigaltstack(nullptr, &now));
    CHECK_EQ(now.ss_flags, 0);
    live = stack + sizeof(stack);
    CHECK_OK(kill(getpid(), SIGUSR2));
    CHECK_OK(sigaltstack(&disabled, nullptr));
}

// A signal that comes while the kernel serves a page fault is delivered on the way out, which walks the
// kernel's stack to the registers the way in left there, naming each frame's function by its address. Soft
// interrupts wait meanwhile, so it must be quick: faults with a timer's signals among them take little longer
// than without.
TEST(signals_during_page_faults_come_promptly)
{
    constexpr size_t PAGES = 400;
    // Every call maps a new region, since only the first touch of a page faults. Mapping and
    // unmapping stay outside the measured time.
    const auto touch_pages = [] {
        char* region = static_cast<char*>(
            CHECK_OK(mmap(nullptr, PAGES * 4096, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0)));
        const int64_t began = now_us();
        for (size_t i = 0; i < PAGES; i++)
            static_cast<volatile char*>(region)[i * 4096] = 1;
        const int64_t took = now_us() - began;
        CHECK_OK(munmap(region, PAGES * 4096));
        return took;
    };
    CHECK_OK(signal(SIGALRM, count));
    // Both times are 1000 microseconds: a first signal after one millisecond and then one every
    // millisecond. A zero time stops the timer.
    const itimerval often = {{0, 1000}, {0, 1000}}, off = {};
    CHECK_OK(setitimer(ITIMER_REAL, &often, nullptr));
    touch_pages(); // the first signals may do work that is done once
    CHECK_OK(setitimer(ITIMER_REAL, &off, nullptr));
    const int64_t alone = touch_pages();
    // Counts only signals of the measured run, so that the check below proves that some came
    // during it.
    deliveries = 0;
    CHECK_OK(setitimer(ITIMER_REAL, &often, nullptr));
    const int64_t with_signals = touch_pages();
    CHECK_OK(setitimer(ITIMER_REAL, &off, nullptr));
    CHECK(deliveries > 0);
    // Half as long again and 8 ms more: if the run alone took 4 ms, this one may take 14 ms. The
    // fixed part keeps a short run from failing over one small delay.
    CHECK_BETWEEN(with_signals, 0, alone + alone / 2 + 8000);
}

TEST(a_fault_cannot_be_put_off)
{
    // The children below die of faults and would otherwise leave core files.
    const rlimit no_core = {0, 0};
    CHECK_OK(setrlimit(RLIMIT_CORE, &no_core));
    // The address is 0, 4, 8 or 12, all in the unmapped first page. It is worked out at run time,
    // so the compiler cannot see a store through a null pointer.
    const auto fault = [] { *reinterpret_cast<volatile int*>(now_us() % 4 * 4) = 0; };
    // Ignoring the signal would only repeat the store for ever, so the kernel has to kill the
    // process.
    CHECK_EQ(wait_status(spawn([&] { signal(SIGSEGV, SIG_IGN), fault(); })), SIGSEGV);
    CHECK_EQ(
        wait_status(spawn([&] { signal(SIGSEGV, count), change_mask(SIG_BLOCK, sigset_t::all()), fault(); })),
        SIGSEGV);

    // Nor can a handler run without a stack.
    CHECK_KILLED(spawn([] {
                     // The size is acceptable, so sigaltstack succeeds. The failure comes only at
                     // delivery, when no frame can be written at address 0, and it is SIGILL that
                     // kills and not SIGUSR1.
                     const stack_t nowhere = {0, MINSIGSTKSZ, 0};
                     CHECK_OK(sigaltstack(&nowhere, nullptr));
                     CHECK_OK(signal(SIGUSR1, count, SA_ONSTACK));
                     kill(getpid(), SIGUSR1);
                 }),
                 SIGILL);
}

TEST(real_time_signals_queue_in_order_and_others_merge)
{
    constexpr int QUEUE_MAX = 32;
    static volatile int expected;
    // Each value must be exactly the next one, so a lost, merged or reordered signal fails at
    // once.
    const auto in_order = +[](int, siginfo_t* info) {
        CHECK_EQ(info->sender.value.sival_int, expected);
        expected = expected + 1;
    };
    CHECK_OK(signal(SIGRTMIN, in_order, SA_SIGINFO));
    CHECK_OK(signal(SIGUSR1, in_order, SA_SIGINFO));

    // Everything is blocked, so that the signals gather instead of being delivered one by one.
    change_mask(SIG_BLOCK, sigset_t::all());
    for (int value = 0; value < QUEUE_MAX; value++)
        CHECK_OK(queue(getpid(), SIGRTMIN, value));
    // Values 0 to 31 fill the queue, and the thirty-third signal is refused.
    CHECK_ERROR(queue(getpid(), SIGRTMIN, QUEUE_MAX), EAGAIN);
    // All 32 handlers run before this returns, which is why the count can be checked on the next
    // line.
    change_mask(SIG_UNBLOCK, sigset_t::of(SIGRTMIN));
    CHECK_EQ(expected, QUEUE_MAX);

    CHECK_OK(queue(getpid(), SIGUSR1, -1));
    // An ordinary signal is pending only once, and the later information replaces the earlier: -1
    // is never seen, and 32 is the value then expected.
    CHECK_OK(queue(getpid(), SIGUSR1, QUEUE_MAX));
    change_mask(SIG_SETMASK, {});
    CHECK_EQ(expected, QUEUE_MAX + 1);

    // A process may not claim another user's identity to a different process.
    CHECK_ERROR(queue(getppid(), SIGURG, 0, 1000), EPERM);
    CHECK_ERROR(queue(getpid(), NSIG, 0), EINVAL);
}

TEST(waiting_for_a_signal)
{
    const sigset_t wanted = sigset_t::of(SIGUSR1);
    // Blocked first, because an unblocked SIGUSR1 would kill the process by its default action.
    change_mask(SIG_BLOCK, wanted);
    signal_info info;
    // A timeout of zero makes the call a mere look at what is pending.
    timespec timeout = {};
    CHECK_ERROR(sigtimedwait(&wanted, &info, &timeout), EAGAIN);

    timeout.tv_nsec = 100000000;
    const int64_t start = now_us();
    CHECK_ERROR(sigtimedwait(&wanted, &info, &timeout), EAGAIN);
    CHECK_BETWEEN(now_us() - start, 100000, 120000);

    const auto send_soon = [](int signo) { return spawn([&] { sleep_ms(20), kill(getppid(), signo); }); };
    const pid_t sender = send_soon(SIGUSR1);
    CHECK_EQ(sigtimedwait(&wanted, &info, nullptr), SIGUSR1);
    CHECK(info.si_code == SI_USER && info.sender.pid == sender);

    // Another signal's handler ends the wait, and leaves the time that remains.
    CHECK_OK(signal(SIGUSR2, count));
    send_soon(SIGUSR2);
    CHECK_ERROR(sigtimedwait(&wanted, &info, &timeout), ECANCELED);
    // About 20 of the 100 ms are spent when the signal comes, which leaves close to 80.
    CHECK_BETWEEN(timeout.tv_nsec, 50000000, 85000000);

    CHECK_OK(signal(SIGUSR1, count));
    send_soon(SIGUSR1);
    const sigset_t none{};
    // The empty mask lets SIGUSR1 through only while the call lasts; afterwards the old mask is
    // back.
    CHECK_ERROR(sigsuspend(&none), EINTR);
    // Two deliveries, one for each handler. The first SIGUSR1 was taken by sigtimedwait and ran
    // none.
    CHECK(deliveries == 2 && current_mask() == wanted);
}

TEST(an_interrupted_call_restarts_if_asked)
{
    int ends[2];
    CHECK_OK(pipe(ends));
    for (int flags : {SA_RESTART, 0}) {
        CHECK_OK(signal(SIGUSR1, count, flags));
        // The signal comes after 20 ms and the byte 20 ms later, so only a read that was restarted
        // lives to receive it.
        const pid_t child =
            spawn([&] { sleep_ms(20), kill(getppid(), SIGUSR1), sleep_ms(20), write(ends[1], "x", 1); });
        char byte;
        CHECK_EQ(read(ends[0], &byte, 1) == 1 ? 0 : errno, flags ? 0 : EINTR);
        CHECK_CHILD(child);
    }
}

TEST(actions_and_masks_follow_their_flags)
{
    static sigset_t mask_in_handler;
    const auto note_mask = +[](int) { mask_in_handler = current_mask(); };
    for (int flags : {0, SA_NODEFER, SA_RESETHAND}) {
        CHECK_OK(signal(SIGURG, note_mask, flags));
        CHECK_OK(kill(getpid(), SIGURG));
        // A signal is blocked during its own handler unless SA_NODEFER is set.
        CHECK_EQ(mask_in_handler.has(SIGURG), flags != SA_NODEFER);
        struct sigaction now;
        CHECK_OK(sigaction(SIGURG, nullptr, &now));
        // SA_RESETHAND puts the default action back after one delivery.
        CHECK_EQ(now.sa_handler == SIG_DFL, flags == SA_RESETHAND);
    }

    for (int signo : {0, SIGKILL, SIGSTOP, NSIG})
        CHECK_ERROR(signal(signo, SIG_IGN), EINVAL);
    CHECK_ERROR(signal(SIGUSR1, count, 0x100), EINVAL);
    const struct sigaction action = {reinterpret_cast<uintptr_t>(count), {}, 0};
    CHECK_ERROR(__sigaction_sigtramp(SIGUSR1, &action, nullptr, nullptr, SIGTRAMP_SIGINFO), EINVAL);

    change_mask(SIG_SETMASK, sigset_t::all());
    // Blocking everything succeeds, but these two are left out without an error.
    CHECK(!current_mask().has(SIGKILL) && !current_mask().has(SIGSTOP));
    CHECK_OK(kill(getpid(), SIGUSR1));
    CHECK_OK(kill(getpid(), SIGUSR2));
    // Ignoring a signal also discards one that is already pending, so only SIGUSR2 remains.
    CHECK_OK(signal(SIGUSR1, SIG_IGN));
    sigset_t pending;
    CHECK_OK(sigpending(&pending));
    CHECK(pending == sigset_t::of(SIGUSR2));
}

TEST(the_parent_hears_of_each_change)
{
    const sigset_t wanted = sigset_t::of(SIGCHLD);
    // SIGCHLD is discarded by default. With a handler set and the signal blocked, it stays pending
    // for sigtimedwait.
    CHECK_OK(signal(SIGCHLD, count));
    change_mask(SIG_BLOCK, wanted);
    const pid_t child = spawn([] { sleep_ms(100000); });
    static constexpr struct {
        int signo, code;
    } changes[] = {{SIGSTOP, CLD_STOPPED}, {SIGCONT, CLD_CONTINUED}, {SIGTERM, CLD_KILLED}};
    for (const auto& change : changes) {
        signal_info info;
        CHECK_OK(kill(child, change.signo));
        // Each change is collected before the next is caused, because a second SIGCHLD would merge
        // with a pending one.
        CHECK_EQ(sigtimedwait(&wanted, &info, nullptr), SIGCHLD);
        CHECK(info.si_code == change.code && info.child.pid == child && info.child.status == change.signo);
    }
}

TEST(a_broadcast_reaches_only_the_users_own)
{
    become_user(1234);
    // The new user has no other process, and the sender itself does not count.
    CHECK_ERROR(kill(-1, SIGTERM), ESRCH);
    const pid_t child = spawn([] { sleep_ms(100000); });
    // The sender is passed over, or the test would end here.
    CHECK_OK(kill(-1, SIGTERM));
    CHECK_KILLED(child, SIGTERM);
}

TEST(a_saved_context_is_resumed)
{
    static ucontext_t context;
    // Returns twice: once directly, and once through setcontext with SIGINT added to the mask. The
    // counter stops a third round.
    CHECK_OK(getcontext(&context));
    count(0);
    if (deliveries == 1) {
        context.uc_sigmask.add(SIGINT);
        setcontext(&context);
    }
    CHECK(deliveries == 2 && current_mask().has(SIGINT));
    // A context that holds a mask but no registers gives no place to go on from.
    context.uc_flags = UC_SIGMASK;
    CHECK_ERROR(setcontext(&context), EINVAL);
}
