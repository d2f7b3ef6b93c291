// The 802.11 statistics requests of release 2.0, whose record held 41 of today's counters.
#include "abi/compat_if.h"
#include "abi/errno.h"
#include "arch/mips/copy.h"
#include "arch/mips/intr.h"
#include "compat/compat.h"
#include "net80211/wlan.h"

// Runs of the current record that the old one kept, in order: {first current counter, count}.
struct counter_run {
    uint8_t first, count;
};
static constexpr counter_run kept_runs[] = {{0, 8}, {9, 4}, {14, 11}, {26, 4}, {31, 7}, {50, 3}, {58, 4}};

static constexpr unsigned kept_total()
{
    unsigned total = 0;
    for (const counter_run& run : kept_runs)
        total += run.count;
    return total;
}
static_assert(kept_total() == sizeof(wlan_stats_20) / sizeof(uint32_t));

int ieee80211_20_ioctl(ieee80211com* ic, ioctl_word command, void* data)
{
    if (command != OSIOCG80211STATS && command != OSIOCG80211ZSTATS)
        return EPASSON;
    wlan_stats_20 old = {};
    {
        spl_guard vm(IPL_VM);
        const uint32_t* current = reinterpret_cast<const uint32_t*>(&ic->ic_stats);
        unsigned i = 0;
        for (const counter_run& run : kept_runs)
            for (unsigned j = 0; j < run.count; j++)
                old.counter[i++] = current[run.first + j];
    }
    const ifreq* ifr = static_cast<const ifreq*>(data);
    TRY(copyout(&old, user_ptr<void>(ifr->ifr_ifru.ifru_data), sizeof(old)));
    if (command == OSIOCG80211ZSTATS) {
        spl_guard vm(IPL_VM);
        ic->ic_stats = {};
    }
    return 0;
}
