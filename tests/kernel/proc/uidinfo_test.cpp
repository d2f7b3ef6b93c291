// Per-user counts of what is in use, checked against the limits.

#include "kern/proc/uidinfo.h"
#include "kernel_test.h"

// One user's sockets may reserve more than 2 GiB in all: the total and its limit are 64-bit.
KERNEL_TEST(socket_buffer_bytes_count_past_two_gibibytes)
{
    static constexpr uid_t user = 40123; // owns nothing else
    static constexpr size_t big = 0x7000'0000;
    static constexpr int64_t three_gib = int64_t{3} << 30;
    uidinfo* ui = uid_find(user);
    const int64_t before = ui->sbsize;
    size_t first = 0, second = 0, third = 0;
    CHECK(chgsbsize(ui, &first, big, INT64_MAX));
    CHECK(chgsbsize(ui, &second, big, INT64_MAX));
    CHECK_EQ(ui->sbsize - before, int64_t{2} * big);
    // A third would take the total to 5.25 GiB, above a 3 GiB limit: refused, nothing changed.
    CHECK(!chgsbsize(ui, &third, big, three_gib));
    CHECK_EQ(third, 0u);
    CHECK_EQ(ui->sbsize - before, int64_t{2} * big);
    // A decrease is always taken, even while the total is above the limit.
    CHECK(chgsbsize(ui, &second, 0x1000, three_gib));
    CHECK_EQ(second, 0x1000u);
    CHECK(chgsbsize(ui, &first, 0, INT64_MAX));
    CHECK(chgsbsize(ui, &second, 0, INT64_MAX));
    CHECK_EQ(ui->sbsize, before);
}
