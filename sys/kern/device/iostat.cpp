/*
 * Counts queued and running requests, transfers and bytes per device, and hands the totals out
 * through the hw sysctl tree. An owner allocates a record, which joins a global list, and then
 * moves requests through iostat_wait, iostat_busy and iostat_unbusy; these drive two gauges that
 * change() integrates over time. The sysctl handlers walk the list under its reader lock and copy
 * out reports or names. iostat_init has to run before the first allocation, because it sets up
 * that lock.
 */
#include "kern/device/iostat.h"

#include "abi/disk.h"
#include "kern/alloc/kmem.h"
#include "kern/sync/rwlock.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "lib/list.h"
#include "lib/string.h"

// A number of requests, followed through time.
struct iostat_gauge {
    int count;
    timeval stamp; // when the count was last looked at
    // With 2 requests for 3 seconds and then 1 for 4 seconds, sum grows by 2*3 + 1*4 = 10 seconds
    // and time by 7.
    timeval sum;   // the integral of the count
    timeval time;  // how long the count was above 0
};

struct iostat {
    char name[sizeof(iostat_report::name)];
    void* owner;
    iostat_type type;
    iostat_gauge waiting, busy;
    uint64_t read_transfers, write_transfers, seeks, read_bytes, write_bytes;
    timeval attach_time;
    list_link<iostat> link;
};

static rwlock iostatlist_lock; // guards the list and the names
static list<iostat, &iostat::link> iostatlist;

iostat* iostat_alloc(iostat_type type, void* owner, const char* name)
{
    iostat* stats = kmem_new<iostat>();
    stats->type = type;
    stats->owner = owner;
    strlcpy(stats->name, name, sizeof(stats->name));
    getmicrouptime(&stats->attach_time);

    // The record is filled in before it is listed, so a reader does not meet one without a name.
    rw_guard held(iostatlist_lock, RW_WRITER);
    iostatlist.push_back(stats);
    return stats;
}

void iostat_free(iostat* stats)
{
    rw_guard held(iostatlist_lock, RW_WRITER);
    if (iostatlist.empty())
        panic("iostat_free: iostat_count == 0");
    iostatlist.remove(stats);
    kmem_delete(stats);
}

iostat* iostat_find(const char* name)
{
    rw_guard held(iostatlist_lock, RW_READER);
    // The lock covers the search alone; the caller must see to it that the record lives on
    // afterwards.
    return iostatlist.find([&](iostat* stats) { return strcmp(stats->name, name) == 0; });
}

void iostat_rename(iostat* stats, const char* name)
{
    rw_guard held(iostatlist_lock, RW_WRITER);
    strlcpy(stats->name, name, sizeof(stats->name));
}

void* iostat_owner(const iostat* stats, iostat_type type)
{
    return stats->type == type ? stats->owner : nullptr;
}

// *sum += count * interval
static void timermac(timeval* sum, unsigned count, timeval interval)
{
    // Multiplies by doubling, one bit of the count at a time. For 5, binary 101, it adds interval
    // and then 4 * interval.
    for (; count; count >>= 1, interval += interval)
        if (count & 1)
            *sum += interval;
}

static void change(iostat_gauge* gauge, int step)
{
    timeval now;
    getmicrouptime(&now);
    // The time since the last stamp is charged at the old count, which is why the count changes
    // last. An idle gauge adds nothing.
    if (gauge->count > 0 && now != gauge->stamp) {
        const timeval interval = now - gauge->stamp;
        timermac(&gauge->sum, gauge->count, interval);
        gauge->time += interval;
    }
    gauge->stamp = now;
    // The floor of 0 lets iostat_busy take a request that was never announced with iostat_wait.
    gauge->count = max(gauge->count + step, 0);
}

void iostat_wait(iostat* stats) { change(&stats->waiting, +1); }

void iostat_busy(iostat* stats)
{
    change(&stats->waiting, -1);
    change(&stats->busy, +1);
}

void iostat_unbusy(iostat* stats, long bytes, bool read)
{
    change(&stats->busy, -1);
    // A request that moved nothing leaves the busy gauge but is not counted as a transfer.
    if (bytes <= 0)
        return;
    (read ? stats->read_transfers : stats->write_transfers)++;
    (read ? stats->read_bytes : stats->write_bytes) += bytes;
}

bool iostat_isbusy(const iostat* stats) { return stats->busy.count != 0; }
void iostat_seek(iostat* stats) { stats->seeks++; }

static iostat_report_time reported(const timeval& time)
{
    return {uint32_t(time.tv_sec), uint32_t(time.tv_usec)};
}

static iostat_report make_report(const iostat* stats)
{
    // The times reach only to the gauge's last change. If busy became 1 at 10 s and is read at 13
    // s, busy_time lacks those 3 seconds; busy and busy_stamp let the reader add them.
    iostat_report report = {
        .busy = stats->busy.count,
        .transfers = stats->read_transfers + stats->write_transfers,
        .seeks = stats->seeks,
        .bytes = stats->read_bytes + stats->write_bytes,
        .attach_time = reported(stats->attach_time),
        .busy_stamp = reported(stats->busy.stamp),
        .busy_time = reported(stats->busy.time),
        .read_transfers = stats->read_transfers,
        .read_bytes = stats->read_bytes,
        .write_transfers = stats->write_transfers,
        .write_bytes = stats->write_bytes,
        .wait_time = reported(stats->waiting.time),
        .wait_sum = reported(stats->waiting.sum),
        .busy_sum = reported(stats->busy.sum),
    };
    strlcpy(report.name, stats->name, sizeof(report.name));
    return report;
}

// The last component of the name is the size of an element.
static int sysctl_hw_iostats(const sysctl_request& rq)
{
    if (rq.newp)
        return EPERM;
    const int element_size = rq.namelen ? rq.name[0] : sizeof(iostat_report::name);
    if (element_size < 0)
        return EINVAL;

    sysctl_output out(rq);
    rw_guard held(iostatlist_lock, RW_READER);
    for (const iostat* stats : iostatlist) {
        const iostat_report report = make_report(stats);
        TRY(out.put(&report, sizeof(report), element_size));
    }
    *rq.oldlenp = rq.oldp ? out.written() : out.needed();
    return 0;
}

// Each name overwrites the NUL of the one before, so the text is whole wherever it stops.
template <bool DisksOnly>
static int sysctl_hw_names(const sysctl_request& rq)
{
    if (rq.newp)
        return EPERM;
    if (rq.namelen)
        return EINVAL;

    size_t length = 0;
    rw_guard held(iostatlist_lock, RW_READER);
    for (const iostat* stats : iostatlist) {
        if (DisksOnly && stats->type != IOSTAT_DISK)
            continue;
        char piece[1 + sizeof(stats->name)] = "";
        // When only the size is asked for, the first name gets a space as well, which makes room
        // for the final NUL. For sd0 and cd0 the answer is 4 + 4 = 8, while the text "sd0 cd0" has
        // 7 characters.
        if (length || !rq.oldp)
            piece[0] = ' ';
        const size_t piece_length = strlcat(piece, stats->name, sizeof(piece));
        if (rq.oldp) {
            // Equality is too long as well, because the NUL needs a byte. With 7 bytes, 3 + 4 >= 7
            // stops the list after sd0, and no name is cut in half.
            if (length + piece_length >= *rq.oldlenp)
                break;
            TRY(sysctl_copyout(rq.l, piece, static_cast<char*>(rq.oldp) + length, piece_length + 1));
        }
        length += piece_length;
    }
    *rq.oldlenp = length;
    return 0;
}

void iostat_init()
{
    rw_init(&iostatlist_lock);

    const sysctl_dir hw(nullptr, {CTL_HW});
    hw.computed<char>("disknames", "List of disk drives present", sysctl_hw_names<true>,
                      {.number = HW_DISKNAMES});
    hw.computed<char>("iostatnames", "I/O stats are being collected for these devices",
                      sysctl_hw_names<false>, {.number = HW_IOSTATNAMES});
    hw.computed("iostats", "Statistics on device I/O operations", sysctl_hw_iostats, {.number = HW_IOSTATS});
}
