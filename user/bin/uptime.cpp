// uptime: the time, how long since the system started, and the load averages.
#include "abi/sched.h"
#include "lib/calendar.h"
#include "runtime.h"

// Reads the clock, the boot time and the load averages before printing anything, then writes a
// single line. The time up is the difference between two wall-clock readings, in whole seconds.
int main()
{
    timespec now, boot;
    size_t size = sizeof(boot);
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 ||
        sysctlbyname("kern.boottime", &boot, &size, nullptr, 0) != 0)
        die("kern.boottime");
    loadavg load;
    // The earlier call used size for its own result, so it is set again for this one.
    size = sizeof(load);
    if (sysctlbyname("vm.loadavg", &load, &size, nullptr, 0) != 0)
        die("vm.loadavg");

    clock_ymdhms when;
    if (clock_secs_to_ymdhms(now.tv_sec, &when) != 0)
        die("clock");
    const long long up = now.tv_sec - boot.tv_sec;
    // 93784 seconds give 1 day, 2 hours and 3 minutes, shown as "1 day,  2:03".
    const long long days = up / 86400, hours = up % 86400 / 3600, minutes = up % 3600 / 60;
    put_format("%02d:%02d:%02d up ", when.hour, when.minute, when.second);
    if (days)
        put_format("%lld day%s, ", days, days == 1 ? "" : "s");
    if (hours)
        put_format("%2lld:%02lld", hours, minutes);
    else
        put_format("%lld min%s", minutes, minutes == 1 ? "" : "s");
    put(", load averages:");
    for (int i = 0; i < 3; ++i) {
        // The loads are fixed-point numbers scaled by fscale: at a scale of 2048, 3072 gives 150,
        // shown as 1.50.
        const unsigned hundredths = load.ldavg[i] * 100 / static_cast<unsigned>(load.fscale);
        put_format("%s %u.%02u", i ? "," : "", hundredths / 100, hundredths % 100);
    }
    put('\n');
    return flush_output() ? 0 : 1;
}
