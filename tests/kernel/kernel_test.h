// Tests of inner interfaces, linked into build/zorvik-TEST beside the general kernel's objects.
//
//     KERNEL_TEST(pool_returns_its_pages)
//     {
//         CHECK_EQ(pool.nout, 0);
//     }
//
// `sysctl debug.run_test=NAME` runs one in the calling thread, with no lock held. A failed check prints
// itself, fails the test and returns from the function it is in, which must be void.
#pragma once

#include "lib/link_set.h"

struct kernel_test {
    const char* name;
    void (*run)();
};
LINK_SET_DECLARE(kernel_tests, const kernel_test);

#define KERNEL_TEST(name)                                                                                    \
    static void test_##name();                                                                               \
    static constexpr kernel_test case_##name = {#name, test_##name};                                         \
    LINK_SET_ADD(kernel_tests, case_##name);                                                                 \
    static void test_##name()

// Reports the two unless they are equal.
bool kernel_test_equal(const char* file, int line, const char* text, int64_t actual, int64_t expected);

#define CHECK_EQ(actual, expected)                                                                           \
    do {                                                                                                     \
        if (!kernel_test_equal(__FILE__, __LINE__, #actual, int64_t(actual), int64_t(expected)))             \
            return;                                                                                          \
    } while (0)

#define CHECK(...) CHECK_EQ(static_cast<bool>(__VA_ARGS__), true)

class test_random {
public:
    explicit test_random(uint32_t seed) : state_(seed) {}

    uint32_t next() { return (state_ = state_ * 6364136223846793005 + 1442695040888963407) >> 32; }
    uint32_t below(uint32_t limit) { return next() % limit; }

private:
    uint64_t state_;
};
