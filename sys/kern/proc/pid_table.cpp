// The table that gives processes, process groups and LWPs their identifiers.
//
// An identifier lives in the entry that its low bits select. Each reuse of an entry adds the table's size,
// and free entries are reused oldest first, so an identifier stays unused for as long as possible. A process
// lends its own identifier to one of its LWPs.
//
// proc_lock guards the table. A thread may also read it without, as long as it does not sleep.

#include "kern/proc/pid_table.h"

#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"

static constexpr unsigned INITIAL_SIZE = 32;
static constexpr unsigned INITIAL_LIMIT = 30;
static constexpr pid_t INIT_PID = 1;
static constexpr unsigned NO_ENTRY = 0; // ends the free list; proc0's entry is never on it

struct pid_entry {
    proc* process; // if the identifier is a process's
    lwp* thread;
    pgrp* group; // keeps the entry off the free list
    pid_t id;    // in a free entry only the bits above the mask count: the generation last used
    unsigned next_free;

    bool has_owner() const { return process || thread; }
};

static pid_entry* pid_table;
static unsigned pid_tbl_mask;
static pid_t pid_max = PID_MAX;
static unsigned pid_alloc_lim = INITIAL_LIMIT;
static unsigned pid_alloc_cnt;
static unsigned next_free_pt;
static unsigned last_free_pt;
static constinit uint64_t last_serial; // the last process's

static pid_entry& entry_of(pid_t id) { return pid_table[id & pid_tbl_mask]; }

void pid_table_init()
{
    pid_table = kmem_new_array<pid_entry>(INITIAL_SIZE);
    pid_tbl_mask = INITIAL_SIZE - 1;
    // A generation beyond the maximum, so that each entry's first identifier is its index.
    for (unsigned index = 0; index < INITIAL_SIZE; index++)
        pid_table[index] = {nullptr, nullptr, nullptr, roundup(PID_MAX, INITIAL_SIZE),
                            (index + 1) & pid_tbl_mask};
    pid_table[0] = {&proc0, &lwp0, &pgrp0, 0, NO_ENTRY};

    // Entry 1 is kept for the first process, however many kernel threads come before it.
    pid_table[INIT_PID].id = INIT_PID;
    pid_alloc_cnt = 1;
    next_free_pt = INIT_PID + 1;
    last_free_pt = pid_tbl_mask;
}

// Each entry becomes two. What it held goes to the one its identifier selects, and the other is free.
static void split_entries(pid_entry* larger, unsigned size)
{
    const pid_t generation_mask = ~(2 * size - 1);
    for (unsigned index = size; index-- > 0;) {
        pid_entry entry = pid_table[index];
        if (!entry.has_owner())
            entry.id = entry.group ? entry.group->id : (entry.id + size) & generation_mask;
        const unsigned kept = index + (entry.id & size);
        larger[kept] = entry;
        larger[kept ^ size] = {nullptr, nullptr, nullptr, entry.id & generation_mask, next_free_pt};
        next_free_pt = kept ^ size;
    }
}

static void grow_table()
{
    const unsigned size = pid_tbl_mask + 1;
    mutex_exit(&proc_lock);
    kmem_array<pid_entry> larger(2 * size);
    mutex_enter(&proc_lock);
    if (size != pid_tbl_mask + 1)
        return;

    split_entries(larger.data(), size);
    pid_entry* old = std::exchange(pid_table, larger.release());
    pid_tbl_mask = 2 * size - 1;
    if (pid_tbl_mask > PID_MAX) {
        pid_max = 2 * pid_tbl_mask + 1;
        pid_alloc_lim |= pid_alloc_lim << 1;
    } else {
        pid_alloc_lim *= 2;
    }
    kmem_delete_array(old, size);
}

// May drop proc_lock. The free list always keeps its last entry, so that it has a tail to append to.
static pid_entry& allocate_entry()
{
    while (pid_alloc_cnt >= pid_alloc_lim || pid_table[next_free_pt].next_free == NO_ENTRY)
        grow_table();
    const unsigned index = next_free_pt;
    pid_entry& entry = pid_table[index];
    const pid_t id = (entry.id & ~pid_tbl_mask) + pid_tbl_mask + 1 + index;
    entry.id = id > pid_max ? index : id;
    next_free_pt = entry.next_free;
    pid_alloc_cnt++;
    return entry;
}

static void release_if_unused(pid_t id)
{
    pid_entry& entry = entry_of(id);
    if (entry.has_owner() || entry.group)
        return;
    entry.next_free = NO_ENTRY;
    pid_table[last_free_pt].next_free = id & pid_tbl_mask;
    last_free_pt = id & pid_tbl_mask;
    pid_alloc_cnt--;
}

pid_t proc_alloc_pid(proc* p)
{
    static bool init_exists;

    mutex_guard held(proc_lock);
    pid_entry& entry = std::exchange(init_exists, true) ? allocate_entry() : entry_of(INIT_PID);
    if (&entry == &pid_table[INIT_PID])
        entry.id = INIT_PID;
    entry.process = p;
    p->serial = ++last_serial;
    return p->pid = entry.id;
}

lwpid_t proc_alloc_lwpid(proc* p, lwp* l)
{
    mutex_guard held(proc_lock);
    pid_entry& entry = entry_of(p->pid).thread ? allocate_entry() : entry_of(p->pid);
    entry.thread = l;
    return l->lid = entry.id;
}

void proc_free_lwpid(proc*, lwpid_t lid)
{
    entry_of(lid).thread = nullptr;
    release_if_unused(lid);
}

void proc_free_pid(pid_t pid)
{
    entry_of(pid).process = nullptr;
    release_if_unused(pid);
}

// Lookup.

proc* proc_find_raw(pid_t pid)
{
    const pid_entry& entry = entry_of(pid);
    return entry.id == pid ? entry.process : nullptr;
}

static proc* if_live(proc* p) { return p && p->is_live() ? p : nullptr; }

proc* proc_find(pid_t pid) { return if_live(proc_find_raw(pid)); }

proc_mark proc_mark_of(const proc* p) { return {.pid = p->pid, .serial = p->serial}; }

proc* proc_find_marked(const proc_mark& mark)
{
    proc* p = mark ? proc_find(mark.pid) : nullptr;
    return p && p->serial == mark.serial ? p : nullptr;
}

static lwp* find_started_lwp(lwpid_t lid)
{
    const pid_entry& entry = entry_of(lid);
    return entry.id == lid && entry.thread && entry.thread->state != LWP_LARVAL ? entry.thread : nullptr;
}

proc* proc_find_lwpid(lwpid_t id)
{
    const lwp* l = find_started_lwp(id);
    return l ? if_live(l->process) : proc_find(id);
}

lwp* proc_find_lwp(proc* p, lwpid_t lid)
{
    lwp* l = find_started_lwp(lid);
    return l && l->process == p ? l : nullptr;
}

lwp* proc_find_lwp_unlocked(proc* p, lwpid_t lid)
{
    lwp* l = proc_find_lwp(p, lid);
    if (l)
        lwp_lock(l);
    return l;
}

lwp* proc_find_lwp_acquire_proc(lwpid_t lid, proc** p)
{
    mutex_guard held(proc_lock);
    lwp* l = find_started_lwp(lid);
    if (!l)
        return nullptr;
    proc* owner = l->process;
    mutex_enter(owner->lock);
    // It may have begun to be freed during the wait for that lock.
    if (l->state == LWP_LARVAL) {
        mutex_exit(owner->lock);
        return nullptr;
    }
    *p = owner;
    return l;
}

// Groups.

pgrp* pid_table_group(pid_t id) { return entry_of(id).group; }

void pid_table_add_group(pgrp* group) { entry_of(group->id).group = group; }

void pid_table_remove_group(pgrp* group)
{
    entry_of(group->id).group = nullptr;
    release_if_unused(group->id);
}

pgrp* pgrp_find(pid_t pgid)
{
    pgrp* group = pid_table_group(pgid);
    return group && group->id == pgid && !group->members.empty() ? group : nullptr;
}

// The debugger's dump.

static void print_group(const pgrp* group)
{
    const session* s = group->session;
    char login[MAXLOGNAME + 1];
    snprintf(login, sizeof(login), "%.*s", int(MAXLOGNAME), s->login);
    db_printf("\tsession %p, sid %d, count %d, login %s\n", s, s->id, s->refcnt, login);
    db_printf("\tpgrp %p, pg_id %d, pg_jobc %d, members %p\n", group, group->id, group->job_count,
              group->members.first());
    for (const proc* p : group->members)
        db_printf("\t\tpid %d addr %p pgrp %p %s\n", p->pid, p, p->pgrp, p->comm);
}

void pidtbl_dump()
{
    db_printf("pid table %p size %x, next %x, last %x\n", pid_table, pid_tbl_mask + 1, next_free_pt,
              last_free_pt);
    for (unsigned index = 0; index <= pid_tbl_mask; index++) {
        const pid_entry& entry = pid_table[index];
        db_printf("  id %x: ", index);
        if (const proc* p = entry.thread ? entry.thread->process : entry.process)
            db_printf("slotpid %d proc %p id %d (0x%x) %s\n", entry.id, p, p->pid, p->pid, p->comm);
        else
            db_printf("next %x use %x\n", entry.next_free, entry.id & ~pid_tbl_mask);
        if (entry.group)
            print_group(entry.group);
    }
}
