// Request queues for disk drivers, each ordered by a strategy that is chosen by name.
//
// A queue has no lock: its owner serialises all calls. Only bufq_alloc() and bufq_free() may sleep.
#pragma once

#include "lib/base.h"
#include "lib/list.h"

struct buf;
struct bufq;

inline constexpr int BUFQ_KEY_RAWBLOCK = 0x1;
inline constexpr int BUFQ_KEY_CYLINDER = 0x2; // the bounds check leaves the cylinder in b_resid
inline constexpr int BUFQ_KEY_MASK = 0xf;
inline constexpr int BUFQ_NAMED_ONLY = 0x10; // fail rather than fall back to the default strategy

struct bufq_strat {
    const char* name;
    void (*init)(bufq* queue); // fills in the operations and the private data
    int priority;              // the highest is the default
    int use_count = 0;
    hlist_link<bufq_strat> link = {};
};

struct bufq {
    void (*put)(bufq* queue, buf* bp);
    buf* (*get)(bufq* queue, bool remove);
    buf* (*cancel)(bufq* queue, buf* bp);
    void (*fini)(bufq* queue);
    void* data;
    int flags;
    bufq_strat* strategy;
};

void bufq_init();
int bufq_register(bufq_strat* strategy);
[[nodiscard]] int bufq_unregister(bufq_strat* strategy);

// Fails only with BUFQ_NAMED_ONLY. A null name asks for the default.
int bufq_alloc(bufq** result, const char* strategy, int flags);
void bufq_free(bufq* queue);
void bufq_drain(bufq* queue); // fails every request with EIO
void bufq_move(bufq* to, bufq* from);
const char* bufq_getstrategyname(const bufq* queue);

inline void bufq_put(bufq* queue, buf* bp) { queue->put(queue, bp); }

inline buf* bufq_get(bufq* queue) { return queue->get(queue, true); }

inline buf* bufq_peek(bufq* queue) { return queue->get(queue, false); }

// Returns the buffer if it was queued.
inline buf* bufq_cancel(bufq* queue, buf* bp) { return queue->cancel(queue, bp); }
