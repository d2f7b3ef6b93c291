// Processor sets. They can be made and threads bound to them, but they stay empty: the default set may not
// lose its last processor, and there is only the one. cpu_lock guards the table.
#include "abi/wait.h"
#include "arch/mips/copy.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/sched/cpu.h"
#include "kern/sched/sched.h"
#include "kern/sched/targets.h"
#include "kern/security/kauth.h"
#include "kern/sysctl/sysctl.h"
#include "lib/string.h"
#include "syscalls/sched.h"

// Keeps a table of which set ids exist and, in each thread, the id it is bound to. The system
// calls first ask authorize(), then turn PS_MYID into the caller's own set and check the id under
// cpu_lock, so that a set cannot vanish between the check and its use. Binding is a record in the
// thread and moves nothing. Two sysctl nodes resize the table and list the sets.
static constexpr int INITIAL_PSETS = 32;
static constexpr int MOST_PSETS = 65536;
static constexpr size_t LIST_TEXT_SIZE = 1024;

static bool* psets; // whether the set with id index + 1 exists
static int psets_max;

// authorize() passes the request as arg0 and the set id as arg1, so this allows an assign or bind
// call that merely asks for the present set.
static kauth_result psets_listener_cb(const kauth_request& rq)
{
    return kauth_allow_if(rq.action == KAUTH_SYSTEM_PSET && rq.arg1 == PS_QUERY &&
                          (rq.arg0 == KAUTH_SYSTEM_PSET_ASSIGN || rq.arg0 == KAUTH_SYSTEM_PSET_BIND));
}

void psets_init()
{
    psets_max = INITIAL_PSETS;
    psets = kmem_new_array<bool>(psets_max);
    kauth_listen_scope(KAUTH_SCOPE_SYSTEM, psets_listener_cb);
}

static int authorize(kauth_system_request request, psetid_t id)
{
    return kauth_authorize_system(kauth_cred_get(), KAUTH_SYSTEM_PSET, request, id);
}

// Ids count from 1: set 32 is psets[31]. The range is tested before the table is read, so any id
// from a caller may be passed.
static bool exists(psetid_t id) { return id >= 1 && id <= psets_max && psets[id - 1]; }
static psetid_t resolve(psetid_t id) { return id == PS_MYID ? curlwp->pset_id : id; }
static bool is_destination(psetid_t id) { return id == PS_QUERY || id == PS_NONE || exists(id); }

static int kern_pset_create(psetid_t* id)
{
    mutex_guard held(cpu_lock);
    for (*id = 1; *id <= psets_max; ++*id) {
        // Marks the entry and tests its old value in one step. The lowest free id wins: with 1 and
        // 3 taken, the new set is 2.
        if (!std::exchange(psets[*id - 1], true))
            return 0;
    }
    return ENOMEM;
}

static int kern_pset_destroy(psetid_t id)
{
    mutex_guard held(cpu_lock);
    id = resolve(id);
    if (!exists(id))
        return EINVAL;

    // Taken inside cpu_lock; other code that needs both must keep this order. The threads are
    // unbound before the entry is freed, or a later set given the same id would inherit them.
    mutex_guard processes_held(proc_lock);
    for (lwp* l : alllwp) {
        if (l->pset_id == id)
            l->pset_id = PS_NONE;
    }
    psets[id - 1] = false;
    return 0;
}

int sys_pset_create(lwp*, const sys_pset_create_args& args, syscall_result&)
{
    TRY(authorize(KAUTH_SYSTEM_PSET_CREATE, PS_NONE));
    psetid_t id;
    TRY(kern_pset_create(&id));
    const int error = copyout(id, args.id);
    // The caller never learnt the id, so the set is taken back rather than left behind.
    if (error)
        kern_pset_destroy(id);
    return error;
}

int sys_pset_destroy(lwp*, const sys_pset_destroy_args& args, syscall_result&)
{
    TRY(authorize(KAUTH_SYSTEM_PSET_DESTROY, args.id));
    return kern_pset_destroy(args.id);
}

int sys_pset_assign(lwp*, const sys_pset_assign_args& args, syscall_result&)
{
    TRY(authorize(KAUTH_SYSTEM_PSET_ASSIGN, args.id));
    const cpu_info* const ci = cpu_lookup(args.cpu);
    {
        mutex_guard held(cpu_lock);
        const psetid_t id = resolve(args.id);
        if (!ci || !is_destination(id))
            return EINVAL;
        // Moving the processor into a real set is refused. PS_QUERY and PS_NONE pass, change
        // nothing and report the processor's present set.
        if (exists(id))
            return EBUSY;
    }
    return args.old_id ? copyout(ci->data.sched.pset_id, args.old_id) : 0;
}

static int bind_threads(pid_t pid, lwpid_t lid, psetid_t id, psetid_t* old_id)
{
    mutex_guard held(cpu_lock);
    id = resolve(id);
    if (!is_destination(id))
        return EINVAL;
    if (pid == proc0.pid)
        return EPERM;
    // With several targets, old_id ends up holding the former set of the last thread visited.
    return for_each_target(pid, lid, [=](lwp* l) {
        *old_id = l->pset_id;
        if (id != PS_QUERY)
            l->pset_id = id;
        return 0;
    });
}

int sys__pset_bind(lwp* l, const sys__pset_bind_args& args, syscall_result&)
{
    constexpr id_t MYSELF = id_t(-1);
    TRY(authorize(KAUTH_SYSTEM_PSET_BIND, args.id));
    if (args.id_type != P_PID && args.id_type != P_LWPID)
        return EINVAL;

    const bool whole_process = args.id_type == P_PID;
    id_t pid = whole_process ? args.first_id : args.second_id;
    // For P_LWPID, first_id is the thread and second_id its process: 3 and 40 mean thread 3 of
    // process 40. MYSELF as first_id means the calling thread, whatever second_id says.
    if (pid == MYSELF || args.first_id == MYSELF)
        pid = l->process->pid;
    const lwpid_t lid = whole_process ? 0 : args.first_id == MYSELF ? l->lid : args.first_id;

    psetid_t old_id;
    TRY(bind_threads(pid, lid, args.id, &old_id));
    return args.old_id ? copyout(old_id, args.old_id) : 0;
}

static int resize_table(int size)
{
    if (size < 1 || size > MOST_PSETS)
        return EINVAL;

    kmem_array<bool> table(size);
    mutex_guard held(cpu_lock);
    // Walks the old table, since exists() still reads psets and psets_max. Shrinking from 32 to 8
    // keeps sets 1 to 8, but fails with EBUSY if, say, set 9 exists; the old table is then
    // untouched.
    for (psetid_t id = 1; id <= psets_max; id++) {
        if (id <= size)
            table[id - 1] = exists(id);
        else if (exists(id))
            return EBUSY;
    }
    kmem_delete_array(std::exchange(psets, table.release()), std::exchange(psets_max, size));
    return 0;
}

static int sysctl_psets_max(const sysctl_request& rq)
{
    int size = psets_max;
    TRY(sysctl_exchange(rq, &size));
    return rq.is_write() ? resize_table(size) : 0;
}

// Each id comes with its kind: 1 for the system's set, 2 for a user's.
static int sysctl_psets_list(const sysctl_request& rq)
{
    const kmem_buffer text(LIST_TEXT_SIZE);
    {
        mutex_guard held(cpu_lock);
        size_t length = snprintf(text.data(), text.size(), "%d:1", PS_NONE);
        // snprintf() returns the length it wanted, which may pass the end of the buffer. The test
        // on length stops the loop before text.size() - length could wrap round; a list that is
        // too long is cut short.
        for (psetid_t id = 1; id <= psets_max && length < text.size(); id++) {
            if (exists(id))
                length += snprintf(text.data() + length, text.size() - length, ",%d:2", id);
        }
    }
    return sysctl_reply_string(rq, text.data());
}

SYSCTL_SETUP(sysctl_pset_setup)
{
    const auto pset = sysctl_dir(log, {CTL_KERN}).node("pset", "Processor-set options");
    pset.computed<int>("psets_max", "Maximal count of the processor-sets", sysctl_psets_max,
                       {.flags = SYSCTL_F_READWRITE});
    pset.computed<char>("list", "List of active sets", sysctl_psets_list);
}
