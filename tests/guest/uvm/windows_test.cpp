// Readers that between them go through more of a file than the buffer cache has windows, each in its own
// order: a window that one of them holds, perhaps switched out in the middle of its copy, must not be given
// to another place, and each read must find what lies at its own.
#include "memory.h"

constexpr size_t WINDOW = 16384;
constexpr uint32_t WINDOWS = 1152;        // more than the cache's 1024
constexpr uint32_t STRIDES[] = {1, 5, 7}; // prime to WINDOWS, so that each reader meets every window
constexpr size_t READERS = sizeof(STRIDES) / sizeof(STRIDES[0]);
constexpr int PASSES = 4;

static off_t place_of(uint32_t window) { return off_t(window) * WINDOW; }

TEST(windows_are_reused_while_others_hold_theirs)
{
    // A sparse file whose windows each start with their own number.
    const int fd = CHECK_OK(open("windows", O_CREAT | O_TRUNC | O_RDWR, 0644));
    for (uint32_t window = 0; window < WINDOWS; window++)
        CHECK_EQ(pwrite(fd, &window, sizeof(window), place_of(window)), sizeof(window));
    CHECK_OK(ftruncate(fd, place_of(WINDOWS)));

    pid_t readers[READERS];
    for (size_t reader = 0; reader < READERS; reader++) {
        const uint32_t stride = STRIDES[reader], start = reader * 97;
        readers[reader] = spawn([=] {
            alignas(uint32_t) static char copy[WINDOW];
            for (int pass = 0; pass < PASSES; pass++) {
                for (uint32_t step = 0; step < WINDOWS; step++) {
                    const uint32_t window = (start + step * stride) % WINDOWS;
                    check_context("reader %u, window %u", unsigned(reader), window);
                    CHECK_EQ(pread(fd, copy, WINDOW, place_of(window)), WINDOW);
                    uint32_t words[2];
                    memcpy(&words[0], copy, sizeof(uint32_t));
                    memcpy(&words[1], copy + WINDOW - sizeof(uint32_t), sizeof(uint32_t));
                    CHECK_EQ(words[0], window);
                    CHECK_EQ(words[1], 0);
                }
            }
        });
    }
    for (pid_t reader : readers)
        CHECK_CHILD(reader);
    CHECK_OK(close(fd));
}
