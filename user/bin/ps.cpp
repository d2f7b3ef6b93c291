#include "abi/lwp.h"
#include "abi/procinfo.h"
#include "abi/sysctl.h"
#include "runtime.h"

static const char* state_of(const proc2_info& process)
{
    if (process.lwp_count == 0)
        return "zombie";
    switch (process.state) {
    case LWP_SLEEPING:
        return "sleep";
    case LWP_STOPPED:
    case LWP_SUSPENDED:
        return "stop";
    case LWP_ZOMBIE:
        return "zombie";
    default:
        return "run";
    }
}

int main()
{
    static constexpr int path[] = {CTL_KERN, KERN_PROC2, KERN_PROC_ALL, 0, sizeof(proc2_info), INT32_MAX};
    size_t size;
    auto processes = static_cast<const proc2_info*>(sysctl_fetch(path, countof(path), &size));
    if (!processes)
        die("kern.proc2");

    printf("  PID  PPID   UID  PAGES STATE  WAIT         TIME COMMAND\n");
    for (const proc2_info* p = processes; p < processes + size / sizeof(*p); ++p) {
        printf("%5d %5d %5u %6d %-6s %-8.8s %5u.%02u %s\n", p->pid, p->ppid, p->euid, p->resident_pages,
               state_of(*p), p->wmesg, p->run_time.seconds, p->run_time.microseconds / 10000, p->comm);
    }
    return 0;
}
