// A futex record exists while a user word has waiters or is being operated on.
//
// The table's lock guards its two trees, the reference counts, the queues and the wait records, and is never
// held across an access to user memory. Each futex's own lock is: a waiter holds it from its test of the word
// until it is queued, and a waker while it wakes, so no wake-up is lost and a page fault holds up only that
// one futex. It comes first; two of them are taken in the order of their addresses.
#include "kern/sync/futex.h"

#include "arch/mips/copy.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/proc/proc.h"
#include "kern/sched/sched.h"
#include "kern/time/time.h"
#include "lib/rbtree.h"
#include "syscalls/futex.h"
#include "uvm/uvm.h"

#include <bit>
#include <limits>

static constexpr unsigned ROBUST_LIST_LIMIT = 1000000;

struct futex;

// A private futex is known by address space and address, a shared one by the memory behind the address.
struct futex_key {
    bool shared;
    uvm_voaddr place;
};

// On the waiter's stack.
struct futex_wait {
    list_link<futex_wait> link;
    futex* target; // to which it holds a reference; a requeue changes it
    uint32_t bits; // 0 once woken
    condvar woken;
};

struct futex {
    futex_key identity;
    rb_node node;
    unsigned refcount;
    mutex word_lock;
    list<futex_wait, &futex_wait::link> queue;
};

// Private futexes are ordered by address space, then address; shared ones by the memory behind them.
static int compare_futex_key(const futex* f, const futex_key& key)
{
    const uvm_voaddr &own = f->identity.place, &other = key.place;
    return own.owner != other.owner ? three_way(own.owner, other.owner) : three_way(own.offset, other.offset);
}

static int compare_futex_shared_key(const futex* f, const futex_key& key)
{
    return uvm_voaddr_compare(&f->identity.place, &key.place);
}

struct futex_rb_ops {
    static const futex_key& key(const futex* f) { return f->identity; }
    static int compare(const futex* f, const futex_key& key) { return compare_futex_key(f, key); }
};

struct futex_shared_rb_ops {
    static const futex_key& key(const futex* f) { return f->identity; }
    static int compare(const futex* f, const futex_key& key) { return compare_futex_shared_key(f, key); }
};

static constinit struct {
    mutex lock;
    rb_tree<futex, &futex::node, futex_rb_ops> va;        // private futexes
    rb_tree<futex, &futex::node, futex_shared_rb_ops> oa; // shared ones
} futex_tab = {};

void futex_sys_init() { mutex_init(&futex_tab.lock, MUTEX_DEFAULT, IPL_NONE); }
void futex_sys_fini() { mutex_destroy(&futex_tab.lock); }

static int make_key(user_ptr<int> word, bool shared, futex_key* key)
{
    if (word.address() % sizeof(int) != 0)
        return EINVAL;
    vmspace* const space = curproc()->vmspace;
    *key = {shared, {reinterpret_cast<uintptr_t>(space), word.address()}};
    return !shared || uvm_voaddr_acquire(&space->map, word.address(), &key->place) ? 0 : EFAULT;
}

static void release_key(futex_key* key)
{
    if (key->shared)
        uvm_voaddr_release(&key->place);
}

// With the table's lock. Takes a reference to what it finds.
static int futex_lookup_by_key(const futex_key& key, futex** found)
{
    futex* const f = key.shared ? futex_tab.oa.find(key) : futex_tab.va.find(key);
    if (f && f->refcount == std::numeric_limits<unsigned>::max())
        return ENFILE;
    if (f)
        f->refcount++;
    *found = f;
    return 0;
}

// The futex of a word that somebody waits on, with a reference; null if nobody does.
static int futex_lookup(user_ptr<int> word, bool shared, futex** found)
{
    futex_key key;
    TRY(make_key(word, shared, &key));
    scope_exit drop_key([&] { release_key(&key); });
    mutex_guard held(futex_tab.lock);
    return futex_lookup_by_key(key, found);
}

// The same, making the futex if there is none. The new one keeps the key's reference to the memory.
static int futex_lookup_create(user_ptr<int> word, bool shared, futex** found)
{
    futex_key key;
    TRY(make_key(word, shared, &key));
    scope_exit drop_key([&] { release_key(&key); });
    mutex_guard held(futex_tab.lock);
    TRY(futex_lookup_by_key(key, found));
    if (*found)
        return 0;

    futex* const f = kmem_new<futex>(KM_NOSLEEP);
    if (!f)
        return ENOMEM;
    f->identity = key;
    f->refcount = 1;
    drop_key.dismiss();
    key.shared ? futex_tab.oa.insert(f) : futex_tab.va.insert(f);
    *found = f;
    return 0;
}

// The last reference takes the futex out of its tree and frees it.
static void futex_rele(futex* f)
{
    {
        mutex_guard held(futex_tab.lock);
        if (--f->refcount != 0)
            return;
        f->identity.shared ? futex_tab.oa.remove(f) : futex_tab.va.remove(f);
    }
    release_key(&f->identity);
    kmem_delete(f);
}

// One reference to a futex, or none.
class futex_ref : noncopyable {
public:
    ~futex_ref()
    {
        if (futex_)
            futex_rele(futex_);
    }

    // Without `create`, a word that nobody uses leaves this empty.
    [[nodiscard]] int lookup(user_ptr<int> word, bool shared, bool create)
    {
        return create ? futex_lookup_create(word, shared, &futex_) : futex_lookup(word, shared, &futex_);
    }

    // The futex to which the reference has been moved.
    void follow(futex* f) { futex_ = f; }

    operator futex*() const { return futex_; }
    futex* operator->() const { return futex_; }

private:
    futex* futex_ = nullptr;
};

// The word locks of two futexes, which may be null or the same, lower address first.
static void futex_queue_lock2(futex* a, futex* b)
{
    futex* const first = a && b ? min(a, b) : a ? a : b;
    futex* const second = a && b && a != b ? max(a, b) : nullptr;
    if (first)
        mutex_enter(&first->word_lock);
    if (second)
        mutex_enter(&second->word_lock);
}

static void futex_queue_unlock2(futex* a, futex* b)
{
    if (a)
        mutex_exit(&a->word_lock);
    if (b && b != a)
        mutex_exit(&b->word_lock);
}

class futex_words_guard : noncopyable {
public:
    explicit futex_words_guard(futex* a, futex* b = nullptr) : a_(a), b_(b) { futex_queue_lock2(a, b); }
    ~futex_words_guard() { futex_queue_unlock2(a_, b_); }

private:
    futex* const a_;
    futex* const b_;
};

static bool word_holds(user_ptr<int> word, int expected)
{
    int value;
    return ufetch(word, &value) == 0 && value == expected;
}

// Replaces a user word by change(word), atomically; *old receives what it held.
template <typename Change>
static int update_word(user_ptr<int> word, uint32_t* old, Change change)
{
    TRY(ufetch(word, old));
    for (;;) {
        const uint32_t expected = *old;
        const uint32_t desired = change(expected);
        if (desired == expected)
            return 0;
        TRY(ucas_32(word, expected, desired, old));
        if (*old == expected)
            return 0;
    }
}

// Wakes the longest waiting of those that share a bit; returns how many. The futex may be null.
static int futex_wake(futex* f, int count, uint32_t bits)
{
    if (!f)
        return 0;

    mutex_guard held(futex_tab.lock);
    int woken = 0;
    for (futex_wait* wait : f->queue.removable()) {
        if (woken == count)
            break;
        if (wait->bits & bits) {
            f->queue.remove(wait);
            wait->bits = 0;
            cv_broadcast(&wait->woken);
            woken++;
        }
    }
    return woken;
}

static void move_waiters(futex* from, futex* to, int count)
{
    mutex_guard held(futex_tab.lock);
    for (; count > 0 && from != to && !from->queue.empty(); count--) {
        futex_wait* const wait = from->queue.pop_front();
        to->queue.push_back(wait);
        wait->target = to;
        from->refcount--;
        to->refcount++;
    }
}

// With futex_tab.lock.
static int sleep_until(futex_wait* wait, int clock, const timespec* deadline)
{
    int ticks = 0;
    if (deadline) {
        timespec now;
        TRY(clock_gettime1(clock, &now));
        if (now >= *deadline)
            return ETIMEDOUT;
        const timespec left = *deadline - now;
        ticks = tstohz(&left);
    }
    const int error = cv_timedwait_sig(&wait->woken, &futex_tab.lock, ticks);
    return error == EWOULDBLOCK ? 0 : error;
}

static int wait_on_word(user_ptr<int> word, bool shared, int expected, uint32_t bits, int clock,
                        const timespec* deadline)
{
    if (bits == 0 || word.address() % sizeof(int) != 0 || (deadline && !time_is_normal(*deadline)))
        return EINVAL;
    if (!word_holds(word, expected))
        return EAGAIN;

    futex_ref f;
    TRY(f.lookup(word, shared, true));
    futex_wait wait = {.target = f, .bits = bits};
    cv_init(&wait.woken, "futex");
    {
        futex_words_guard word_held(f);
        if (!word_holds(word, expected))
            return EAGAIN;
        mutex_guard held(futex_tab.lock);
        f->queue.push_back(&wait);
    }

    mutex_guard held(futex_tab.lock);
    int error = 0;
    while (wait.bits != 0 && error == 0)
        error = sleep_until(&wait, clock, deadline);
    f.follow(wait.target);

    // A wake-up has been counted for this thread, and so goes before any error.
    if (wait.bits == 0)
        return 0;
    f->queue.remove(&wait);
    return error;
}

static int wait_for_interval(user_ptr<int> word, bool shared, int expected, int clock,
                             const timespec* interval)
{
    timespec deadline;
    if (interval) {
        if (!time_is_normal(*interval))
            return EINVAL;
        TRY(clock_gettime1(clock, &deadline));
        if (timespecaddok(&deadline, interval))
            deadline += *interval;
        else
            interval = nullptr;
    }
    return wait_on_word(word, shared, expected, FUTEX_BITSET_MATCH_ANY, clock,
                        interval ? &deadline : nullptr);
}

static int wake_on_word(user_ptr<int> word, bool shared, int count, uint32_t bits, register_t* woken)
{
    if (count < 0)
        return EINVAL;
    futex_ref f;
    TRY(f.lookup(word, shared, false));
    futex_words_guard held(f);
    *woken = futex_wake(f, count, bits);
    return 0;
}

static int requeue(user_ptr<int> word, user_ptr<int> word2, bool shared, int wake_count, int move_count,
                   const int* expected, register_t* woken)
{
    if (wake_count < 0 || move_count < 0)
        return EINVAL;
    futex_ref from, to;
    TRY(from.lookup(word, shared, false));
    if (!from)
        return 0;
    TRY(to.lookup(word2, shared, true));

    futex_words_guard held(from, to);
    if (expected && !word_holds(word, *expected))
        return EAGAIN;
    *woken = futex_wake(from, wake_count, FUTEX_BITSET_MATCH_ANY);
    move_waiters(from, to, move_count);
    return 0;
}

static uint32_t apply(futex_wake_op op, uint32_t old)
{
    const uint32_t operand = op.shift ? uint32_t(1) << op.operand : op.operand;
    switch (op.operation) {
    case FUTEX_OP_SET:
        return operand;
    case FUTEX_OP_ADD:
        return old + operand;
    case FUTEX_OP_OR:
        return old | operand;
    case FUTEX_OP_ANDN:
        return old & ~operand;
    default:
        return old ^ operand;
    }
}

static bool comparison_holds(futex_wake_op op, int old)
{
    const int comparand = op.comparand;
    switch (op.comparison) {
    case FUTEX_OP_CMP_EQ:
        return old == comparand;
    case FUTEX_OP_CMP_NE:
        return old != comparand;
    case FUTEX_OP_CMP_LT:
        return old < comparand;
    case FUTEX_OP_CMP_LE:
        return old <= comparand;
    case FUTEX_OP_CMP_GT:
        return old > comparand;
    default:
        return old >= comparand;
    }
}

static int wake_op(user_ptr<int> word, user_ptr<int> word2, bool shared, int count, int count2,
                   futex_wake_op op, register_t* woken)
{
    if (count < 0 || count2 < 0 || (op.shift && op.operand >= 32) || op.operation > FUTEX_OP_XOR ||
        op.comparison > FUTEX_OP_CMP_GE)
        return EINVAL;

    // The second futex is made if need be, or a waiter could slip in unseen before its word is changed.
    futex_ref first, second;
    TRY(first.lookup(word, shared, false));
    TRY(second.lookup(word2, shared, true));
    futex_words_guard held(first, second);

    uint32_t old;
    TRY(update_word(word2, &old, [=](uint32_t value) { return apply(op, value); }));
    *woken = futex_wake(first, count, FUTEX_BITSET_MATCH_ANY);
    if (comparison_holds(op, old))
        *woken += futex_wake(second, count2, FUTEX_BITSET_MATCH_ANY);
    return 0;
}

int do_futex(user_ptr<int> word, int op, int value, const timespec* timeout, user_ptr<int> word2, int value2,
             int value3, register_t* result)
{
    const bool shared = !(op & FUTEX_PRIVATE_FLAG);
    const int clock = (op & FUTEX_CLOCK_REALTIME) ? CLOCK_REALTIME : CLOCK_MONOTONIC;
    *result = 0;

    switch (op & ~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME)) {
    case FUTEX_WAIT:
        return wait_for_interval(word, shared, value, clock, timeout);
    case FUTEX_WAIT_BITSET:
        return wait_on_word(word, shared, value, value3, clock, timeout);
    case FUTEX_WAKE:
        return wake_on_word(word, shared, value, FUTEX_BITSET_MATCH_ANY, result);
    case FUTEX_WAKE_BITSET:
        return wake_on_word(word, shared, value, value3, result);
    case FUTEX_REQUEUE:
        return requeue(word, word2, shared, value, value2, nullptr, result);
    case FUTEX_CMP_REQUEUE:
        return requeue(word, word2, shared, value, value2, &value3, result);
    case FUTEX_WAKE_OP:
        return wake_op(word, word2, shared, value, value2, std::bit_cast<futex_wake_op>(value3), result);
    default:
        return ENOSYS;
    }
}

int sys___futex(lwp*, const sys___futex_args& args, syscall_result& result)
{
    timespec timeout;
    if (args.timeout)
        TRY(copyin(args.timeout, &timeout));
    return do_futex(args.word, args.op, args.value, args.timeout ? &timeout : nullptr, args.word2,
                    args.value2, args.value3, &result.first);
}

int sys___futex_set_robust_list(lwp* l, const sys___futex_set_robust_list_args& args, syscall_result&)
{
    if (args.length != sizeof(futex_robust_head) || args.head.address() % alignof(futex_robust_head) != 0)
        return EINVAL;
    l->robust_futex_list = args.head.address();
    return 0;
}

int futex_robust_head_lookup(lwp* l, lwpid_t lid, vaddr_t* head)
{
    mutex_guard held(l->process->lock);
    const lwp* const owner = lid == 0 ? l : lwp_find(l->process, lid);
    if (!owner)
        return ESRCH;
    *head = owner->robust_futex_list;
    return 0;
}

int sys___futex_get_robust_list(lwp* l, const sys___futex_get_robust_list_args& args, syscall_result&)
{
    vaddr_t head;
    TRY(futex_robust_head_lookup(l, args.lid, &head));
    TRY(copyout(head, args.head));
    return copyout(sizeof(futex_robust_head), args.length);
}

// The thread may have died between releasing the pending lock and waking its successor.
static int release_futex(user_ptr<int> word, uint32_t lid, bool pending)
{
    uint32_t old;
    TRY(update_word(word, &old, [=](uint32_t value) {
        return (value & FUTEX_TID_MASK) == lid ? value | FUTEX_OWNER_DIED : value;
    }));

    const bool left_waiters = (old & FUTEX_TID_MASK) == lid && (old & FUTEX_WAITERS);
    const bool half_released = pending && (old & ~FUTEX_WAITERS) == 0;
    register_t woken;
    return left_waiters || half_released ? wake_on_word(word, true, 1, FUTEX_BITSET_MATCH_ANY, &woken) : 0;
}

static vaddr_t entry_address(vaddr_t link) { return link & ~vaddr_t(1); }

// The list is in user memory and may be broken or circular. Returns false if it seems to have no end.
static bool release_listed(const lwp* l, vaddr_t head_address, const futex_robust_head& head)
{
    vaddr_t entry = entry_address(head.first);
    for (unsigned left = ROBUST_LIST_LIMIT; entry != head_address; left--) {
        if (left == 0)
            return false;

        // Once the lock is marked, its entry is the next owner's to reuse.
        vaddr_t next;
        const int error = ufetch(user_ptr<const void>(entry), &next);
        if (entry != entry_address(head.pending))
            release_futex(user_ptr<int>(entry + head.word_offset), l->lid, false);
        if (error)
            break;
        entry = entry_address(next);
        preempt_point();
    }
    return true;
}

void futex_release_all_lwp(lwp* l)
{
    const vaddr_t head_address = std::exchange(l->robust_futex_list, 0);
    if (head_address == 0)
        return;

    const proc* const p = l->process;
    futex_robust_head head;
    if (copyin(user_ptr<const futex_robust_head>(head_address), &head) != 0)
        return printf("WARNING: pid %jd (%s) lwp %jd: unmapped robust futex list head\n", intmax_t(p->pid),
                      p->comm, intmax_t(l->lid));
    if (!release_listed(l, head_address, head))
        printf("WARNING: pid %jd (%s) lwp %jd: exhausted robust futex limit\n", intmax_t(p->pid), p->comm,
               intmax_t(l->lid));
    if (const vaddr_t pending = entry_address(head.pending))
        release_futex(user_ptr<int>(pending + head.word_offset), l->lid, true);
}
