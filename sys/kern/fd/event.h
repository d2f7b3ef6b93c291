// Kernel event queues, as event sources see them.
//
// A source's kqfilter operation gives the knote its own filterops and puts it on a klist; when its state
// changes it calls knote() or selnotify() with its lock held, possibly from an interrupt. The event operation
// is also called, with hint 0 and without that lock, when the knote is registered and before it is reported.
#pragma once

#include "abi/event.h"
#include "kern/fd/klist.h"
#include "kern/sync/mutex.h"
#include "lib/base.h"
#include "lib/list.h"
#include "lib/user_ptr.h"

struct kfilter;
struct kqueue;
struct lwp;
struct proc;
struct timespec;
struct uidinfo;

// Hints.
inline constexpr long NOTE_SUBMIT = 0x01000000; // the source's lock is already held
inline constexpr long NOTE_SIGNAL = 0x08000000; // with a signal number, on a process's list

inline constexpr int FILTEROP_ISFD = 0x1; // the identifier is a descriptor
inline constexpr int FILTEROP_MPSAFE = 0x2;

// Why a filter's touch operation is called.
enum class touch_type { change = 1, report = 2 };

struct filterops {
    int flags = 0;
    int (*attach)(struct knote* kn) = nullptr;
    void (*detach)(struct knote* kn) = nullptr;
    int (*event)(struct knote* kn, long hint) = nullptr; // non-zero when ready; updates kev.data
    int (*touch)(struct knote* kn, struct kevent* kev, touch_type type) = nullptr;
};

// Sources use kev, the saved_ fields, object, ops and the hooks. The rest is the queue's.
struct knote {
    list_link<struct knote> owner_link; // on a descriptor, or in the table's hash
    struct knote* next_on_source;
    list_link<struct knote> queue_link;
    struct kqueue* kq;
    struct kevent kev; // as it will be reported
    uint32_t status;
    uint32_t saved_fflags; // as registered
    int64_t saved_data;
    void* object; // the file or process watched
    const filterops* ops;
    kfilter* filter;
    void* hook; // the filter's own
    int hook_number;
    unsigned influx;  // users working on it with no lock held
    uidinfo* charged; // the user whose limit it counts against, or null
    bool unlimited;   // its user may pass the limit, for the notes that tracking adds as well
    mutex ops_lock;   // serialises the operations, except event() from the source
};

using knote_owner_list = list<struct knote, &knote::owner_link>;

void kqueue_init();

void knote_set_eof(struct knote* kn, uint32_t extra_flags);
void knote_clear_eof(struct knote* kn);

// For devices that are always ready; see seltrue_kqfilter().
extern const filterops seltrue_filtops;

// Filters beyond the built-in ones.
[[nodiscard]] int kfilter_register(const char* name, const filterops* ops, int* number);
[[nodiscard]] int kfilter_unregister(const char* name);

void knote_fdclose(int fd);
void knote_proc_exec(proc* p);
void knote_proc_fork(proc* parent, proc* child);
void knote_proc_exit(proc* p); // with the process lock

// How kevent1() reaches the caller's records, whose layout differs between releases.
struct kevent_ops {
    void* context;
    int (*fetch_timeout)(user_ptr<const void> from, timespec* to);
    int (*fetch_changes)(void* context, user_ptr<const void> changes, struct kevent* to, size_t index,
                         size_t count);
    int (*put_events)(void* context, const struct kevent* from, user_ptr<void> events, size_t index,
                      size_t count);
    size_t record_size; // of the caller's event records
};
extern const kevent_ops kevent_native_ops;

[[nodiscard]] int kevent1(size_t* result, int fd, user_ptr<const void> changes, size_t change_count,
                          user_ptr<void> events, size_t event_count, user_ptr<const void> timeout,
                          const kevent_ops* ops);

void kqueue_printit(struct kqueue* kq, bool full, void (*print)(const char*, ...));
