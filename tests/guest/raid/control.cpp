// The guest's half of the RAID control tests: requests on units, on three components sd1e to sd3e.
#include "abi/disk.h"
#include "abi/mman.h"
#include "abi/parvane.h"
#include "check.h"

// Each call returns a new zeroed record from calloc, so spares, layout size and layout data stay 0
// unless the caller sets them. The record belongs to the caller. Column c names disk c + 1: three
// columns give /dev/sd1e, /dev/sd2e and /dev/sd3e.
static rf_config* base_config(char level, int columns)
{
    auto* config = static_cast<rf_config*>(calloc(1, sizeof(rf_config)));
    config->cfgColumns = columns;
    for (int c = 0; c < columns; c++)
        snprintf(config->cfgNames[0][c], RF_PATH_LEN, "/dev/sd%de", c + 1);
    config->cfgSectPerSU = 32;
    config->cfgSUsPerPU = config->cfgSUsPerRU = 1;
    config->cfgParityConfig = level;
    strlcpy(config->cfgQueueType, "fifo", sizeof(config->cfgQueueType));
    config->cfgQueueDepth = 10;
    config->cfgForce = 1;
    return config;
}

// The pointer is narrowed to 32 bits, so a record must lie in the low 4 GiB for the kernel to find
// it.
static rf_user_address address_of(const void* record)
{
    return uint32_t(reinterpret_cast<uintptr_t>(record));
}

// The ioctl is given the address of a variable that itself holds the record's address, so the
// kernel follows two steps to reach the record. The raw result is returned and errno left alone,
// which lets callers expect either success or a particular refusal.
static int configure(int fd, const rf_config* config)
{
    const rf_user_address address = address_of(config);
    return ioctl(fd, RFIOC_CONFIGURE, &address);
}

// Unit 0 becomes /dev/rraid0c. A failed open is caught here, so callers use the descriptor
// unchecked.
static int open_raw(int unit)
{
    char path[32];
    snprintf(path, sizeof(path), "/dev/rraid%dc", unit);
    return CHECK_OK(open(path, O_RDWR));
}

// Configures unit 0 on the three components, and shuts it down when the descriptor closes.
static int configured_unit(char level = '5', int columns = 3)
{
    const int fd = open_raw(0);
    CHECK_OK(configure(fd, base_config(level, columns)));
    // The request is accepted while the unit is open and the unit goes on serving this descriptor
    // until the close. A caller must therefore close it before configuring unit 0 again, and a
    // process that stops early still lets the unit go when its descriptors are closed on exit.
    CHECK_OK(ioctl(fd, RFIOC_SHUTDOWN, nullptr));
    return fd;
}

TEST(an_unconfigured_unit_opens_and_refuses_requests)
{
    char sector[512];
    const int fd = open_raw(2);
    CHECK_ERROR(read(fd, sector, sizeof(sector)), ENXIO);
    // The address is null, yet ENXIO is expected: the missing configuration must be noticed before
    // the address matters.
    rf_user_address address = 0;
    CHECK_ERROR(ioctl(fd, RFIOC_GET_INFO, &address), ENXIO);
    CHECK_OK(close(fd));
}

TEST(bad_configurations_are_refused_and_leave_the_components_free)
{
    // Each row starts from a valid level 5 record on three columns and spoils one thing, so a
    // refusal can be put down to that change. The lambdas capture nothing, which is what lets them
    // convert to plain function pointers.
    struct {
        const char* what;
        void (*change)(rf_config*);
    } const cases[] = {
        {"40 columns", [](rf_config* c) { c->cfgColumns = 40; }},
        {"no column", [](rf_config* c) { c->cfgColumns = 0; }},
        {"-1 columns", [](rf_config* c) { c->cfgColumns = -1; }},
        {"10 spares", [](rf_config* c) { c->cfgSpares = 10; }},
        {"-1 spares", [](rf_config* c) { c->cfgSpares = -1; }},
        {"layout size -1", [](rf_config* c) { c->cfgLayoutSize = -1; }},
        {"layout size 10001", [](rf_config* c) { c->cfgLayoutSize = 10001; }},
        {"stripe unit 0", [](rf_config* c) { c->cfgSectPerSU = 0; }},
        {"a stripe unit larger than the components", [](rf_config* c) { c->cfgSectPerSU = 1 << 20; }},
        {"level 3", [](rf_config* c) { c->cfgParityConfig = '3'; }},
        {"level 1 on 3", [](rf_config* c) { c->cfgParityConfig = '1'; }},
        {"level 5 on 1", [](rf_config* c) { c->cfgColumns = 1; }},
        {"2 units per parity unit", [](rf_config* c) { c->cfgSUsPerPU = 2; }},
        {"2 units per reconstruction unit", [](rf_config* c) { c->cfgSUsPerRU = 2; }},
        {"a component that is no disk",
         [](rf_config* c) { strlcpy(c->cfgNames[0][1], "/etc", RF_PATH_LEN); }},
    };
    for (const auto& row : cases) {
        check_context("%s", row.what);
        rf_config* config = base_config('5', 3);
        row.change(config);
        const int fd = open_raw(0);
        CHECK(configure(fd, config) == -1);
        // For the component that is no disk the test asks for a failure but leaves the error open,
        // since it comes from opening the path and not from checking the record's numbers.
        if (strcmp(row.what, "a component that is no disk") != 0)
            CHECK_EQ(errno, EINVAL);
        CHECK_OK(close(fd));
        free(config);
    }
    check_context("the same disks afterwards");
    // This succeeds only if no refused attempt above has kept a component or the unit busy.
    const int fd = configured_unit();
    CHECK_ERROR(configure(fd, base_config('5', 3)), EINVAL); // already configured
    CHECK_OK(close(fd));
}

// A configuration whose layout data must first be read from disk sleeps in the middle of the request.
TEST(a_configuration_that_sleeps_leaves_a_rival_array_alone)
{
    // The parent holds this descriptor throughout and sends its later requests through it,
    // whichever process wins the race to configure the unit.
    const int keeper = open_raw(0);
    const int file = CHECK_OK(open("/tests/raid/load", O_RDONLY));
    // Nothing in this test touches the page, so the first access to it is the kernel's copy of the
    // layout data on behalf of the child. The mapping survives the fork, so the address is valid
    // there too.
    void* unread = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, file, 8192);
    // mmap reports failure as -1, not as a null pointer.
    CHECK(reinterpret_cast<intptr_t>(unread) != -1);
    const pid_t sleeper = CHECK_OK(fork());
    if (sleeper == 0) {
        rf_config* config = base_config('5', 3);
        config->cfgLayoutSize = 4096;
        config->cfgLayoutData = address_of(unread);
        // The exit code carries the outcome to the parent: 0 for success, otherwise errno. _exit
        // keeps the child from flushing output buffers inherited from the parent.
        _exit(configure(open_raw(0), config) == 0 ? 0 : errno);
    }
    // One millisecond gives the child a chance to get into its request first. It is no guarantee,
    // so the checks below accept either winner.
    const timespec nap = {0, 1000 * 1000};
    (void)nanosleep(&nap, nullptr);
    const int rival = configure(keeper, base_config('5', 3));
    const int status = wait_status(sleeper);
    // Together these two checks demand exactly one winner. If the parent's request failed, the
    // child must have exited with 0; if it succeeded, the child must have been refused with
    // EINVAL. The exit code sits in the second byte of the wait status, hence the shift by 8.
    CHECK(rival == 0 || status == 0);
    CHECK(rival != 0 || status == EINVAL << 8);
    auto* info = static_cast<rf_device_config*>(calloc(1, sizeof(rf_device_config)));
    const rf_user_address address = address_of(info);
    // The loser's cleanup must not have damaged the winner's array: it still reports three columns
    // and takes a write.
    CHECK_OK(ioctl(keeper, RFIOC_GET_INFO, &address));
    CHECK_EQ(info->dcColumns, 3);
    free(info);
    static char data[512];
    CHECK_EQ(pwrite(keeper, data, sizeof(data), 0), ssize_t(sizeof(data)));
    CHECK_OK(ioctl(keeper, RFIOC_SHUTDOWN, nullptr));
    CHECK_OK(close(keeper));
    CHECK_OK(close(configured_unit()));
}

TEST(an_absent_column_comes_up_degraded_and_refuses_a_second_failure)
{
    rf_config* config = base_config('5', 3);
    // A name that is no device path marks the column as missing. The array still comes up,
    // reporting the column as failed under a name made from its index, component2.
    strlcpy(config->cfgNames[0][2], "absent", RF_PATH_LEN);
    const int fd = open_raw(0);
    CHECK_OK(configure(fd, config));
    auto* info = static_cast<rf_device_config*>(calloc(1, sizeof(rf_device_config)));
    const rf_user_address address = address_of(info);
    CHECK_OK(ioctl(fd, RFIOC_GET_INFO, &address));
    CHECK_EQ(info->dcDevs[2].compStatus, COMP_FAILED);
    CHECK(strcmp(info->dcDevs[2].componentName, "component2") == 0);
    // Level 5 can rebuild one lost column from the rest. With column 2 already gone, losing
    // another would lose data, so the request is refused.
    const rf_fail_request second = {0, 0};
    CHECK_ERROR(ioctl(fd, RFIOC_FAIL_DISK, &second), EINVAL);
    // What is written, the absent column's units included, reads back from the others and the parity.
    constexpr size_t BYTES = 6 * 32 * 512;
    auto* written = static_cast<char*>(malloc(BYTES));
    auto* read_back = static_cast<char*>(calloc(1, BYTES));
    // The 7 * i part repeats exactly in each 512-byte sector, so the sector number is added to
    // tell sectors apart: byte 0 is 0, byte 512 is 3584 + 1, which is 1 as a char. The 192 sectors
    // all start with different values.
    for (size_t i = 0; i < BYTES; i++)
        written[i] = char(i * 7 + i / 512);
    // The transfer starts one stripe unit in and covers data units 1 to 6. With two data units to
    // a stripe, that is the second half of stripe 0, all of stripes 1 and 2, and the first half of
    // stripe 3, so both partial and full stripe writes are exercised.
    CHECK_EQ(pwrite(fd, written, BYTES, 512 * 32), ssize_t(BYTES));
    CHECK_EQ(pread(fd, read_back, BYTES, 512 * 32), ssize_t(BYTES));
    CHECK(memcmp(written, read_back, BYTES) == 0);
    free(written);
    free(read_back);
    CHECK_OK(ioctl(fd, RFIOC_SHUTDOWN, nullptr));
    CHECK_OK(close(fd));
}

TEST(a_hot_spare_is_taken_in_once)
{
    const int fd = open_raw(0);
    // A mirror on the first two disks leaves sd3e free to be the spare.
    CHECK_OK(configure(fd, base_config('1', 2)));
    rf_single_component spare = {};
    strlcpy(spare.scName, "/dev/sd3e", sizeof(spare.scName));
    const int added = ioctl(fd, RFIOC_ADD_SPARE, &spare);
    const int again = added == 0 ? ioctl(fd, RFIOC_ADD_SPARE, &spare) : 0;
    // Saved at once, because the calls that follow may overwrite errno.
    const int again_errno = errno;
    auto* info = static_cast<rf_device_config*>(calloc(1, sizeof(rf_device_config)));
    const rf_user_address address = address_of(info);
    const int listed = ioctl(fd, RFIOC_GET_INFO, &address);
    // The unit is shut down before any result is checked, so a failed check does not leave it
    // configured.
    CHECK_OK(ioctl(fd, RFIOC_SHUTDOWN, nullptr));
    CHECK_OK(close(fd));
    CHECK_OK(added);
    CHECK_EQ(again, -1);
    CHECK_EQ(again_errno, EBUSY); // already open as the first spare
    CHECK_OK(listed);
    CHECK_EQ(info->dcSpares, 1);
    CHECK_EQ(info->dcSpareDevs[0].compStatus, COMP_SPARE);
    free(info);
}

static int component_cache_flags(int disk)
{
    char path[16];
    snprintf(path, sizeof path, "/dev/rsd%dc", disk);
    const int fd = CHECK_OK(open(path, O_RDONLY));
    int flags = -1;
    CHECK_OK(ioctl(fd, DIOCGCACHEFLAGS, &flags));
    CHECK_OK(close(fd));
    return flags;
}

static void set_write_cache(int disk, bool on)
{
    char path[16];
    snprintf(path, sizeof path, "/dev/rsd%dc", disk);
    const int fd = CHECK_OK(open(path, O_RDWR));
    int flags = -1;
    CHECK_OK(ioctl(fd, DIOCGCACHEFLAGS, &flags));
    // Of the flags read, the read cache bit alone is carried over; the write bit comes from the
    // argument.
    flags = (flags & DISK_CACHE_READ) | (on ? DISK_CACHE_WRITE : 0);
    CHECK_OK(ioctl(fd, DIOCSCACHEFLAGS, &flags));
    CHECK_OK(close(fd));
}

TEST(requests_of_a_configured_array)
{
    const int fd = configured_unit('0');
    int32_t percent = 0;
    // With no such work running, each of the three reports 100, not 0.
    for (uint32_t word : {RFIOC_RECON_PERCENT, RFIOC_PARITY_PERCENT, RFIOC_COPYBACK_PERCENT}) {
        CHECK_OK(ioctl(fd, word, &percent));
        CHECK_EQ(percent, 100);
    }
    rf_single_component component = {};
    CHECK_OK(ioctl(fd, RFIOC_REMOVE_SPARE, &component));
    CHECK_ERROR(ioctl(fd, RFIOC_DELETE_COMPONENT, &component), EINVAL);
    CHECK_ERROR(ioctl(fd, RFIOC_INCORPORATE_SPARE, &component), EINVAL);
    const rf_fail_request failure = {1, 0};
    CHECK_ERROR(ioctl(fd, RFIOC_FAIL_DISK, &failure), EINVAL); // level 0 has nothing to spare
    rf_acc_totals totals;
    // The length encoded in the request word must match the size the record is expected to have.
    CHECK_EQ(ioctl_size(RFIOC_GET_TOTALS), 1832);
    CHECK_OK(ioctl(fd, RFIOC_GET_TOTALS, &totals));
    rf_progress progress = {};
    CHECK_OK(ioctl(fd, RFIOC_PARITY_PROGRESS, &progress));
    CHECK_EQ(progress.completed, 100);
    int32_t size = 0;
    CHECK_OK(ioctl(fd, RFIOC_GET_SIZE, &size));
    CHECK(size > 0);
    // The array has a write cache while any component has one; every other flag only while all have it.
    int cache = -1, alike = -1;
    CHECK_OK(ioctl(fd, DIOCGCACHEFLAGS, &cache));
    CHECK_EQ(component_cache_flags(2), cache);
    // The write bit has to be set at the start, or clearing it below would prove nothing.
    CHECK(cache & DISK_CACHE_WRITE);
    // After disks 1 and 2 lose their write cache, disk 3 still has one and the array's flags stay
    // as they were; after disk 3 the array's write bit goes too.
    for (int disk = 1; disk <= 3; disk++) {
        set_write_cache(disk, false);
        CHECK_EQ(component_cache_flags(disk), cache & ~DISK_CACHE_WRITE);
        CHECK_OK(ioctl(fd, DIOCGCACHEFLAGS, &alike));
        CHECK_EQ(alike, disk < 3 ? cache : cache & ~DISK_CACHE_WRITE);
    }
    // The setting belongs to the disks, not the array, so it is restored here.
    for (int disk = 1; disk <= 3; disk++)
        set_write_cache(disk, true);
    CHECK_OK(ioctl(fd, DIOCGCACHEFLAGS, &alike));
    CHECK_EQ(alike, cache);
    CHECK_OK(close(fd));
}

TEST(shutdown_waits_for_the_other_partitions)
{
    const int configuring = open_raw(0);
    CHECK_OK(configure(configuring, base_config('5', 3)));
    const int fd = open_raw(0);
    const int block = CHECK_OK(open("/dev/raid0c", O_RDONLY));
    // The open block device counts as another user of the unit and blocks the shutdown. The second
    // raw descriptor does not: once the block device is closed, the request succeeds with both raw
    // ones open.
    CHECK_ERROR(ioctl(fd, RFIOC_SHUTDOWN, nullptr), EBUSY);
    CHECK_OK(close(block));
    CHECK_OK(ioctl(fd, RFIOC_SHUTDOWN, nullptr));
    CHECK_OK(close(fd));
    CHECK_OK(close(configuring));
    // The last close let the unit go: it can be configured again.
    CHECK_OK(close(configured_unit()));
}

// Old record layouts: converted into the current one, and the components reported at their old offsets.
template <typename Config, typename Info>
static void configure_in_old_layout(uint32_t configure_word, uint32_t info_word)
{
    rf_config* current = base_config('5', 3);
    auto* old = static_cast<Config*>(calloc(1, sizeof(Config)));
    old->columns = current->cfgColumns;
    // The length is that of the old name array, which must not be larger than the current one.
    memcpy(old->devnames, current->cfgNames, sizeof(old->devnames));
    old->sectPerSU = current->cfgSectPerSU;
    old->SUsPerPU = old->SUsPerRU = 1;
    old->parityConfig = '5';
    strlcpy(old->diskQueueType, "fifo", sizeof(old->diskQueueType));
    old->maxOutstandingDiskReqs = 10;
    old->force = 1;
    const int fd = open_raw(0);
    rf_user_address address = address_of(old);
    CHECK_OK(ioctl(fd, configure_word, &address));
    auto* info = static_cast<Info*>(calloc(1, sizeof(Info)));
    address = address_of(info);
    CHECK_OK(ioctl(fd, info_word, &address));
    CHECK_EQ(info->rows, 1);
    CHECK_EQ(info->cols, 3);
    CHECK_EQ(info->ndevs, 3);
    for (int c = 0; c < 3; c++) {
        char name[RF_COMPONENT_NAME];
        // Names, states and sizes are compared for each component, so a field converted to a wrong
        // offset shows up here.
        snprintf(name, sizeof(name), "/dev/sd%de", c + 1);
        CHECK(strcmp(info->devs[c].devname, name) == 0);
        CHECK_EQ(info->devs[c].status, COMP_OPTIMAL);
        CHECK_EQ(info->devs[c].blockSize, 512);
        CHECK(info->devs[c].numBlocks > 0 && info->devs[c].dev != 0);
    }
    CHECK_OK(ioctl(fd, RFIOC_SHUTDOWN, nullptr));
    CHECK_OK(close(fd));
}

TEST(records_of_release_8)
{
    configure_in_old_layout<rf_config80, rf_device_config80>(RFIOC_CONFIGURE80, RFIOC_GET_INFO80);
}

TEST(records_of_release_5)
{
    configure_in_old_layout<rf_config50, rf_device_config50>(RFIOC_CONFIGURE50, RFIOC_GET_INFO50);
}

TEST(transfers_at_the_edges_of_the_array)
{
    const int fd = configured_unit('5');
    int32_t sectors = 0;
    CHECK_OK(ioctl(fd, RFIOC_GET_SIZE, &sectors));
    static char buffer[1024];
    CHECK_EQ(pread(fd, buffer, 0, 0), 0);
    // The cast comes before the multiplication: in 32 bits the byte offset would overflow from
    // 4194304 sectors on.
    CHECK_EQ(pread(fd, buffer, 512, off_t(sectors - 1) * 512), 512);
    CHECK_EQ(pread(fd, buffer, 512, off_t(sectors) * 512), 0); // at the end: nothing more
    // The disk layer refuses a transfer past the partition, or of part of a sector, before the array sees it.
    CHECK_ERROR(pread(fd, buffer, 512, off_t(sectors + 1) * 512), EINVAL);
    CHECK_ERROR(pread(fd, buffer, 100, 0), EINVAL);
    CHECK_OK(close(fd));
}

TEST(parity_map_parameters_out_of_range_change_nothing)
{
    const int fd = configured_unit('5');
    rf_paritymap_stat before = {}, after = {};
    CHECK_OK(ioctl(fd, RFIOC_PARITYMAP_STATUS, &before));
    CHECK_EQ(before.enabled, 1);
    // Each record has one nonzero value, out of range, so that each parameter's limit is tested by
    // itself.
    for (const rf_paritymap_params& params :
         {rf_paritymap_params{129, 0, 0}, rf_paritymap_params{0, 9, 0}, rf_paritymap_params{0, 0, 4097}})
        CHECK_ERROR(ioctl(fd, RFIOC_PARITYMAP_SET_PARAMS, &params), EINVAL);
    CHECK_OK(ioctl(fd, RFIOC_PARITYMAP_STATUS, &after));
    CHECK_EQ(after.cooldown, before.cooldown);
    CHECK_EQ(after.tickms, before.tickms);
    CHECK_EQ(after.regions, before.regions);
    // The unit must be let go before level 0 can be configured on it below.
    CHECK_OK(close(fd));

    const int level0 = configured_unit('0');
    // Level 0 keeps no parity, so it has no parity map to report.
    CHECK_ERROR(ioctl(level0, RFIOC_PARITYMAP_STATUS, &after), EINVAL);
    CHECK_OK(close(level0));
}

static int32_t parity_percent(int fd)
{
    int32_t percent = 0;
    CHECK_OK(ioctl(fd, RFIOC_PARITY_PERCENT, &percent));
    return percent;
}

TEST(a_rewrite_that_a_failure_stops_leaves_the_parity_dirty)
{
    const int fd = configured_unit('5');
    const timespec nap = {0, 10 * 1000 * 1000};
    CHECK_OK(ioctl(fd, RFIOC_REWRITE_PARITY, nullptr));
    // The rewrite runs on after its request returns. Leaving 0 percent shows that it is under way.
    while (parity_percent(fd) == 0)
        (void)nanosleep(&nap, nullptr);
    const int32_t when = parity_percent(fd);
    CHECK(when < 100); // the column fails while stripes are left to rewrite
    const rf_fail_request failure = {1, 0};
    CHECK_OK(ioctl(fd, RFIOC_FAIL_DISK, &failure));
    // Here 100 means that no rewrite is running any more, not that the parity is right, so the
    // status is asked for separately below.
    while (parity_percent(fd) != 100)
        (void)nanosleep(&nap, nullptr);
    int32_t status = -1;
    CHECK_OK(ioctl(fd, RFIOC_PARITY_STATUS, &status));
    CHECK_EQ(status, PARITY_DIRTY);
    CHECK_OK(close(fd));
}
