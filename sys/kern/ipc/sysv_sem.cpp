// System V semaphore sets.
#include <span>

#include "arch/mips/copy.h"
#include "kern/ipc/sysv_table.h"
#include "kern/log/printf.h"
#include "kern/module/hook.h"
#include "kern/proc/proc.h"
#include "kern/time/time.h"
#include "syscalls/sysvipc.h"

namespace {

// Keeps System V semaphore sets in a table and, in a separate list, what each process's exit must
// reverse. One mutex covers both. A semop call tries its whole array of operations; if one can't
// proceed, it sleeps on a condition variable shared by all sets and then starts again from the
// first. Successful operations, exit adjustments and control commands that need more than read
// access broadcast on that variable. Setting a value or removing a set also clears the matching
// undo entries, and the exit hook relies on this. seminit must run first, as it prepares the
// variable, the hook and the table.
constexpr mode_t SEM_ALLOC = 0x200;
constexpr int SEMS_PER_SET = 60, UNDO_ENTRIES = 10, STACK_OPERATIONS = 8;
constexpr int ALL_SEMAPHORES = -1;

struct sem_counter {
    uint16_t semval;
    pid_t sempid;
    uint16_t semncnt; // threads waiting for it to rise
    uint16_t semzcnt; // and for it to be 0
};

struct sem_set : semid_ds {
    sem_counter* counters;

    // The bit shares perm.mode with the access permissions. sys_semget adds it when claiming a
    // slot, and sem_remove frees the slot by setting the whole mode to 0.
    bool in_use() const { return perm.mode & SEM_ALLOC; }
};

struct undo_entry {
    int set_id;
    int number;
    int adjustment; // 0 in a free entry
};

// What a process's exit takes back.
struct sem_undo_record {
    const proc* owner;
    undo_entry entries[UNDO_ENTRIES];
    hlist_link<sem_undo_record> link;
};

} // namespace

struct seminfo seminfo = {
    .semmap = 30,
    .semmni = 10,
    .semmns = 60,
    .semmnu = 30,
    .semmsl = SEMS_PER_SET,
    .semopm = 100,
    .semume = UNDO_ENTRIES,
    .semusz = 100,
    .semvmx = 32767,
    .semaem = 16384,
};

static mutex semlock; // guards all below
static constinit ipc_table<sem_set, INT16_MAX + 1> sema;
static int semtot;                                                         // semaphores in all sets
static constinit hlist<sem_undo_record, &sem_undo_record::link> semu_list; // only records with an entry
static condvar sem_changed{};

// Undoing

static sem_undo_record* undo_record_of(const proc* p)
{
    return semu_list.find([&](const sem_undo_record* record) { return record->owner == p; });
}

// Keeps the rule that a listed record has at least one nonzero adjustment. The record may be
// deleted here, so callers must not use the pointer afterwards.
static void release_if_empty(sem_undo_record* record)
{
    for (const undo_entry& entry : record->entries) {
        if (entry.adjustment != 0)
            return;
    }
    semu_list.remove(record);
    kmem_delete(record);
}

// Adds to the entry for this semaphore, or starts one in a free entry, where the sum begins at 0.
// Adjustments that cancel out, such as 2 and then -2, leave 0 and so free the entry without
// further work.
static int semundo_adjust(std::span<undo_entry> entries, int set_id, int number, int adjustment)
{
    undo_entry* chosen = nullptr;
    for (undo_entry& entry : entries) {
        // The first free entry is taken provisionally, and a match found later replaces it. With
        // entry 0 free and entry 3 matching, entry 3 wins, so one semaphore never gets two
        // entries. Free entries after the match are passed over because something is already
        // chosen.
        if (entry.adjustment == 0 ? !chosen : entry.set_id == set_id && entry.number == number)
            chosen = &entry;
    }
    if (!chosen)
        return EINVAL;
    *chosen = {set_id, number, clamp(chosen->adjustment + adjustment, -UINT16_MAX, UINT16_MAX)};
    return 0;
}

// All of the operations, or none.
static int record_undo(const proc* p, int set_id, std::span<const sembuf> operations)
{
    sem_undo_record* record = undo_record_of(p);
    // The work is done on a copy, so running out of entries halfway leaves the real record
    // untouched. The copy includes the list link, which is still right when written back because
    // the list doesn't change in between.
    sem_undo_record changed = record ? *record : sem_undo_record{p};
    bool any = false;
    for (const sembuf& operation : operations) {
        if ((operation.sem_flg & SEM_UNDO) && operation.sem_op != 0) {
            // The sign is reversed: an operation of -1, which takes a unit, adds 1 to what exit
            // gives back.
            TRY(semundo_adjust(changed.entries, set_id, operation.sem_num, -operation.sem_op));
            any = true;
        }
    }
    if (!any)
        return 0;

    if (record) {
        *record = changed;
    } else {
        if (semu_list.count() >= static_cast<size_t>(seminfo.semmnu))
            return ENOSPC;
        semu_list.push_front(record = &(*kmem_new<sem_undo_record>() = changed));
    }
    // Even a record just added can be empty here, if the call's own operations cancelled each
    // other out.
    release_if_empty(record);
    return 0;
}

static void semundo_clear(int set_id, int number)
{
    // The loop body may delete the record being visited, so the list is walked through removable()
    // rather than directly.
    for (sem_undo_record* record : semu_list.removable()) {
        for (undo_entry& entry : record->entries) {
            if (entry.set_id == set_id && (number == ALL_SEMAPHORES || entry.number == number))
                entry.adjustment = 0;
        }
        release_if_empty(record);
    }
}

static void semexit(proc* p, void*)
{
    // sys_semop sets this flag before its first operation, so a process without it can't own a
    // record and needn't take semlock.
    if (!(p->flags & PF_SYSVSEM))
        return;

    mutex_guard held(semlock);
    sem_undo_record* record = undo_record_of(p);
    if (!record)
        return;
    for (undo_entry& entry : record->entries) {
        if (entry.adjustment == 0)
            continue;
        // Removing a set, or setting a value, clears the entries that name it.
        const sem_set* set = sema.find(entry.set_id);
        if (!set || entry.number >= set->sem_nsems)
            panic("semexit - semnum out of range");
        uint16_t& value = set->counters[entry.number].semval;
        // An exiting process can't wait, so the result is clamped instead: a value of 1 with an
        // adjustment of -3 ends at 0. The exchange frees the entry, so the record is empty by the
        // time release_if_empty sees it.
        value = clamp(value + std::exchange(entry.adjustment, 0), 0, UINT16_MAX);
    }
    release_if_empty(record);
    cv_broadcast(&sem_changed);
}

// Operations

int sys_semget(lwp* l, const sys_semget_args& args, syscall_result& result)
{
    mutex_guard held(semlock);
    sem_set* set;
    TRY(sema.find_key(l, args.key, args.flags, &set));
    // An existing set accepts a count up to its size, 0 included. A new one needs between 1 and
    // semmsl semaphores.
    if (set ? args.count > set->sem_nsems : args.count < 1 || args.count > seminfo.semmsl)
        return EINVAL;

    if (!set) {
        // set_limit refuses a semmns below semtot, so the difference is what remains. With semmns
        // at 60 and 50 in use, a set of 11 gets ENOSPC.
        if (args.count > seminfo.semmns - semtot || !(set = sema.first_free()))
            return ENOSPC;
        sema.claim(set, l, args.key, (args.flags & ACCESSPERMS) | SEM_ALLOC);
        set->counters = kmem_new_array<sem_counter>(args.count);
        set->sem_nsems = args.count;
        set->sem_ctime = time_second;
        semtot += args.count;
    }
    result = sema.id_of(set);
    return 0;
}

// The span must hold just operations that were applied, under the same hold of semlock; otherwise
// the subtraction gives values the semaphores never had.
static void take_back(sem_set* set, std::span<const sembuf> operations)
{
    for (const sembuf& operation : operations)
        set->counters[operation.sem_num].semval -= operation.sem_op;
}

// Applies all the operations or none. EAGAIN, with `*obstacle` set, if one has to wait.
static int try_operations(sem_set* set, std::span<const sembuf> operations, const sembuf** obstacle)
{
    // Each operation sees the values its predecessors left. With a value of 1 and two operations
    // of -1, the first stores 0, the second would give -1, and take_back restores the 1 before
    // EAGAIN is returned.
    for (const sembuf& operation : operations) {
        uint16_t& value = set->counters[operation.sem_num].semval;
        const int changed = value + operation.sem_op;
        if (changed < 0 || changed > UINT16_MAX || (operation.sem_op == 0 && value != 0)) {
            // The span ends just before the failing operation, whose result was not stored.
            // Passing UINT16_MAX is an error at once, while the other two cases may be cured by
            // waiting.
            take_back(set, {operations.data(), &operation});
            *obstacle = &operation;
            return changed > UINT16_MAX ? ERANGE : EAGAIN;
        }
        value = changed;
    }
    return 0;
}

// Sleeps, and finds the set again.
static int await_change(int id, const sembuf& obstacle, sem_set** set)
{
    const auto waiters = obstacle.sem_op == 0 ? &sem_counter::semzcnt : &sem_counter::semncnt;

    ++((*set)->counters[obstacle.sem_num].*waiters);
    // semlock is released during the sleep, so the set may be removed meanwhile and the old
    // pointer can't be trusted. The lookup comes before the error is examined because an
    // interrupted sleeper must lower its waiter count too. If the set is gone, its counters went
    // with it.
    const int error = cv_wait_sig(&sem_changed, &semlock);
    if (!(*set = sema.find(id)))
        return EIDRM;
    --((*set)->counters[obstacle.sem_num].*waiters);
    return error ? EINTR : 0;
}

static int do_semop(lwp* l, int id, std::span<const sembuf> operations)
{
    mutex_guard held(semlock);
    sem_set* set;
    TRY(sema.find(l, id, IPC_W, &set));
    // Checking once is enough, even across sleeps, because a set's size doesn't change while it
    // exists.
    for (const sembuf& operation : operations) {
        if (operation.sem_num >= set->sem_nsems)
            return EFBIG;
    }

    // A wakeup says merely that something changed in some set, so the whole array is tried again.
    // A nonzero result from await_change, or an error that can't be waited out, leaves the
    // function with nothing applied.
    for (const sembuf* obstacle; const int error = try_operations(set, operations, &obstacle);)
        TRY(error != EAGAIN || (obstacle->sem_flg & IPC_NOWAIT) ? error : await_change(id, *obstacle, &set));
    // The values have already changed, so a full undo table means putting them back. semlock has
    // been held since try_operations succeeded, so no other thread has seen the intermediate
    // values.
    if (const int error = record_undo(l->process, id, operations)) {
        take_back(set, operations);
        return error;
    }

    for (const sembuf& operation : operations)
        set->counters[operation.sem_num].sempid = l->process->pid;
    set->sem_otime = time_second;
    cv_broadcast(&sem_changed);
    return 0;
}

int sys_semop(lwp* l, const sys_semop_args& args, syscall_result&)
{
    if (args.count > static_cast<size_t>(seminfo.semopm))
        return E2BIG;

    sembuf few[STACK_OPERATIONS];
    kmem_array<sembuf> many(args.count > countof(few) ? args.count : 0);
    const std::span operations(many ? many.data() : few, args.count);
    TRY(copyin(args.operations, operations.data(), operations.size_bytes()));
    {
        // The process lock is dropped again before do_semop takes semlock and perhaps sleeps.
        mutex_guard held(l->process->lock);
        l->process->flags |= PF_SYSVSEM;
    }
    return do_semop(l, args.id, operations);
}

int sys_semconfig(lwp*, const sys_semconfig_args&, syscall_result&) { return 0; }

// Control

static void sem_remove(lwp* l, int id, sem_set* set)
{
    set->perm.uid = set->perm.cuid = kauth_cred_geteuid(l->cred);
    set->perm.mode = 0;
    semtot -= set->sem_nsems;
    // The array is freed with the size it was allocated with, so sem_nsems must still be intact
    // here.
    kmem_delete_array(std::exchange(set->counters, nullptr), set->sem_nsems);
    semundo_clear(id, ALL_SEMAPHORES);
}

static int get_all(const sem_set* set, user_ptr<uint16_t> out)
{
    // The buffer is large enough because sys_semget admits no set above semmsl, which is
    // SEMS_PER_SET.
    uint16_t values[SEMS_PER_SET];
    for (unsigned i = 0; i < set->sem_nsems; ++i)
        values[i] = set->counters[i].semval;
    return copyout(values, out, set->sem_nsems * sizeof(*values));
}

static int set_value(int id, sem_set* set, unsigned number, unsigned value)
{
    // A negative number from semctl has become a large unsigned one and is rejected here as well.
    if (number >= set->sem_nsems)
        return EINVAL;
    if (value > static_cast<unsigned>(seminfo.semvmx))
        return ERANGE;
    set->counters[number].semval = value;
    // Adjustments recorded against the old value would shift the new one when their owners exit,
    // so they are dropped for all processes.
    semundo_clear(id, number);
    return 0;
}

static int set_all(int id, sem_set* set, user_ptr<const uint16_t> values)
{
    for (unsigned number = 0; number < set->sem_nsems; ++number) {
        uint16_t value;
        TRY(copyin(values + number, &value));
        TRY(set_value(id, set, number, value));
    }
    return 0;
}

static int get_field(const sem_set* set, unsigned number, int command, syscall_result& result)
{
    if (number >= set->sem_nsems)
        return EINVAL;
    const sem_counter& counter = set->counters[number];
    result = command == GETNCNT   ? counter.semncnt
             : command == GETZCNT ? counter.semzcnt
             : command == GETPID  ? counter.sempid
                                  : counter.semval;
    return 0;
}

int semctl1(lwp* l, int id, int number, int command, semun argument, semid_ds* status, syscall_result& result)
{
    if (command < IPC_RMID || command > SETALL)
        return EINVAL;
    const mode_t access = command == IPC_RMID || command == IPC_SET ? IPC_M
                          : command == SETVAL || command == SETALL  ? IPC_W
                                                                    : IPC_R;

    mutex_guard held(semlock);
    sem_set* set;
    TRY(sema.find(l, id, access, &set));
    // Waking sleepers before the change works because they can't continue until semlock is
    // released on return. If the command then fails, they just retry and sleep again.
    if (access != IPC_R)
        cv_broadcast(&sem_changed);

    switch (command) {
    case IPC_RMID:
        sem_remove(l, id, set);
        return 0;
    case IPC_SET:
        ipc_set_ownership(&set->perm, status->perm);
        set->sem_ctime = time_second;
        return 0;
    case IPC_STAT:
        ipc_stat<semid_ds>(*set, status);
        return 0;
    case GETALL:
        return get_all(set, user_ptr(argument.values));
    case SETVAL:
        return set_value(id, set, number, argument.value);
    case SETALL:
        return set_all(id, set, user_ptr(argument.values));
    default:
        return get_field(set, number, command, result);
    }
}

int sys_____semctl50(lwp* l, const sys_____semctl50_args& args, syscall_result& result)
{
    semun argument = {};
    semid_ds status;
    if (semctl_takes_argument(args.command))
        TRY(copyin(args.argument, &argument));
    if (args.command == IPC_SET)
        TRY(copyin(user_ptr(argument.status), &status));
    TRY(semctl1(l, args.id, args.number, args.command, argument, &status, result));
    return args.command == IPC_STAT ? copyout(status, user_ptr(argument.status)) : 0;
}

bool ipc_export_slot(unsigned index, semid_export* record)
{
    mutex_guard held(semlock);
    const sem_set* set = sema.at(index);
    if (!set)
        return false;

    ipc_export_perm(set->perm, &record->perm);
    record->semaphores = set->sem_nsems;
    record->operation_time = set->sem_otime;
    record->change_time = set->sem_ctime;
    return true;
}

// Limits

static int set_set_count(int count)
{
    mutex_guard held(semlock);
    TRY(sema.resize(count));
    seminfo.semmni = count;
    return 0;
}

// A limit below 1 gives EINVAL and one below current use gives EBUSY: with 50 semaphores in use,
// 49 is refused and 50 accepted.
static int set_limit(int32_t* limit, int wanted, int used)
{
    TRY(wanted < 1 ? EINVAL : wanted < used ? EBUSY : 0);
    *limit = wanted;
    return 0;
}

static int set_semaphore_limit(int limit)
{
    mutex_guard held(semlock);
    return set_limit(&seminfo.semmns, limit, semtot);
}

static int set_undo_limit(int limit)
{
    mutex_guard held(semlock);
    return set_limit(&seminfo.semmnu, limit, semu_list.count());
}

// One limit changes at a time; the others are given as they stand.
static int semrealloc(int sets, int semaphores, int undo_records)
{
    if (sets != seminfo.semmni)
        TRY(set_set_count(sets));
    if (semaphores != seminfo.semmns)
        TRY(set_semaphore_limit(semaphores));
    return undo_records != seminfo.semmnu ? set_undo_limit(undo_records) : 0;
}

static int resize_sets(int sets) { return semrealloc(sets, seminfo.semmns, seminfo.semmnu); }
static int resize_semaphores(int semaphores)
{
    return semrealloc(seminfo.semmni, semaphores, seminfo.semmnu);
}
static int resize_undo(int undo_records) { return semrealloc(seminfo.semmni, seminfo.semmns, undo_records); }
static int sysctl_ipc_semmni(const sysctl_request& rq) { return ipc_sysctl_setting<int, resize_sets>(rq); }
static int sysctl_ipc_semmns(const sysctl_request& rq)
{
    return ipc_sysctl_setting<int, resize_semaphores>(rq);
}
static int sysctl_ipc_semmnu(const sysctl_request& rq) { return ipc_sysctl_setting<int, resize_undo>(rq); }

SYSCTL_SETUP(sysctl_ipc_sem_setup)
{
    const auto node = ipc_sysctl_node(log);
    node.value("semmni", "Max number of number of semaphore identifiers", &seminfo.semmni,
               {.flags = SYSCTL_F_READWRITE, .handler = sysctl_ipc_semmni});
    node.value("semmns", "Max number of number of semaphores in system", &seminfo.semmns,
               {.flags = SYSCTL_F_READWRITE, .handler = sysctl_ipc_semmns});
    node.value("semmnu", "Max number of undo structures in system", &seminfo.semmnu,
               {.flags = SYSCTL_F_READWRITE, .handler = sysctl_ipc_semmnu});
}

int seminit()
{
    static event_hook* exit_hook;

    cv_init(&sem_changed, "semwait");
    // The hook pointer is static, so a repeated call doesn't register semexit twice. The condition
    // variable is initialized first because semexit broadcasts on it.
    exit_hook = exit_hook ?: exithook_establish(semexit, nullptr);
    const int error = exit_hook ? set_set_count(seminfo.semmni) : ENOMEM;
    if (error)
        printf("sysv_sem: cannot allocate memory");
    return error;
}

// A set has at least one semaphore, so a total of 0 means that no set exists.
bool sem_in_use() { return semtot != 0; }
