// What each user has in use, to be checked against the limits. Records are made on demand and never freed;
// the counters change atomically, but for the socket-buffer bytes, which one user's sockets can take past
// what 32 bits hold.
#pragma once

#include "abi/types.h"
#include "lib/base.h"

struct uidinfo {
    uidinfo* next;
    uid_t uid;
    int proc_count;
    int lwp_count;
    int lock_count;
    int sem_count;
    int64_t sbsize; // bytes of socket buffers; guarded by uid_sbsize_lock, as no 64-bit add is atomic here
    int knote_count;
    int mq_bytes;   // of messages in queues, with their overhead
    int pipe_bytes; // of the buffers of pipes
};

void uid_init();
uidinfo* uid_find(uid_t uid); // may sleep

// These return the new count.
int chgproccnt(uid_t uid, int diff);
int chglwpcnt(uid_t uid, int diff);
int chgsemcnt(uid_t uid, int diff);

// Changes the reservation in *hiwat to `to`, unless that takes the user's total above `max`.
bool chgsbsize(uidinfo* ui, size_t* hiwat, size_t to, int64_t max);
