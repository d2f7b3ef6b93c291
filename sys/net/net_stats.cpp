// Protocol statistics.
#include "net/net_stats.h"

#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/percpu.h"
#include "kern/sysctl/sysctl.h"
#include "lib/string.h"

// Keeps a set of 64-bit counters as one array per processor, so an update touches only the copy of
// the processor it runs on. Reading adds the copies slot by slot into a plain array, which the
// sysctl path allocates, fills and frees around one exchange. No index is checked, so callers must
// stay within the count they allocated.
percpu* netstat_alloc(size_t count) { return percpu_alloc(count * sizeof(uint64_t)); }

void netstat_add(percpu* counters, unsigned index, uint64_t amount)
{
    spl_guard net(IPL_NET);
    auto* copy = static_cast<uint64_t*>(percpu_getref(counters));
    copy[index] += amount;
    percpu_putref(counters);
}

namespace {
struct summing {
    uint64_t* out;
    size_t count;
};
} // namespace

void netstat_sum(percpu* counters, size_t count, uint64_t* out)
{
    // The callback only adds, so the output must start at zero: copies {3, 1} and {4, 0} give {7,
    // 1}.
    memset(out, 0, count * sizeof *out);
    summing sums{out, count};
    spl_guard net(IPL_NET);
    percpu_foreach(
        counters,
        [](void* copy, void* cookie, cpu_info*) {
            auto* s = static_cast<summing*>(cookie);
            const auto* values = static_cast<const uint64_t*>(copy);
            for (size_t i = 0; i < s->count; i++)
                s->out[i] += values[i];
        },
        &sums);
}

int netstat_sysctl(percpu* counters, size_t count, const sysctl_request& rq)
{
    if (rq.is_write())
        return EPERM;
    const size_t size = count * sizeof(uint64_t);
    auto* sums = static_cast<uint64_t*>(kmem_alloc(size, KM_SLEEP));
    netstat_sum(counters, count, sums);
    const int error = sysctl_exchange(rq, sums, size);
    kmem_free(sums, size);
    return error;
}
