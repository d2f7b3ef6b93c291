// The hand-written copies, and the accesses that recover from faults.
#include "arch/mips/bus.h"
#include "arch/mips/copy.h"
#include "arch/mips/copy_limits.h"
#include "arch/mips/param.h"
#include "arch/mips/pmap.h"
#include "kern/fd/uio.h"
#include "kern/proc/proc.h"
#include "kernel_test.h"
#include "lib/string.h"
#include "user_page.h"
#include "uvm/page.h"
#include "uvm/uvm.h"

static constexpr size_t AREA = 256, LONGEST = 150, ALIGNMENTS = 9;
static uint8_t area[AREA];

static void refill()
{
    for (size_t i = 0; i < AREA; i++)
        area[i] = i;
}

KERNEL_TEST(copies_and_fills_of_every_shape)
{
    for (size_t length = 0; length <= LONGEST; length += length < 70 ? 1 : 7) {
        for (size_t to = 40; to < 40 + ALIGNMENTS; to++) {
            auto inside = [&](size_t i) { return i >= to && i < to + length; };
            for (size_t from : {0, 1, 39, 40, 42, 44, 47, 48, 80, 103}) {
                refill();
                CHECK(memmove(area + to, area + from, length) == area + to);
                for (size_t i = 0; i < AREA; i++)
                    CHECK(area[i] == (inside(i) ? i - to + from : i));
            }
            refill();
            CHECK(memset(area + to, 0x1a5, length) == area + to);
            for (size_t i = 0; i < AREA; i++)
                CHECK(area[i] == (inside(i) ? 0xa5 : i));
        }
    }
}

// Fills of every length through two of memset()'s 128-byte passes and the stores after them, at each
// alignment: the bytes around the fill keep what they held.
KERNEL_TEST(fills_across_whole_passes)
{
    static constexpr size_t FILL_PASS = 128, GUARD = 8, LONGEST_FILL = 2 * FILL_PASS + 12;
    alignas(4) static uint8_t wide[GUARD + 3 + LONGEST_FILL + GUARD];
    for (size_t length = 0; length <= LONGEST_FILL; length++) {
        for (size_t to = GUARD; to < GUARD + 4; to++) {
            for (size_t i = 0; i < sizeof(wide); i++)
                wide[i] = uint8_t(i);
            CHECK(memset(wide + to, 0x15a, length) == wide + to);
            size_t wrong = 0;
            for (size_t i = 0; i < sizeof(wide); i++)
                wrong += wide[i] != (i >= to && i < to + length ? 0x5a : uint8_t(i));
            CHECK_EQ(wrong, 0);
        }
    }
}

// Several of the copy's largest blocks, and the pieces that follow them, at each pair of alignments, both
// ways of an overlap.
KERNEL_TEST(long_copies_of_every_shape)
{
    static constexpr size_t LONG_AREA = 4 * 4096 + 64;
    static uint8_t large[LONG_AREA];
    auto pattern = [](size_t i) { return uint8_t(i * 7 + (i >> 8)); };
    for (size_t length :
         {1023, 1024, 1028, 1087, 2048 + 68, 4096, 4096 + 103, 8192 + 1029, 8192 + 1024 + 87}) {
        for (size_t to = 0; to < 4; to++) {
            for (size_t from :
                 {size_t(0), size_t(1), size_t(2), size_t(3), length / 2 + 4, size_t(4096 + 5)}) {
                if (to + 8 + length > LONG_AREA || from + length > LONG_AREA)
                    continue;
                for (size_t i = 0; i < LONG_AREA; i++)
                    large[i] = pattern(i);
                const size_t target = from < 8 ? to + 8 : to;
                CHECK(memmove(large + target, large + from, length) == large + target);
                size_t wrong = 0;
                for (size_t i = 0; i < LONG_AREA; i++) {
                    const bool inside = i >= target && i < target + length;
                    wrong += large[i] != (inside ? pattern(i - target + from) : pattern(i));
                }
                CHECK_EQ(wrong, 0);
            }
        }
    }
}

static constexpr vaddr_t END = USER_END, LAST_PAGE = USER_LAST_PAGE;

// Strings of every length at every pair of alignments, with sizes that cut them short or leave room, both
// ways: the count includes the zero, nothing is written past the size, and nothing past the zero in user
// space.
KERNEL_TEST(strings_of_every_shape)
{
    const user_page mapped;
    CHECK(mapped.entered);
    static constexpr char TEXT[] = "abcdefghijklmnopqrstu";
    char kernel[40];
    const user_ptr<char> page(LAST_PAGE);
    for (size_t length = 0; length < sizeof(TEXT) - 5; length++) {
        for (size_t from = 0; from < 4; from++) {
            for (size_t to = 0; to < 4; to++) {
                for (size_t size = length > 2 ? length - 2 : 1; size <= length + 6; size++) {
                    const bool fits = size > length;
                    const size_t expected = fits ? length + 1 : size;
                    char text[32];
                    memset(text, 0x5a, sizeof(text));
                    memcpy(text, TEXT, length);
                    text[length] = 0;
                    size_t copied = 0;

                    CHECK_EQ(copyout(text, page + from, sizeof(text)), 0);
                    memset(kernel, 0xee, sizeof(kernel));
                    CHECK_EQ(copyinstr(page + from, kernel + to, size, &copied), fits ? 0 : ENAMETOOLONG);
                    CHECK_EQ(copied, expected);
                    CHECK_EQ(memcmp(kernel + to, text, expected), 0);
                    for (size_t i = 0; i < sizeof(kernel); i++) {
                        if (i < to || i >= to + size)
                            CHECK_EQ(uint8_t(kernel[i]), 0xee);
                    }

                    char back[40];
                    memset(back, 0xee, sizeof(back));
                    CHECK_EQ(copyout(back, page + 64, sizeof(back)), 0);
                    CHECK_EQ(copyoutstr(text, page + 64 + to, size, &copied), fits ? 0 : ENAMETOOLONG);
                    CHECK_EQ(copied, expected);
                    CHECK_EQ(copyin(page + 64, back, sizeof(back)), 0);
                    CHECK_EQ(memcmp(back + to, text, expected), 0);
                    for (size_t i = 0; i < sizeof(back); i++) {
                        if (i < to || i >= to + expected)
                            CHECK_EQ(uint8_t(back[i]), 0xee);
                    }
                }
            }
        }
    }
}

// A string that ends on the last byte of a page before one that is not mapped, from each alignment and into
// a buffer aligned or not, so that both the words and the bytes reach it: it comes whole, without a look at
// the next page; one byte further is a fault.
KERNEL_TEST(strings_end_at_the_end_of_a_page)
{
    const user_page mapped(LAST_PAGE - PAGE_SIZE);
    CHECK(mapped.entered);
    alignas(4) char kernel[16];
    for (size_t length = 0; length < 12; length++) {
        for (size_t to : {0, 1}) {
            const vaddr_t start = LAST_PAGE - 1 - length;
            uint8_t* contents = mapped.contents() + (start - mapped.at);
            memset(contents, 'x', length);
            contents[length] = 0;
            size_t copied = 0;
            CHECK_EQ(copyinstr(user_ptr<const char>(start), kernel + to, sizeof(kernel) - 1, &copied), 0);
            CHECK_EQ(copied, length + 1);
            CHECK_EQ(kernel[to + length], 0);

            contents[length] = 'x';
            CHECK_EQ(copyinstr(user_ptr<const char>(start), kernel + to, sizeof(kernel) - 1, &copied),
                     EFAULT);
        }
    }
}

KERNEL_TEST(copies_stop_at_the_end_of_user_space)
{
    const user_page mapped;
    CHECK(mapped.entered);
    const user_ptr<char> tail(END - 4);
    alignas(4) char text[8];
    size_t copied;
    CHECK_EQ(copyoutstr("abc", tail, sizeof(text), &copied), 0);
    CHECK_EQ(copyinstr(tail, text, sizeof(text), &copied), 0);
    CHECK_EQ(copied, 4);
    CHECK_EQ(copyinstr(tail, text, 3, &copied), ENAMETOOLONG);
    CHECK_EQ(copied, 3);
    CHECK_EQ(copyoutstr("abcd", tail, sizeof(text), &copied), EFAULT);
    CHECK_EQ(copyout("abcd", tail, 4), 0);
    // Without a zero, a size that ends where user space does is reached, and one beyond is a fault.
    CHECK_EQ(copyinstr(tail, text, 4, &copied), ENAMETOOLONG);
    CHECK_EQ(copied, 4);
    CHECK_EQ(copyinstr(tail, text, 5, &copied), EFAULT);
    CHECK_EQ(copyinstr(tail, text, sizeof(text), &copied), EFAULT);
    CHECK_EQ(copyout("abcd", tail, 5), EFAULT);
    CHECK_EQ(copyin(tail, text, 5), EFAULT);
    CHECK_EQ(copyin(tail, text, SIZE_MAX), EFAULT);
}

KERNEL_TEST(probes_survive_what_is_not_there)
{
    auto* no_memory = reinterpret_cast<void*>(mips_phys_to_kseg1(0x10000000));
    auto* unmapped = reinterpret_cast<uint32_t*>(0xfff00000);
    CHECK(badaddr(no_memory, sizeof(uint32_t)));
    CHECK(!badaddr(area, 1));
    CHECK_EQ(kcopy(unmapped, area, 4), EFAULT);
    CHECK_EQ(kfetch_32(unmapped, 17), 17);
}

// Records of whole words at aligned addresses go by pairs of words after the odd one, up to a limit: every
// length to past it, both ways, beside misaligned ones, which take the general copy; and a fault part-way
// leaves what came before it, and nothing after it. The entries for records of whole pairs that the compiler
// has vouched for must do the same, either end aligned or not.
KERNEL_TEST(records_of_every_length)
{
    static constexpr size_t SPAN = COPY_PAIRS_LIMIT + 32;
    const user_page mapped(LAST_PAGE - PAGE_SIZE); // the page above it is not mapped
    CHECK(mapped.entered);
    uint8_t* const seen = mapped.contents();
    const user_ptr<uint8_t> page(mapped.at);
    alignas(4) static uint8_t record[SPAN], back[SPAN];
    for (size_t i = 0; i < SPAN; i++)
        record[i] = uint8_t(i * 5 + 1);

    struct entries {
        int (*out)(const void*, user_ptr<void>, size_t);
        int (*in)(user_ptr<const void>, void*, size_t);
        size_t step, longest;
    };
    for (const entries& copy : {entries{copyout, copyin, 4, COPY_PAIRS_LIMIT + 8},
                                entries{copyout_pairs, copyin_pairs, 8, COPY_PAIRS_LIMIT}}) {
        for (size_t length = 0; length <= copy.longest; length += copy.step) {
            for (size_t from : {0, 1}) { // the kernel's end aligned or not
                for (size_t at : {8, 12, 16, 9, 10}) {
                    memset(seen, 0xee, SPAN + 32);
                    CHECK_EQ(copy.out(record + from, page + at, length), 0);
                    size_t wrong = 0;
                    for (size_t i = 0; i < SPAN + 32; i++)
                        wrong += seen[i] != (i >= at && i < at + length ? record[from + i - at] : 0xee);
                    CHECK_EQ(wrong, 0);

                    memset(back, 0xee, SPAN);
                    CHECK_EQ(copy.in(page + at, back + from, length), 0);
                    CHECK_EQ(memcmp(back + from, record + from, length), 0);
                    for (size_t i = 0; i < SPAN; i++)
                        wrong += (i < from || i >= from + length) && back[i] != 0xee;
                    CHECK_EQ(wrong, 0);
                }
            }
        }

        for (size_t before : {4, 24}) {
            const size_t at = PAGE_SIZE - before;
            memset(seen + at - 8, 0xee, before + 8);
            CHECK_EQ(copy.out(record, page + at, 64), EFAULT);
            CHECK_EQ(memcmp(seen + at, record, before), 0);
            CHECK_EQ(seen[at - 1], 0xee);
            // A load that faults may come after another whose word is not yet stored.
            memset(back, 0xee, SPAN);
            CHECK_EQ(copy.in(page + at, back, 64), EFAULT);
            size_t wrong = 0;
            for (size_t i = 0; i < SPAN; i++)
                wrong += back[i] != 0xee && (i >= before || back[i] != record[i]);
            CHECK_EQ(wrong, 0);
        }
        CHECK_EQ(copy.out(record, user_ptr<void>(END - 8), 16), EFAULT);
        CHECK_EQ(copy.in(user_ptr<const void>(END - 8), back, 16), EFAULT);
    }
}

// uiomove() in the calling process's space and in the kernel's, both ways: the descriptor moves on over what
// was moved, the offset's upper word takes a carry, and a count beyond what is left stops there. Nothing at
// all, a range that reaches the kernel and a page that is not there leave the descriptor as it was.
KERNEL_TEST(uiomove_moves_the_descriptor_over_what_it_moved)
{
    const user_page mapped(LAST_PAGE - PAGE_SIZE); // the page above it is not mapped
    CHECK(mapped.entered);
    uint8_t* const seen = mapped.contents();
    alignas(4) static uint8_t kernel[64], back[64];
    for (size_t i = 0; i < sizeof(kernel); i++)
        kernel[i] = uint8_t(i * 3 + 7);

    struct move_case {
        vaddr_t base;
        size_t n, resid;
        off_t offset;
        int error;
    };
    constexpr off_t LOW_END = 0xfffffffe;
    const vaddr_t page = mapped.at;
    for (const move_case& c :
         {move_case{page + 16, 40, 40, 0, 0}, move_case{page + 16, 40, 24, 5, 0},
          move_case{page + 9, 3, 3, LOW_END, 0}, move_case{page + 8, 32, 64, LOW_END, 0},
          move_case{page + 8, 0, 8, 0, 0}, move_case{0, 0, 0, 0, 0}, move_case{END - 8, 16, 16, 0, EFAULT},
          move_case{page + PAGE_SIZE - 4, 16, 16, 0, EFAULT}}) {
        for (const uio_rw direction : {UIO_READ, UIO_WRITE}) {
            for (size_t i = 0; i < PAGE_SIZE; i++)
                seen[i] = direction == UIO_READ ? 0xee : uint8_t(i * 5 + 1);
            memset(back, 0xee, sizeof(back));
            uint8_t* const buffer = direction == UIO_READ ? kernel : back;
            single_uio io(direction, curproc()->vmspace, reinterpret_cast<void*>(c.base), c.resid, c.offset);
            CHECK_EQ(uiomove(buffer, c.n, &io), c.error);
            const size_t moved = c.error != 0 ? 0 : min(c.n, c.resid);
            CHECK_EQ(io.resid, c.resid - moved);
            CHECK_EQ(io.segment.len, c.resid - moved);
            CHECK_EQ(reinterpret_cast<vaddr_t>(io.segment.base), c.base + moved);
            CHECK_EQ(io.offset, c.offset + off_t(moved));
            if (moved == 0 || c.base < page)
                continue;
            const uint8_t* user = seen + (c.base - page);
            const uint8_t* to = direction == UIO_READ ? user : back;
            CHECK_EQ(memcmp(to, direction == UIO_READ ? kernel : user, moved), 0);
            CHECK_EQ(to[moved], 0xee);
        }
    }

    // The kernel's own space: both ends are kernel buffers.
    memset(back, 0xee, sizeof(back));
    single_uio io(UIO_READ, back + 1, 20, LOW_END);
    CHECK_EQ(uiomove(kernel, 30, &io), 0);
    CHECK_EQ(io.resid, 0);
    CHECK_EQ(io.offset, LOW_END + 20);
    CHECK_EQ(memcmp(back + 1, kernel, 20), 0);
    CHECK_EQ(back[21], 0xee);
}
