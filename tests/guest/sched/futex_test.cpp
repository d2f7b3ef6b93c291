/*
 * Checks which waiters a futex wake picks, how they move between words, how waits end without one,
 * and what becomes of a dead owner's locks. The ordering tests start threads through queue_up, and
 * each thread adds its name to woken once it runs again, so the text from woken_so_far is the
 * order of waking. The last test uses shared memory and a second process instead.
 */
#include <bit>

#include "abi/futex.h"
#include "abi/mman.h"
#include "abi/time.h"
#include "check.h"

static int words[2];
// Compared whole and never cleared here, so a test relies on finding it empty; it holds seven
// names and the terminating zero.
static char woken[8];

struct waiter {
    char name;
    int word;
    uint32_t bits;
    lwpid_t thread;
};

// The other word is passed as the second address, so a requeue or wake-op on word 0 acts on word 1
// as well.
static int futex(int word, int op, int value, int value2 = 0, int value3 = 0,
                 const timespec* timeout = nullptr)
{
    return __futex(&words[word], op | FUTEX_PRIVATE_FLAG, value, timeout, &words[1 - word], value2, value3);
}

template <size_t N>
static void queue_up(waiter (&waiters)[N])
{
    for (waiter& w : waiters) {
        const auto wait = [](void* argument) {
            const waiter* self = static_cast<waiter*>(argument);
            CHECK_OK(futex(self->word, FUTEX_WAIT_BITSET, words[self->word], 0, self->bits));
            woken[strlen(woken)] = self->name;
        };
        w.thread = start_thread(wait, &w);
        // Lets this thread fall asleep before the next starts, so that the queue has the order of
        // the array.
        sleep_ms(10);
    }
}

static const char* woken_so_far()
{
    sleep_ms(10);
    return woken;
}

TEST(the_longest_waiting_match_is_woken_first)
{
    waiter waiters[] = {{'a', 0, 1}, {'b', 0, 3}, {'c', 0, 2}};
    queue_up(waiters);
    // Bits 4 match nobody. Bits 2 match b (3) and c (2), and b has waited longer.
    CHECK_EQ(futex(0, FUTEX_WAKE_BITSET, 9, 0, 4), 0);
    CHECK_EQ(futex(0, FUTEX_WAKE_BITSET, 1, 0, 2), 1);
    CHECK_TEXT(woken_so_far(), "b");
    CHECK_EQ(futex(0, FUTEX_WAKE, 1), 1);
    CHECK_TEXT(woken_so_far(), "ba");
    CHECK_EQ(futex(0, FUTEX_WAKE, INT32_MAX), 1);
}

TEST(a_requeue_wakes_some_and_moves_others)
{
    waiter waiters[] = {{'a', 0, 1}, {'b', 0, 1}, {'c', 0, 1}};
    queue_up(waiters);
    // The word holds 0, not 99, so nobody may be woken or moved.
    CHECK_ERROR(futex(0, FUTEX_CMP_REQUEUE, 1, 1, 99), EAGAIN);
    // Requeueing a word onto itself must keep the order: a is still first below.
    CHECK_EQ(__futex(words, FUTEX_REQUEUE | FUTEX_PRIVATE_FLAG, 0, nullptr, words, INT32_MAX, 0), 0);
    // Wakes a and moves b to word 1; the result counts only the woken one.
    CHECK_EQ(futex(0, FUTEX_CMP_REQUEUE, 1, 1, 0), 1);
    CHECK_TEXT(woken_so_far(), "a");
    CHECK_EQ(futex(0, FUTEX_WAKE, 9), 1);
    CHECK_TEXT(woken_so_far(), "ac");
    CHECK_EQ(futex(1, FUTEX_WAKE, 9), 1);
    CHECK_TEXT(woken_so_far(), "acb");
}

TEST(wake_op_changes_the_second_word_and_wakes_by_its_old_value)
{
    // The shift flag makes the operand 1 << 0, so 1 is added; the second word's waiters are woken
    // only if its old value was not 3.
    constexpr futex_wake_op add_one_unless_3 = {3, 0, FUTEX_OP_CMP_NE, FUTEX_OP_ADD, true};
    constexpr int op = std::bit_cast<int>(add_one_unless_3);
    static_assert(uint32_t(op) == 0x91000003);

    words[1] = 3;
    waiter waiters[] = {{'a', 0, 1}, {'b', 1, 1}};
    queue_up(waiters);
    // The old value is 3, so only a wakes and the word becomes 4. The next call finds 4, wakes b
    // and leaves 5.
    CHECK_EQ(futex(0, FUTEX_WAKE_OP, 1, 1, op), 1);
    CHECK_TEXT(woken_so_far(), "a");
    CHECK_EQ(futex(0, FUTEX_WAKE_OP, 1, 1, op), 1);
    CHECK_EQ(words[1], 5);
}

TEST(waits_time_out_and_bad_requests_are_refused)
{
    for (const timespec timeout : {timespec{0, 0}, timespec{0, 500}, timespec{0, 50000000}}) {
        const int64_t start = now_us();
        CHECK_ERROR(futex(0, FUTEX_WAIT, 0, 0, 0, &timeout), ETIMEDOUT);
        CHECK_BETWEEN(now_us() - start, timeout.tv_nsec / 1000, timeout.tv_nsec / 1000 + 20000);
    }

    constexpr int priority_inheriting_lock = 6;
    const timespec malformed = {0, -1};
    CHECK_ERROR(futex(0, FUTEX_WAIT, 1), EAGAIN);
    CHECK_ERROR(futex(0, FUTEX_WAIT, 0, 0, 0, &malformed), EINVAL);
    CHECK_ERROR(futex(0, FUTEX_WAIT_BITSET, 0), EINVAL);
    CHECK_ERROR(futex(0, FUTEX_WAKE, -1), EINVAL);
    // A shift by 32 does not fit a 32-bit word.
    CHECK_ERROR(
        futex(0, FUTEX_WAKE_OP, 1, 1, std::bit_cast<int>(futex_wake_op{.operand = 32, .shift = true})),
        EINVAL);
    CHECK_ERROR(futex(0, priority_inheriting_lock, 0), ENOSYS);
    CHECK_ERROR(__futex(nullptr, FUTEX_WAKE, 1, nullptr, nullptr, 0, 0), EFAULT);

    signal(
        SIGALRM, +[](int) {});
    const itimerval soon = {.it_value = {0, 20000}};
    CHECK_OK(setitimer(ITIMER_REAL, &soon, nullptr));
    CHECK_ERROR(futex(0, FUTEX_WAIT, 0), EINTR);
    // The interrupted wait must have left no waiter in the queue.
    CHECK_EQ(futex(0, FUTEX_WAKE, 1), 0);
}

TEST(a_dying_owner_marks_its_locks_and_wakes_a_waiter_in_another_process)
{
    struct robust_lock {
        vaddr_t next;
        int word;
    };
    auto* const locks = static_cast<robust_lock*>(
        CHECK_OK(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_ANON | MAP_SHARED, -1, 0)));
    const auto address = [](const void* p) { return reinterpret_cast<vaddr_t>(p); };

    // Contended, uncontended, somebody else's, and one that is still being taken.
    const pid_t owner = spawn([&] {
        // Static because the list is read when the process dies, after this function has returned.
        static futex_robust_head head;
        const int self = _lwp_self();
        head = {address(&locks[0]), offsetof(robust_lock, word), address(&locks[3])};
        locks[0] = {address(&locks[1]), int(self | FUTEX_WAITERS)};
        locks[1] = {address(&locks[2]), self};
        // Closes the ring at the head. The word names thread 1, not the owner, so it must stay
        // untouched.
        locks[2] = {address(&head), 1};
        locks[3].word = self;
        CHECK_OK(__futex_set_robust_list(&head, sizeof(head)));
        sleep_ms(200);
    });
    sleep_ms(100);
    const timespec patience = {5, 0};
    // No private flag, as the word is shared between processes. The owner dies about 100 ms into
    // this wait; a missing wake ends it with ETIMEDOUT.
    CHECK_OK(__futex(&locks[0].word, FUTEX_WAIT, owner | FUTEX_WAITERS, &patience, nullptr, 0, 0));
    CHECK_CHILD(owner);

    // The death mark is added to the word; the owner's id and the waiters flag stay.
    CHECK_EQ(uint32_t(locks[0].word), owner | FUTEX_WAITERS | FUTEX_OWNER_DIED);
    CHECK_EQ(locks[1].word, owner | FUTEX_OWNER_DIED);
    CHECK_EQ(locks[2].word, 1);
    CHECK_EQ(locks[3].word, owner | FUTEX_OWNER_DIED);
}
