// The "show" commands, and the others that list what the kernel holds.
#include "kern/alloc/pool.h"
#include "kern/alloc/vmem.h"
#include "kern/debugger/private.h"
#include "kern/device/autoconf.h"
#include "kern/exec/emul.h"
#include "kern/fd/event.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/ipc/posix.h"
#include "kern/log/msgbuf.h"
#include "kern/module/module.h"
#include "kern/proc/proc.h"
#include "kern/sched/cpu.h"
#include "kern/sched/sched.h"
#include "kern/security/kauth.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/lockdebug.h"
#include "kern/time/callout.h"
#include "kern/vfs/debug.h"
#include "lib/string.h"
#include "uvm/object.h"
#include "uvm/uvm.h"

// Carries out the debugger's listing commands by reading kernel structures in place and printing
// them as tables. List heads are found by symbol name, and small walkers built on them feed the
// process, thread, device and event listings. A command gets its address, if one was typed, and
// its modifier letters in a db_request, and the table at the end ties command words to handlers.
// For objects that belong to another subsystem, the handler is a thin adapter that hands the
// address or modifiers and a print function to that subsystem's own routine.
static long number(const volatile void* pointer) { return reinterpret_cast<long>(pointer); }

// The kernel's lists, from their heads found by name. A head's first word is its first item.

template <typename T>
static T* next_by_link(const list_link<T>& link)
{
    // Only the address of the link is formed here; the pointer itself is fetched by db_read_bytes
    // into a local, so a step along a list goes through the debugger's own memory reader.
    T* next;
    db_read_bytes(reinterpret_cast<db_addr_t>(&link.next), sizeof(next), &next);
    return next;
}

proc* db_proc_first() { return static_cast<proc*>(db_read_ptr("allproc")); }
proc* db_proc_next(proc* p) { return next_by_link(p->link); }
lwp* db_lwp_first() { return static_cast<lwp*>(db_read_ptr("alllwp")); }
lwp* db_lwp_next(lwp* l) { return next_by_link(l->all_link); }
device* db_device_first() { return static_cast<device*>(db_read_ptr("alldevs")); }
device* db_device_next(device* dev) { return next_by_link(dev->link); }

static evcnt* db_evcnt_first() { return static_cast<evcnt*>(db_read_ptr("allevents")); }

// Walks one of the lists above: for (T* item : db_walk<T, first, next>()).
template <typename T, T* (*First)(), T* (*Next)(T*)>
struct db_walk {
    // The end of the range is a plain nullptr, so a walk stops at the first null item and an empty
    // list runs no body. The next item is read in ++, after the body has run, so the current item
    // must still be linked by then.
    struct iterator {
        T* item;
        bool operator!=(std::nullptr_t) const { return item != nullptr; }
        T* operator*() const { return item; }
        void operator++() { item = Next(item); }
    };
    iterator begin() const { return {First()}; }
    std::nullptr_t end() const { return nullptr; }
};

using all_processes = db_walk<proc, db_proc_first, db_proc_next>;
using all_threads = db_walk<lwp, db_lwp_first, db_lwp_next>;
using all_devices = db_walk<device, db_device_first, db_device_next>;
using all_events = db_walk<evcnt, db_evcnt_first, [](evcnt* ev) { return next_by_link(ev->link); }>;

// Processes and threads

proc* db_proc_find(pid_t pid)
{
    for (proc* p : all_processes()) {
        // Markers sit in the list among real processes, so they are ruled out before the pid is
        // compared. The first match wins, and null tells the caller that no process has this pid.
        if (!p->is_marker() && p->pid == pid)
            return p;
    }
    return nullptr;
}

// The table's first word is the first processor's record.
cpu_info* db_cpu_first() { return static_cast<cpu_info*>(db_read_ptr("cpu_infos")); }

// Finds the given processor in the pointer table and returns the entry after it. With ncpu at 4,
// index runs from 0 to 2: a record found in slot 2 gives slot 3, while the one in slot 3 is never
// matched and gives null, which ends the caller's walk.
cpu_info* db_cpu_next(cpu_info* ci)
{
    db_expr_t table;
    if (!db_value_of_name("cpu_infos", &table))
        db_error("Symbol not found\n");
    const int count = db_read_int("ncpu");
    for (int index = 0; index + 1 < count; index++) {
        // The table holds pointers, so sizeof(ci), the size of a pointer and not of a record, is
        // the right stride.
        if (db_get_value(table + index * sizeof(ci), sizeof(ci), false) == db_expr_t(ci))
            return reinterpret_cast<cpu_info*>(
                db_get_value(table + (index + 1) * sizeof(ci), sizeof(ci), false));
    }
    return nullptr;
}

// Either sign is enough: the state or the running flag may show alone that the thread has a
// processor.
static bool on_processor(const lwp* l) { return l->state == LWP_ONCPU || (l->private_flags & LPF_RUNNING); }
static char mark(const lwp* l) { return on_processor(l) ? '>' : ' '; }
// A thread with no processor assigned shows as -1, so it can't be mistaken for one on processor 0.
static int processor_of(const lwp* l) { return l->cpu ? int(cpu_index(l->cpu)) : -1; }
// The text counts only while there is a wait channel. The result is never null, so callers can
// print or compare it without a test.
static const char* wait_message(const lwp* l) { return l->wchan && l->wmesg ? l->wmesg : ""; }

// The address space as "show map" takes it: its map, which does not begin it.
static long map_of(const proc* p) { return p->vmspace ? number(&p->vmspace->map) : 0; }

static void list_addresses(const proc* p)
{
    // The UAREA column can show just one thread's area, so it takes the first thread's, or 0 for a
    // process that has none.
    const lwp* first = p->lwps.first();
    db_printf("%-5d %-16.16s %18lx %18lx %18lx\n", p->pid, p->comm, number(p),
              first ? number(first->uarea) : 0, map_of(p));
}

static void list_threads(const proc* p)
{
    // One row per thread, so a process without threads prints nothing here. An unnamed thread
    // borrows the command name of its process.
    for (const lwp* l : p->lwps)
        db_printf("%-5d%c%4d %d %3d %9x %18lx %18.16s %-8.16s\n", p->pid, mark(l), l->lid, l->state,
                  processor_of(l), l->flags, number(l), l->name ? l->name : p->comm, wait_message(l));
}

static void list_normally(const proc* p)
{
    // A missing parent or process group prints as -1. The wait column has room for one message, so
    // it is filled only for a process with a single thread: with lwp_count at 1 it shows that
    // thread's message, with 3 it shows "*".
    db_printf("%-5d%8d %8d %10d %d %#7x %4d %16s %7.7s\n", p->pid, p->parent ? p->parent->pid : -1,
              p->pgrp ? p->pgrp->id : -1, kauth_cred_getuid(p->cred), p->state, p->flags, p->lwp_count,
              p->comm, p->lwp_count == 1 && p->lwps.first() ? wait_message(p->lwps.first()) : "*");
}

static void list_waits(const proc* p)
{
    // The wait channel is printed as a raw address, 0 for a thread that isn't waiting, so equal
    // values in this column show threads sleeping on the same thing.
    for (const lwp* l : p->lwps)
        db_printf("%-5d%c%4d %16s %8s %4d %-12.16s %-18lx\n", p->pid, mark(l), l->lid, p->comm, p->emul->name,
                  l->priority, wait_message(l), number(l->wchan));
}

void db_show_all_procs(const db_request& rq)
{
    void (*list_one)(const proc*);
    // Only the first letter decides, so "wn" gives the same listing as "w". Each case prints its
    // heading and picks the row printer that goes with it; the column widths of the two must be
    // changed together.
    switch (*rq.modifiers) {
    case 'a':
        db_printf("PID   %-16s %18s %18s %18s\n", "COMMAND", "STRUCT PROC *", "UAREA *", "VMSPACE/VM_MAP");
        list_one = list_addresses;
        break;
    case '\0':
    case 'l':
        db_printf("PID   %4s S %3s %9s %18s %18s %-8s\n", "LID", "CPU", "FLAGS", "STRUCT LWP *", "NAME",
                  "WAIT");
        list_one = list_threads;
        break;
    case 'n':
        db_printf("PID  %8s %8s %10s S %7s %4s %16s %7s\n", "PPID", "PGRP", "UID", "FLAGS", "LWPS", "COMMAND",
                  "WAIT");
        list_one = list_normally;
        break;
    case 'w':
        db_printf("PID  %4s %16s %8s %4s %-12s%s\n", "LID", "COMMAND", "EMUL", "PRI", "WAIT-MSG",
                  "WAIT-CHANNEL");
        list_one = list_waits;
        break;
    default:
        return db_printf("usage: show all procs [/a] [/l] [/n] [/w]\n"
                         "\t/a == show process address info\n"
                         "\t/l == show LWP info [default]\n"
                         "\t/n == show normal process info\n"
                         "\t/w == show process wait/emul info\n");
    }
    for (const proc* p : all_processes()) {
        // Markers are dropped here for all four listings, so the row printers may take it that
        // they have a real process.
        if (!p->is_marker() && p->state != 0)
            list_one(p);
    }
}

static void describe_thread(const lwp* l)
{
    db_printf("%slwp %d", on_processor(l) ? "> " : "  ", l->lid);
    if (l->name)
        db_printf(" [%s]", l->name);
    db_printf(" %lx pcb %lx\n", number(l), number(l->uarea));
    db_printf("    stat %d flags %x cpu %d pri %d ref %d\n", l->state, l->flags, processor_of(l), l->priority,
              l->holds);
    // The wait line is left out for a thread that has no wait channel.
    if (l->wchan)
        db_printf("    wmesg %s wchan %lx\n", wait_message(l), number(l->wchan));
}

static void db_show_proc(const db_request& rq)
{
    // Without a modifier the argument is a pid. Any first letter other than a or p falls through
    // to the usage text, as does a missing argument.
    const char mode = *rq.modifiers ? *rq.modifiers : 'p';
    if (!rq.have_address || (mode != 'a' && mode != 'p'))
        return db_printf("usage: show proc [/a] [/p] address|pid\n"
                         "\t/a == argument is an address of any lwp\n"
                         "\t/p == argument is a pid [default]\n");
    if (mode == 'a')
        db_printf("lwp_t %lx\n", rq.address);
    // The same number is read in two ways: with /a as the address of a thread, whose process is
    // then taken, otherwise as a pid to search for. A pid that isn't found gives null and ends in
    // "bad address".
    const proc* p = mode == 'a' ? rq.object<lwp>()->process : db_proc_find(rq.address);
    if (!p)
        return db_printf("bad address\n");
    db_printf("%s: pid %d proc %lx vmspace/map %lx flags %x\n", p->comm, p->pid, number(p), map_of(p),
              p->flags);
    // With /a the listing starts at the given thread and goes on along the process's list. If the
    // list is A, B, C and the address is that of B, then B and C are described; by pid, all three
    // are.
    for (const lwp* l = mode == 'a' ? rq.object<lwp>() : p->lwps.first(); l; l = p->lwps.next(l))
        describe_thread(l);
}

static void trace_thread(const lwp* l, print_function print)
{
    // The print function is handed on to the stack printer as well, so that the heading and the
    // frames go to the same output.
    print("at %p\n", l->uarea);
    db_stack_trace_print(l, print);
}

static void trace_by_address(const lwp* l, print_function print)
{
    print("pid %d.%d ", l->process->pid, l->lid);
    trace_thread(l, print);
}

// trace[/l] [pid], or trace/a thread
void db_stack_trace_cmd(const db_request& rq)
{
    // The choice is made once and passed down to all that is printed below: with /l the trace goes
    // through the kernel's printf, otherwise through db_printf.
    const print_function print = rq.has('l') ? printf : db_printf;
    if (!rq.have_address)
        return db_stack_trace_print(nullptr, print);
    // Tested before the pid search, because with /a the number is a thread's address and would
    // make no sense as a pid.
    if (rq.has('a'))
        return trace_by_address(rq.object<lwp>(), print);
    print("pid %d ", int(rq.address));
    const proc* p = db_proc_find(rq.address);
    // By pid only the first thread is traced; the others need trace/a with their address. A
    // process that has no threads is reported as not found, just like an unknown pid.
    if (p && p->lwps.first())
        trace_thread(p->lwps.first(), print);
    else
        print("not found\n");
}

// The lock code decodes its own lock words; only the kinds of object that have an owner are asked.
static const lwp* db_syncobj_owner(const lwp* waiter)
{
    const syncobj* kind = waiter->sleep_obj;
    db_expr_t mutexes = 0, rwlocks = 0;
    // The kind of object is told by comparing its address with two symbols, so both names must
    // resolve. If either is missing, or the thread has no sleep object, the owner is given as
    // null.
    if (!kind || !db_value_of_name("mutex_syncobj", &mutexes) || !db_value_of_name("rw_syncobj", &rwlocks))
        return nullptr;
    const auto address = reinterpret_cast<db_expr_t>(kind);
    return address == mutexes || address == rwlocks ? kind->owner(waiter->wchan) : nullptr;
}

static void db_show_all_tstiles(const db_request& rq)
{
    db_printf("%5s %5s %16s %16s %16s\n", "PID", "LID", "COMMAND", "WAITING-FOR", "WAIT-CHANNEL");
    for (const lwp* l : all_threads()) {
        // A thread that isn't waiting yields an empty message, and so fails the comparison too.
        if (!l->wchan || strcmp(wait_message(l), "tstile") != 0)
            continue;
        const lwp* owner = db_syncobj_owner(l);
        char channel[64];
        db_symstr(channel, sizeof(channel), number(l->wchan), DB_STGY_ANY);
        // The cast to uint32_t keeps a high address from being taken as negative: where long has
        // 32 bits, c0001000 would otherwise come out as -3ffff000. A null owner prints as 0, and
        // "(unknown)" means there was no sleep object to ask. The formatted text lives in a
        // temporary that lasts until this call is over.
        db_printf("%5d %5d %16s %16s %16s\n", l->process->pid, l->lid, l->process->comm,
                  l->sleep_obj ? db_format_hex(uint32_t(number(owner)), false).text : "(unknown)", channel);
        // With /t the owner's stack follows its waiter's row, which shows what the holder of the
        // lock is doing.
        if (owner && rq.has('t'))
            trace_by_address(owner, db_printf);
    }
}

static void db_show_files(const db_request& rq)
{
    if (!rq.have_address)
        return db_printf("usage: show files address\n\taddress == an address of a proc structure\n");
    const filedesc* table = rq.object<proc>()->fd;
    for (unsigned fd = 0; fd < table->slot_count; fd++) {
        const fdfile* slot = table->slot(fd);
        // A slot may be absent or hold no file, so both are tested first. The type has to be
        // checked before data_as, since only a file of this type carries a vnode; descriptors of
        // other types are passed over in silence.
        if (slot && slot->file && slot->file->type == DTYPE_VNODE)
            vfs_vnode_print(slot->file->data_as<vnode>(), rq.full(), db_printf);
    }
}

void db_whatis_cmd(const db_request& rq)
{
    const db_addr_t address = rq.address;
    for (const lwp* l : all_threads()) {
        // The pcb lies at the start of the uarea, so the stack's range begins after it and is
        // shorter by the same amount.
        const auto* stack = static_cast<const char*>(l->uarea) + sizeof(pcb);
        // The subtraction is unsigned, so one comparison tests both ends: an address 4 bytes below
        // the stack wraps round to a huge offset and fails. The walk goes on after a match.
        if (const size_t offset = address - number(stack); offset < USPACE - sizeof(pcb))
            db_printf("%p is %p+%zu, LWP %p's stack\n", rq.object<void>(), stack, offset, l);
    }
    // These are asked whatever the stacks gave, so one address can be reported several times, for
    // instance by a pool and by the arena behind it.
    pool_whatis(address, db_printf);
    vmem_whatis(address, db_printf);
    uvm_whatis(address, db_printf);
    module_whatis(address, db_printf);
}

// The rest of the system

// dmesg [count]
void db_dmesg_cmd(const db_request& rq)
{
    const auto* buffer = static_cast<const msgbuf*>(db_read_ptr("msgbufp"));
    // A damaged header may keep its magic: a size that is no size would have the walk read wild memory.
    if (!db_read_int("msgbufenabled") || !buffer || buffer->magic != MSGBUF_MAGIC || buffer->text_size <= 0)
        return db_printf("message buffer not available\n");
    const unsigned size = buffer->text_size;
    // No more than the whole ring can be asked for; a larger count would read the same text twice.
    const unsigned count = rq.have_address ? min<unsigned>(rq.address, size) : size;
    // Adding size keeps end - count from going below zero. With size 100, write_index 10 and count
    // 30, i runs from 80 to 109, which reads slots 80 to 99 and then 0 to 9, oldest first.
    const unsigned end = buffer->write_index + size;

    char last = '\0';
    bool in_priority = false;
    for (unsigned i = end - count; i < end; i++) {
        const char c = buffer->text[i % size];
        // Drops a priority mark at the start of a line: "\n<6>up" prints as "\nup". The variable
        // last changes only when a character is printed, so a '<' in the middle of a line is kept.
        // Zero bytes are skipped, as a ring that hasn't filled yet holds them.
        if (in_priority || (c == '<' && last == '\n'))
            in_priority = c != '>';
        else if (c != '\0')
            db_printf("%c", last = c);
    }
    // Puts the prompt on a fresh line, also when nothing was printed.
    if (last != '\n')
        db_printf("\n");
}

static void db_show_regs(const db_request&)
{
    for (const db_var_entry* r = db_regs; r < db_eregs; r++) {
        db_expr_t value;
        db_read_variable(r, &value);
        db_printf("%-12s%s", r->name, db_num_to_str(value).text);
        db_expr_t offset;
        // A name is shown only if the value lies within db_maxoff of a symbol; beyond that the
        // nearest symbol would say nothing about a register that holds a plain number.
        if (const char* name = db_symbol_name(value, DB_STGY_XTRN, &offset); name && offset <= db_maxoff) {
            db_printf("\t%s", name);
            if (offset != 0)
                db_printf("+%s", db_format_radix(offset, true).text);
        }
        db_printf("\n");
    }
    db_print_loc_and_inst(ddb_regs->pc);
}

static void db_show_all_devices(const db_request&)
{
    // Indexed by class_code, so the order here must follow the numbering of the classes.
    static constexpr const char* class_names[] = {"dull", "cpu",      "disk",       "ifnet", "tape",
                                                  "tty",  "audiodev", "displaydev", "bus",   "virtual"};
    db_printf("%-16s %10s %4s %18s %18s\n", "NAME", "CLASS", "UNIT", "DEVICE_T", "PRIVATE");
    for (const device* dev : all_devices()) {
        const auto kind = unsigned(dev->class_code);
        db_printf("%-16.16s %10s %4u %18lx %18lx\n", dev->xname,
                  kind < countof(class_names) ? class_names[kind] : "????", dev->unit, number(dev),
                  number(dev->private_record));
    }
}

// show event[/fitm]: also those at zero; only interrupts, traps, the others.
static void db_event_print_cmd(const db_request& rq)
{
    // Indexed by the event's type: 0 is m, 1 is i, 2 is t.
    static constexpr char type_letters[] = {'m', 'i', 't'};
    const bool filtered = rq.has('m') || rq.has('i') || rq.has('t');
    for (const evcnt* ev : all_events()) {
        // With /i an event of type 1 passes and one of type 2 doesn't. A type beyond the table has
        // no letter to ask for it by, so it passes any filter rather than being hidden.
        const bool wanted = !filtered || ev->type >= countof(type_letters) || rq.has(type_letters[ev->type]);
        if (wanted && (ev->count != 0 || rq.has('f')))
            db_printf("evcnt type %d: %s %s = %lld\n", ev->type, ev->group, ev->name, ev->count);
    }
}

static void db_kqueue_print_cmd(const db_request& rq)
{
    if (!rq.have_address)
        return db_printf("%s: must specify kqueue address\n", "db_kqueue_print_cmd");
    kqueue_printit(rq.object<struct kqueue>(), rq.full(), db_printf);
}

static void db_map_print_cmd(const db_request& rq)
{
    // Without an address the kernel's own map is shown, found through its symbol.
    uvm_map_printit(rq.have_address ? rq.object<vm_map>() : static_cast<vm_map*>(db_read_ptr("kernel_map")),
                    rq.full(), db_printf);
}

static void db_lock_print_cmd(const db_request& rq)
{
    lockdebug_lock_print(rq.have_address ? rq.object<void>() : nullptr, db_printf);
}

void db_show_callout_cmd(const db_request&) { db_show_callout(db_printf); }

// The usual shapes of a subsystem's own printing routine.

template <auto Print>
static void show_plainly(const db_request&)
{
    // The routine is a template argument, so each use yields a function of its own with the
    // signature the command table needs, at no cost in stored data.
    Print(db_printf);
}

template <typename T, auto Print>
static void show_object(const db_request& rq)
{
    // T only sets the pointer type the routine expects; the routine gets the full flag already
    // worked out from the modifiers.
    Print(rq.object<T>(), rq.full(), db_printf);
}

template <typename T, auto Print>
static void show_with_modifiers(const db_request& rq)
{
    // Here the routine gets the modifier letters themselves and reads them in its own way.
    Print(rq.object<T>(), rq.modifiers, db_printf);
}

template <auto Print>
static void show_all_with_modifiers(const db_request& rq)
{
    Print(rq.modifiers, db_printf);
}

// Built at compile time, so it is usable before any constructor has run. The word "all" has no
// handler and leads back into this same list, which is how "show all procs" reaches the "procs"
// entry. Lambdas stand where a routine's arguments fit none of the shapes above. The empty entry
// closes the list and must stay last.
constinit const db_cmd_entry db_show_cmds[] = {
    {"aio_jobs", show_plainly<aio_print_jobs>},
    {"all", nullptr, DB_IN_SAME_LIST},
    {"breaks", db_listbreak_cmd},
    {"buf", show_object<buf, vfs_buf_print>},
    {"callout", db_show_callout_cmd},
    {"devices", db_show_all_devices},
    {"event", db_event_print_cmd},
    {"files", db_show_files},
    {"freelists", show_plainly<uvm_page_print_freelists>},
    {"locks", [](const db_request& rq) { lockdebug_show_all_locks(db_printf, rq.modifiers); }},
    {"lock", db_lock_print_cmd},
    {"lockstats", show_plainly<lockdebug_show_lockstats>},
    {"kqueue", db_kqueue_print_cmd},
    {"map", db_map_print_cmd},
    {"mbuf", show_with_modifiers<mbuf, m_print>},
    {"module", show_plainly<module_print_list>},
    {"mount", show_object<struct mount, vfs_mount_print>},
    {"mounts", [](const db_request& rq) { vfs_mount_print_all(rq.full(), db_printf); }},
    {"mqueue", show_plainly<mqueue_print_list>},
    {"ncache", [](const db_request& rq) { namecache_print(rq.object<vnode>(), db_printf); }},
    {"object", show_object<uvm_object, uvm_object_printit>},
    {"page", show_object<vm_page, uvm_page_printit>},
    {"pages", show_plainly<uvm_page_printall>},
    {"panic", [](const db_request&) { db_printf("Panic string: %s\n", panicstr); }},
    {"pool", show_with_modifiers<pool, pool_printit>},
    {"pools", show_all_with_modifiers<pool_printall>},
    {"proc", db_show_proc},
    {"procs", db_show_all_procs},
    {"registers", db_show_regs},
    {"sched_qs", show_plainly<sched_print_runqueue>},
    {"socket", show_all_with_modifiers<socket_print>},
    {"tstiles", db_show_all_tstiles},
    {"uvmexp", show_plainly<uvmexp_print>},
    {"vmem", show_with_modifiers<vmem, vmem_print>},
    {"vmems", show_all_with_modifiers<vmem_printall>},
    {"vnode", show_object<vnode, vfs_vnode_print>},
    {"vnode_lock", show_object<void, vfs_vnode_lock_print>},
    {"watches", db_listwatch_cmd},
    {},
};
