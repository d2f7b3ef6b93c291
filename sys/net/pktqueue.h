// Packet queues: the input queues of the protocols, each a ring per processor with a soft interrupt that
// drains it.
//
// pktq_enqueue may be called from the input soft interrupt and from the interrupt of a driver; the ring is
// guarded by splnet. The handler runs in its own soft interrupt and takes softnet_lock itself.
#pragma once

#include "lib/base.h"

struct mbuf;
struct pktqueue;
class sysctl_dir;
struct sysctl_request;

enum pktq_count_t { PKTQ_MAXLEN, PKTQ_NITEMS, PKTQ_DROPS };

pktqueue* pktq_create(size_t maxlen, void (*handler)(void* arg), void* arg);
void pktq_destroy(pktqueue* pq);

// False when full: the caller keeps the packet.
[[nodiscard]] bool pktq_enqueue(pktqueue* pq, mbuf* m, unsigned hash);
mbuf* pktq_dequeue(pktqueue* pq); // of this processor, or null
void pktq_barrier(pktqueue* pq);  // returns when no handler is running
void pktq_flush(pktqueue* pq);    // frees what is queued
[[nodiscard]] int pktq_set_maxlen(pktqueue* pq, size_t maxlen);
uint64_t pktq_get_count(pktqueue* pq, pktq_count_t which);

// Choosing a processor for a packet. The only routine is "zero".
using pktq_rps_hash_func_t = uint32_t (*)(const mbuf* m);
uint32_t pktq_rps_hash(const pktq_rps_hash_func_t* holder, const mbuf* m);
extern pktq_rps_hash_func_t pktq_rps_hash_default;
[[nodiscard]] int sysctl_pktq_rps_hash_handler(const sysctl_request& rq);

// The "ifq" node under parent, numbered `number`, with len, maxlen (writable) and drops.
void pktq_sysctl_setup(pktqueue* pq, const sysctl_dir& parent, int number);

// The input queue of each protocol family that link layers deliver to; the protocols register theirs at
// start-up. Null for a family that has none.
void pktq_register_family(int family, pktqueue* pq);
pktqueue* pktq_of_family(int family);
