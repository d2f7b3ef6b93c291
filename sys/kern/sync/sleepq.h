// Sleep queues: where every blocked thread waits.
//
// A wait channel, any kernel address, names the event. A queue is guarded by a spin mutex, which is also the
// lock of every thread on it. To sleep: take that mutex, sleepq_enter(), sleepq_enqueue(), sleepq_block().
// Most code wants condition variables instead, or the channel sleeps at the end of this file.
#pragma once

#include "kern/sync/mutex.h"
#include "lib/list.h"

struct lwp;

using wchan_t = const volatile void*;

// The head is read without the lock, so it is never null, even briefly, while a thread waits.
hlist_link<lwp>& sleepq_link_of(lwp* l);
using sleepq = hlist<lwp, sleepq_link_of>;

enum syncobj_order : uint32_t {
    SOBJ_SLEEPQ_SORTED = 0x01, // by effective priority, then by arrival
    SOBJ_SLEEPQ_LIFO = 0x04,   // newest first
    SOBJ_SLEEPQ_NONE = 0x08,   // on no queue: the waker knows the thread
};

// How to handle a thread that sleeps on one kind of object. The thread is locked in all but owner().
struct syncobj {
    syncobj_order flags;
    void (*unsleep)(lwp* l, bool unlock);
    void (*changepri)(lwp* l, int priority);
    void (*lendpri)(lwp* l, int priority);
    lwp* (*owner)(wchan_t wchan);
};

extern const syncobj sched_syncobj; // threads that are not asleep
extern const syncobj sleep_syncobj;
extern const syncobj kpause_syncobj;
extern const syncobj cv_syncobj;
extern const syncobj mutex_syncobj;
extern const syncobj rw_syncobj;

lwp* syncobj_noowner(wchan_t wchan);

inline constexpr unsigned SLEEPQ_WAKE_ALL = ~0u;

// The table's slots, each a queue and its lock; a channel's slot comes from its address.
inline constexpr unsigned SLEEPTAB_SLOTS = 128;
inline constexpr unsigned SLEEPTAB_SHIFT = 8;
extern mutex sleepq_locks[SLEEPTAB_SLOTS];

inline unsigned sleeptab_slot(wchan_t wchan)
{
    return (reinterpret_cast<uintptr_t>(wchan) >> SLEEPTAB_SHIFT) % SLEEPTAB_SLOTS;
}

void sleeptab_init();

// Takes and returns the lock of the channel's slot. In line: every sleep and wake-up of a condition
// variable starts here.
inline mutex* sleepq_hashlock(wchan_t wchan)
{
    mutex* lock = &sleepq_locks[sleeptab_slot(wchan)];
    mutex_spin_enter(lock);
    return lock;
}

sleepq* sleeptab_lookup(wchan_t wchan, mutex** lock); // likewise, and returns the slot's shared queue

inline void sleepq_init(sleepq* sq) { *sq = {}; }

// Makes the held queue lock the lock of the current thread l.
void sleepq_enter(lwp* l, mutex* lock);
void sleepq_enqueue(sleepq* sq, wchan_t wchan, const char* wmesg, const syncobj* sobj, bool catch_signals);
// Switches away and releases the queue lock. No limit for 0 ticks. 0, EWOULDBLOCK, EINTR or ERESTART.
int sleepq_block(int ticks, bool catch_signals, const syncobj* sobj);

// Wakes up to count sleepers on the channel and releases the lock.
void sleepq_wake(sleepq* sq, wchan_t wchan, unsigned count, mutex* lock);
void sleepq_remove(sleepq* sq, lwp* l);
void sleepq_unsleep(lwp* l, bool unlock);
void sleepq_timeout(void* l);
void sleepq_changepri(lwp* l, int priority);
void sleepq_lendpri(lwp* l, int priority);
void sleepq_transfer(lwp* l, sleepq* from, sleepq* to, wchan_t wchan, const char* wmesg, const syncobj* sobj,
                     mutex* lock, bool catch_signals);
void sleepq_uncatch(lwp* l);

// While the system is cold or going down after a panic, sleepq_abort() stands in for the sleep.
bool sleepq_dontsleep();
int sleepq_abort(mutex* m, bool unlock);

// Sleeping on a channel. Of the priority argument only these bits count. Results are as for sleepq_block();
// all three return 0 at once while sleepq_dontsleep().
inline constexpr int SLEEP_CATCH = 0x100;     // signals end the sleep
inline constexpr int SLEEP_NO_RELOCK = 0x200; // mtsleep() returns with the mutex released

int tsleep(wchan_t wchan, int priority, const char* wmesg, int ticks);
int mtsleep(wchan_t wchan, int priority, const char* wmesg, int ticks, mutex* m);
int kpause(const char* wmesg, bool interruptible, int ticks, mutex* m);
void wakeup(wchan_t wchan);
