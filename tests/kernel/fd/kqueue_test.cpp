// Event queues: what a scan takes off its knotes reaches the caller's list, or stays queued.
#include "arch/mips/param.h"
#include "kern/fd/kqueue.h"
#include "kern/proc/proc.h"
#include "kern/sched/sched.h"
#include "kernel_test.h"
#include "lib/default_ops.h"
#include "syscalls/event.h"
#include "test_thread.h"
#include "uvm/map.h"
#include "uvm/uvm.h"

// A filter that is always ready and, once armed, sleeps while the scan asks it, as a filter waiting for a
// lock or a scan waiting for a page would.
static bool stall_armed, stalled;

static int stall_event(struct knote*, long)
{
    if (std::exchange(stall_armed, false)) {
        stalled = true;
        kpause("stall", false, 4, nullptr);
    }
    return true;
}

static constexpr filterops stalling_filtops = {
    .attach = [](struct knote*) { return 0; }, .detach = voidop, .event = stall_event};

KERNEL_TEST(events_outlast_an_unmapping_of_their_list_during_the_scan)
{
    constexpr int USER_EVENTS = 3;
    int filter;
    CHECK_EQ(kfilter_register("stalling", &stalling_filtops, &filter), 0);
    scope_exit unregister([] { (void)kfilter_unregister("stalling"); });

    syscall_result result;
    CHECK_EQ(sys_kqueue(curlwp, {}, result), 0);
    const int fd = int(result.first);
    scope_exit close([&] { (void)fd_close_number(fd); });
    fd_ref fp(fd);
    kqueue* kq = fp->data_as<kqueue>();

    // The stalling knote comes first, so that the scan sleeps with the one-shot events of its batch taken.
    struct kevent change = {.ident = 1, .filter = uint32_t(filter), .flags = EV_ADD};
    CHECK_EQ(kqueue_register(kq, &change), 0);
    for (uintptr_t ident = 1; ident <= USER_EVENTS; ident++) {
        change = {.ident = ident, .filter = EVFILT_USER, .flags = EV_ADD | EV_ONESHOT};
        CHECK_EQ(kqueue_register(kq, &change), 0);
        change = {.ident = ident, .filter = EVFILT_USER, .fflags = NOTE_TRIGGER};
        CHECK_EQ(kqueue_register(kq, &change), 0);
    }
    CHECK_EQ(kq->count, 1 + USER_EVENTS);

    vm_map* map = &curproc()->vmspace->map;
    vaddr_t list = 0;
    CHECK_EQ(uvm_mmap_anon(curproc(), &list, PAGE_SIZE), 0);
    stalled = false;
    stall_armed = true;
    int error;
    size_t written = 0;
    {
        // Another thread of the program unmaps the list while the scan sleeps.
        test_thread unmapper([&] {
            while (!stalled)
                kpause("unmap", false, 1, nullptr);
            uvm_unmap(map, list, list + PAGE_SIZE);
        });
        error = kevent1(&written, fd, user_ptr<const void>(), 0, user_ptr<void>(list), 8,
                        user_ptr<const void>(), &kevent_native_ops);
    }
    CHECK(stalled);
    // Either the events were handed over, or the call failed and they wait for the next one.
    if (error == 0)
        CHECK_EQ(written, 1 + USER_EVENTS);
    else
        CHECK_EQ(kq->count, 1 + USER_EVENTS);
}
