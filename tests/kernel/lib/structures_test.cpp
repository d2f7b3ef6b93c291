// Library code that needs the machine: its atomic operations, its locks, or a process's memory.
#include "abi/nvlist.h"
#include "kern/fd/nvlist_ioctl.h"
#include "kern/log/printf.h"
#include "kern/sync/once.h"
#include "kern/sync/pcq.h"
#include "kern/sync/specificdata.h"
#include "kern/sync/thmap.h"
#include "kernel_test.h"
#include "lib/atomic.h"
#include "lib/bits.h"
#include "lib/libnv/nv.h"
#include "lib/string.h"
#include "libprop/proplib.h"

// Runs library routines inside the kernel and holds their results against something simpler: a
// walk over bits, a plain array, running counts, multiplication or values worked out by hand. The
// tests share no state, so their order doesn't matter. The map, ring and specific-data tests store
// the small multiples of four made here as pointers; nothing follows them, and number 0 already
// gives 4, because null is how those containers report that nothing is there.
static void* item(uintptr_t number) { return reinterpret_cast<void*>(4 * (number + 1)); }

// The processor has no bit-counting instructions, so these come from the compiler's helpers.
KERNEL_TEST(bit_counts_agree_with_a_walk_over_the_bits)
{
    test_random random(2);
    for (int round = 0; round < 3000; ++round) {
        const uint32_t shifted = (random.next() >> random.below(32)) << random.below(32);
        // Volatile makes the compiler compute the counts at run time. The first 32 rounds try each
        // bit alone.
        volatile uint32_t word = round < 32 ? bit(round) : shifted;
        int lowest = 0, highest = 0;
        for (unsigned i = 0; i < 32; ++i)
            if (word & bit(i))
                highest = i + 1, lowest = lowest ? lowest : i + 1;
        CHECK_EQ(ffs(word), lowest);
        CHECK_EQ(fls(word), highest);
        // Both builtins are undefined for zero. They count from 0 where ffs and fls count from 1:
        // for 0x18 the walk gives 4 and 5, so ctz is 3 and clz is 27.
        if (lowest != 0) {
            CHECK_EQ(__builtin_ctz(word), lowest - 1);
            CHECK_EQ(__builtin_clz(word), 32 - highest);
        }
    }
}

KERNEL_TEST(trie_map_agrees_with_an_array)
{
    static bool present[3000];
    thmap* map = thmap_create(0, nullptr, 0);
    test_random random(1);

    for (int step = 0; step < 30000; ++step) {
        const uint32_t key = random.below(countof(present));
        void* const known = present[key] ? item(key) : nullptr;
        CHECK(thmap_get(map, &key, sizeof(key)) == known);
        // This overwrites the array's answer, so `known` had to be read first. A put on a key
        // already present must return the old item and keep it; offering item(0) instead makes a
        // wrong replacement show.
        if ((present[key] = random.below(2)))
            CHECK(thmap_put(map, &key, sizeof(key), known ? item(0) : item(key)) == item(key));
        else
            CHECK(thmap_del(map, &key, sizeof(key)) == known);
        // Nobody else reads the map, so what was staged can be freed at once, without waiting for
        // readers.
        if (step % 1000 == 0)
            thmap_gc(map, thmap_stage_gc(map));
    }
    for (uint32_t key = 0; key < countof(present); ++key)
        CHECK_EQ(thmap_del(map, &key, sizeof(key)) != nullptr, present[key]);
    thmap_destroy(map);
}

KERNEL_TEST(ring_keeps_order_as_it_wraps)
{
    // Five slots hold four items. The first round puts four and takes three, later ones put and
    // take three, so the positions wrap and a single item is left after the loop.
    pcq* queue = pcq_create(5, true);
    uintptr_t put = 0, got = 0;
    for (int round = 0; round < 10; ++round) {
        while (pcq_put(queue, item(put)))
            ++put;
        CHECK_EQ(put - got, 4);
        for (int i = 0; i < 3; ++i)
            CHECK(pcq_peek(queue) == item(got) && pcq_get(queue) == item(got++));
    }
    CHECK(pcq_get(queue) && !pcq_get(queue));
    pcq_destroy(queue);
}

KERNEL_TEST(set_up_runs_once_for_all_its_users)
{
    static int starts, stops;
    once control;
    for (int round = 1; round <= 2; ++round) {
        // The second user must get the first one's stored result without another start. The last
        // user's leaving resets the control, so round 2 starts again and returns 2.
        for (int user = 0; user < 2; ++user)
            CHECK_EQ(_init_once(&control, [] { return ++starts; }), round);
        _fini_once(&control, [] { ++stops; });
        CHECK_EQ(stops, round - 1);
        _fini_once(&control, [] { ++stops; });
        CHECK_EQ(stops, round);
    }
}

KERNEL_TEST(specific_data_dies_with_its_key_or_its_holder)
{
    // Static, because a lambda passed as a plain function pointer can't capture a local.
    static int destroyed;
    specificdata_domain* domain = specificdata_domain_create();
    specificdata_holder holder;
    specificdata_key keys[20];

    CHECK_EQ(specificdata_init(domain, &holder), 0);
    for (specificdata_key& key : keys) {
        CHECK_EQ(specificdata_key_create(domain, &key, [](void*) { ++destroyed; }), 0);
        CHECK(!specificdata_getspecific(domain, &holder, key));
        specificdata_setspecific(domain, &holder, key, item(key));
    }
    specificdata_key_delete(domain, keys[3]);
    CHECK_EQ(destroyed, 1);
    // The new key must not show the value that died with the old one, even if it gets the same
    // number. It never gets a value, so the total stays 20: one from the deletion, 19 from the
    // holder's end.
    CHECK_EQ(specificdata_key_create(domain, &keys[3], nullptr), 0);
    for (const specificdata_key& key : keys)
        CHECK(specificdata_getspecific(domain, &holder, key) == (&key == &keys[3] ? nullptr : item(key)));
    specificdata_fini(domain, &holder);
    CHECK_EQ(destroyed, countof(keys));
}

KERNEL_TEST(list_crosses_to_the_program_and_back)
{
    nvlist *sent = nvlist_create(NV_FLAG_IGNORE_CASE), *received;
    nvlist_ioctl_ref ref;
    nvlist_add_number(sent, "Answer", 42);
    CHECK_EQ(nvlist_copyout(&ref, sent), 0);
    // The limit is exclusive: a list of exactly that length is already too big.
    CHECK_EQ(nvlist_copyin(&ref, &received, ref.length), E2BIG);
    CHECK_EQ(nvlist_copyin(&ref, &received, SIZE_MAX), 0);
    CHECK_EQ(nvlist_get_number(received, "answer"), 42);
    nvlist_destroy(sent);
    nvlist_destroy(received);

    // One byte short, the packed list no longer unpacks.
    --ref.length;
    CHECK_EQ(nvlist_copyin(&ref, &received, SIZE_MAX), EINVAL);
    // A kernel address, which copying in from the process must refuse.
    ref.buffer = &ref;
    CHECK_EQ(nvlist_copyin(&ref, &received, SIZE_MAX), EFAULT);
}

// The compiler calls our own routines for these; multiplication, which it does itself, is the judge.
KERNEL_TEST(long_division_undoes_multiplication)
{
    test_random random(2);
    auto any_width = [&] { return (uint64_t{random.next()} << 32 | random.next()) >> random.below(64); };
    for (int i = 0; i < 20000; ++i) {
        const uint64_t dividend = any_width(), divisor = any_width() ?: 1;
        const volatile uint64_t quotient = dividend / divisor, remainder = dividend % divisor;
        // The product may wrap, so the identity alone isn't enough: for 7 / 2, a quotient of 2^63
        // + 3 would also satisfy it, and the bound on the quotient rejects that.
        CHECK(remainder < divisor && quotient <= dividend && quotient * divisor + remainder == dividend);

        // Halving makes both operands fit the signed type, so negating can't overflow. Division
        // truncates towards zero: -7 / 2 is -3, remainder -1.
        const volatile int64_t negative = -int64_t(dividend >> 1), positive = divisor >> 1 ?: 1;
        CHECK_EQ(negative / positive, -int64_t((dividend >> 1) / positive));
        CHECK_EQ(negative % positive, -int64_t((dividend >> 1) % positive));
    }
}

// The host's conversions saturate where ours give up, so this reading is tried here.
KERNEL_TEST(property_list_refuses_numbers_that_overflow)
{
    auto read = [](const char* number) {
        char text[96];
        snprintf(text, sizeof(text), "<plist><array><integer>%s</integer></array></plist>", number);
        return prop_ref(prop_array_internalize(text)).get() != nullptr;
    };
    // Decimal numbers must fit the signed 64-bit range, while hexadecimal ones may use all 64
    // bits.
    CHECK(read("9223372036854775807") && read("-9223372036854775808") && read("0xffffffffffffffff"));
    CHECK(!read("9223372036854775808") && !read("-9223372036854775809") && !read("0x10000000000000000"));
}

KERNEL_TEST(atomic_operations_wrap_and_return_what_they_say)
{
    volatile unsigned count = 1;
    CHECK_EQ(atomic_dec_uint_nv(&count), 0);
    CHECK_EQ(atomic_dec_uint_nv(&count), 0xffffffff);
    CHECK_EQ(atomic_add_32_nv(&count, -1), 0xfffffffe);
    CHECK_EQ(atomic_or_ulong_nv(&count, 1u), 0xffffffff);

    static char bytes[8];
    char* volatile cursor = bytes;
    CHECK(atomic_swap_ptr(&cursor, bytes + 1) == bytes && cursor == bytes + 1);
    CHECK(atomic_add_ptr_nv(&cursor, 3) == bytes + 4);
    atomic_dec_ptr(&cursor);
    CHECK(cursor == bytes + 3);

    // What the compiler turns into calls of its own.
    volatile uint32_t word = 6;
    // These return the value from before the operation, unlike the _nv calls above: 6 becomes 8,
    // stays 8 under the mask 12, then becomes 9.
    CHECK_EQ(__sync_fetch_and_add(&word, 2), 6);
    CHECK_EQ(__sync_fetch_and_and(&word, 12), 8);
    CHECK_EQ(__sync_fetch_and_or(&word, 1), 8);
    CHECK_EQ(word, 9);
}

// Words are compared where the alignments allow; the first differing byte decides, at any offset.
KERNEL_TEST(memcmp_orders_by_the_first_differing_byte_at_every_alignment)
{
    constexpr size_t LONGEST = 23, WORD = sizeof(uint32_t);
    alignas(WORD) uint8_t left[LONGEST + WORD], right[LONGEST + WORD];
    const auto sign = [](int value) { return (value > 0) - (value < 0); };
    for (size_t left_at = 0; left_at < WORD; left_at++) {
        for (size_t right_at = 0; right_at < WORD; right_at++) {
            for (size_t size = 0; size <= LONGEST; size++) {
                // When `differing` equals `size`, nothing differs and the result must be 0; that
                // includes size 0.
                for (size_t differing = 0; differing <= size; differing++) {
                    for (size_t i = 0; i < size; i++)
                        left[left_at + i] = right[right_at + i] = uint8_t(0x41 + i);
                    int expected = 0;
                    if (differing < size) {
                        // A byte with the top bit set, which must count as larger.
                        right[right_at + differing] = 0xc0;
                        expected = -1;
                        // The larger later byte is on the left, so comparing whole words with the
                        // wrong byte first would turn the sign round.
                        if (differing + 1 < size)
                            left[left_at + differing + 1] = 0xff; // after the difference: no matter
                    }
                    CHECK_EQ(sign(memcmp(left + left_at, right + right_at, size)), expected);
                    CHECK_EQ(sign(memcmp(right + right_at, left + left_at, size)), -expected);
                }
            }
        }
    }
}
