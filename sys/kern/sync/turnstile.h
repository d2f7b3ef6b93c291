// Turnstiles: the wait queues of contended mutexes and reader/writer locks, and priority inheritance.
//
// Every thread owns one turnstile. The first to block on a lock brings its own to that lock, later ones park
// theirs with it, and each takes one back when woken, so blocking never allocates.
#pragma once

#include "kern/sync/sleepq.h"
#include "lib/list.h"

struct pool;

enum turnstile_queue { TS_READER_QUEUE, TS_WRITER_QUEUE, TS_QUEUES };

struct turnstile {
    hlist_link<turnstile> chain_link;
    turnstile* spare; // turnstiles parked here by later waiters
    wchan_t object;   // the lock it serves
    sleepq queue[TS_QUEUES];
    unsigned waiters[TS_QUEUES];
    int lent_priority;
    lwp* inheritor;         // the lock's owner, once priority has been lent to it
    turnstile* next_lender; // on the inheritor's list
};

extern pool turnstile_pool;
extern turnstile turnstile0; // the first thread's

void turnstile_init();
void turnstile_ctor(turnstile* ts);

// turnstile_lookup() locks the object's chain, found or not. Any one of the next three unlocks it.
turnstile* turnstile_lookup(wchan_t object);
void turnstile_exit(wchan_t object);
void turnstile_block(turnstile* ts, turnstile_queue queue, wchan_t object, const syncobj* sobj);
void turnstile_wakeup(turnstile* ts, turnstile_queue queue, unsigned count, lwp* only);

void turnstile_unsleep(lwp* l, bool unlock);
void turnstile_changepri(lwp* l, int priority);
