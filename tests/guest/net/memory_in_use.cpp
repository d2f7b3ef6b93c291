// Prints what is in use, for a test to compare before and after: mbufs by type, then each pool's items out,
// one "name=count" a line.
#include "abi/socket.h"
#include "abi/sysctl.h"
#include "abi/vmstat.h"
#include "check.h"

int main()
{
    mbstat counts{};
    size_t size = sizeof counts;
    const int path[] = {CTL_KERN, KERN_MBUF, MBUF_STATS};
    CHECK_OK(sysctl(path, 3, &counts, &size, nullptr, 0));
    unsigned total = 0;
    for (uint16_t n : counts.by_type)
        total += n;
    printf("mbufs=%u\n", total);

    size = 512 * sizeof(pool_sysctl_record);
    auto* records = static_cast<pool_sysctl_record*>(calloc(1, size));
    CHECK_OK(sysctlbyname("kern.pool", records, &size, nullptr, 0));
    for (size_t i = 0; i < size / sizeof(*records); i++)
        printf("%s=%llu\n", records[i].name, static_cast<unsigned long long>(records[i].nout));
    return 0;
}
