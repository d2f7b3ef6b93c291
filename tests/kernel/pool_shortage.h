// A pool run short for a test: while a pool_shortage lives, its pool gives out only `left` items more than
// it has out when the shortage begins; then the limit it had before is back.
//
// A cache first gives its pool back the items it keeps, so that none is had without the pool.
#pragma once

#include "kern/alloc/pool.h"

struct pool_shortage {
    pool* pp;
    unsigned hardlimit;
    const char* warning;
    int warning_seconds;

    explicit pool_shortage(pool* p, unsigned left = 0)
        : pp(p), hardlimit(p->hardlimit), warning(p->limit_warning),
          warning_seconds(int(p->warning_interval.tv_sec))
    {
        pool_sethardlimit(pp, pp->nout + left, nullptr, 0);
    }
    explicit pool_shortage(pool_cache* pc, unsigned left = 0) : pool_shortage(emptied(pc), left) {}
    ~pool_shortage() { pool_sethardlimit(pp, hardlimit, warning, warning_seconds); }

    pool_shortage(const pool_shortage&) = delete;
    pool_shortage& operator=(const pool_shortage&) = delete;

private:
    static pool* emptied(pool_cache* pc)
    {
        pool_cache_invalidate(pc);
        return &pc->pool;
    }
};
