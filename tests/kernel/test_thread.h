// Helpers for kernel tests that need more than one thread.
#pragma once

#include "arch/mips/intr.h"
#include "kern/log/evcnt.h"
#include "kern/sched/kthread.h"
#include "kern/sync/sleepq.h"
#include "lib/string.h"

// Runs a function in a kernel thread, which is joined at the end of the scope. It first runs when the test
// sleeps.
template <typename Body>
class test_thread : noncopyable {
public:
    explicit test_thread(Body body, int priority = PRI_KTHREAD) : body_(body)
    {
        const int error = kthread_create(priority, KTHREAD_MUSTJOIN, nullptr, run, this, &thread, "test");
        KASSERT(error == 0);
    }
    ~test_thread() { kthread_join(thread); }

    lwp* thread;

private:
    static void run(void* self)
    {
        static_cast<test_thread*>(self)->body_();
        kthread_exit(0);
    }

    Body body_;
};

// Lets every other thread run until it blocks.
inline void settle(int ticks = 2) { kpause("settle", false, ticks, nullptr); }

// The order in which things happened, a character for each.
struct event_trace {
    char text[32] = "";

    void add(char event) { text[strlen(text)] = event; }
    bool is(const char* expected) const { return strcmp(text, expected) == 0; }
};

inline uint64_t event_count(const char* group, const char* name)
{
    return allevents
        .find([=](evcnt* ev) { return strcmp(ev->group, group) == 0 && strcmp(ev->name, name) == 0; })
        ->count;
}
