// The inside of an event queue, shared by the queue itself and the built-in filters.
//
// Lock order: kqueue_filter_lock, the caller's map held off from writers (a scan), the descriptor table's
// lock, a knote's ops_lock, the source's lock, the queue's lock. The table's lock guards the existence of
// knotes; the queue's lock their status and event.
#pragma once

#include "kern/fd/event.h"
#include "kern/fd/filedesc.h"
#include "kern/fd/select.h"
#include "kern/sync/condvar.h"
#include "kern/sync/rwlock.h"

// knote::status
inline constexpr uint32_t KN_ACTIVE = 0x01; // the filter has reported an event
inline constexpr uint32_t KN_QUEUED = 0x02;
inline constexpr uint32_t KN_DISABLED = 0x04;
inline constexpr uint32_t KN_DETACHED = 0x08; // its source has dropped it
inline constexpr uint32_t KN_MARKER = 0x10;   // not a knote: where a scan ends
inline constexpr uint32_t KN_BUSY = 0x20;     // a scan is asking its filter
inline constexpr uint32_t KN_WILLDETACH = 0x40;

struct kqueue {
    mutex lock; // spin
    list<struct knote, &knote::queue_link> pending;
    unsigned count; // of pending knotes, without markers
    filedesc* fdp;  // the table that holds its knotes
    selinfo sel;
    condvar cv;        // a knote has been queued
    unsigned restarts; // a waiter that sees this change has lost its descriptor, or may have
    bool closing;
    bool announcing; // on the list of queues whose watchers are about to be told
    slist_link<kqueue> announce_link;
};

struct kfilter {
    const char* name; // null in a free entry
    uint32_t number;
    const filterops* ops;
    unsigned refcnt; // knotes that use it
};

// Knotes that are not on a descriptor.
inline constexpr unsigned KNOTE_HASH_SIZE = 64;

inline knote_owner_list& knote_bucket(const filedesc* fdp, uintptr_t ident)
{
    return fdp->knote_hash[(ident ^ ident >> 8) % KNOTE_HASH_SIZE];
}

// With the queue's lock.
void knote_activate_locked(struct knote* kn);
void knote_dequeue(struct knote* kn);

// The registry. Lookups need kqueue_filter_lock, and find only entries in use.
extern rwlock kqueue_filter_lock;
kfilter* kfilter_by_number(uint32_t number);
[[nodiscard]] int kfilter_ioctl(file* fp, ioctl_word request, void* data);

extern const filterops file_filtops;
extern const filterops proc_filtops;
extern const filterops timer_filtops;
extern const filterops user_filtops;

[[nodiscard]] int kqueue_kqfilter(file* fp, struct knote* kn);

// Counts `count` new knotes against their user; false, counting nothing, if that would pass the user's limit
// and the knotes may not.
[[nodiscard]] bool knote_charge(uidinfo* user, int count, bool unlimited);

// Registration and removal.
[[nodiscard]] int kqueue_register(kqueue* kq, const struct kevent* change);
void kqueue_detach_all(kqueue* kq);
// With the table's lock. Returns false if it had to drop the lock and wait instead: look the knote up again.
bool knote_detach(filedesc* fdp, struct knote* kn);
