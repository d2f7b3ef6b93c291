// For the authors of queue strategies.
#pragma once

#include "kern/device/bufq.h"
#include "kern/module/module.h"
#include "kern/vfs/buf.h"
#include "lib/rbtree.h"

// Where a request lies under a queue's sort key.
struct bufq_position {
    int cylinder; // 0 when only the raw block counts
    daddr_t block;

    static bufq_position of(const buf* bp, int key)
    {
        return {key == BUFQ_KEY_CYLINDER ? bp->b_resid : 0, bp->b_rawblkno};
    }

    int compare(const bufq_position& other) const
    {
        return cylinder != other.cylinder ? three_way(cylinder, other.cylinder)
                                          : three_way(block, other.block);
    }
};

inline int bufq_key(const bufq* queue) { return queue->flags & BUFQ_KEY_MASK; }

int bufq_strategy_command(bufq_strat* strategy, module_cmd command);

// Defines the strategy's descriptor, and the module that registers it.
#define BUFQ_STRATEGY(name, priority, init)                                                                  \
    static bufq_strat bufq_strat_##name = {#name, init, priority};                                           \
    MODULE(MODULE_CLASS_BUFQ, bufq_##name, nullptr);                                                         \
    static int bufq_##name##_modcmd(module_cmd command, void*)                                               \
    {                                                                                                        \
        return bufq_strategy_command(&bufq_strat_##name, command);                                           \
    }
