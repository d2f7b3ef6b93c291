// swapctl -a [-p priority] path | -d path | -l | -s: adds and removes swap devices, lists them, and sums
// them up. Sizes are in kilobytes.
#include "abi/swap.h"
#include "runtime.h"

namespace {

constexpr int DEFAULT_PRIORITY = 0;
constexpr unsigned BLOCKS_PER_KILOBYTE = 2;

swap_stat_entry* devices(int* count)
{
    *count = swapctl(SWCTL_COUNT, nullptr, 0);
    if (*count < 0)
        die("swapctl");
    auto* entries = static_cast<swap_stat_entry*>(calloc(*count + 1, sizeof(swap_stat_entry)));
    *count = swapctl(SWCTL_STATS, entries, *count);
    if (*count < 0)
        die("swapctl");
    return entries;
}

} // namespace

int main(int argc, char** argv)
{
    char command = 0;
    long long priority = DEFAULT_PRIORITY;
    for (int option; (option = getopt(argc, argv, "adlsp:")) != -1;) {
        if (option == 'p')
            priority = number_argument(optarg, INT32_MIN, INT32_MAX);
        else if (option == '?' || command)
            usage("-a [-p priority] path | -d path | -l | -s");
        else
            command = static_cast<char>(option);
    }
    const bool needs_path = command == 'a' || command == 'd';
    if (!command || (needs_path ? argc - optind != 1 : argc != optind))
        usage("-a [-p priority] path | -d path | -l | -s");

    if (needs_path) {
        char* path = argv[optind];
        if (swapctl(command == 'a' ? SWCTL_ON : SWCTL_OFF, path, static_cast<int>(priority)) != 0)
            die(path);
        return 0;
    }
    int count;
    swap_stat_entry* entries = devices(&count);
    unsigned long long total = 0, used = 0;
    if (command == 'l')
        put_format("%-16s %10s %10s %10s %8s\n", "Device", "1K-blocks", "Used", "Avail", "Priority");
    for (int i = 0; i < count; ++i) {
        const swap_stat_entry& e = entries[i];
        total += e.blocks;
        used += e.blocks_in_use;
        if (command == 'l')
            put_format("%-16s %10d %10d %10d %8d\n", e.path, e.blocks / BLOCKS_PER_KILOBYTE,
                       e.blocks_in_use / BLOCKS_PER_KILOBYTE,
                       (e.blocks - e.blocks_in_use) / BLOCKS_PER_KILOBYTE, e.priority);
    }
    if (command == 's' || count > 1)
        put_format("total: %llu KB swap, %llu KB used, %llu KB available\n", total / BLOCKS_PER_KILOBYTE,
                   used / BLOCKS_PER_KILOBYTE, (total - used) / BLOCKS_PER_KILOBYTE);
    return flush_output() ? 0 : 1;
}
