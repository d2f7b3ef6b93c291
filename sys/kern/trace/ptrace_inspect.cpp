// Process tracing: reading and changing a stopped process's memory, registers, LWPs and signal state.

#include "abi/unistd.h"
#include "arch/mips/copy.h"
#include "arch/mips/pmap.h"
#include "arch/mips/process.h"
#include "kern/exec/coredump.h"
#include "kern/exec/exec.h"
#include "kern/proc/proc_info.h"
#include "kern/security/pax.h"
#include "kern/signal/signal.h"
#include "kern/trace/ptrace.h"
#include "kern/vfs/namei.h"
#include "lib/string.h"
#include "uvm/uvm.h"

// Moves the call's hold to another LWP. 0 keeps the one it has.
static int ptrace_update_lwp(ptrace_call* call, lwpid_t lid)
{
    // In a process with one LWP any id selects it, so an unknown id gives ESRCH only where there
    // are several.
    if (lid == 0 || call->p->lwp_count == 1)
        return 0;
    mutex_guard held(call->p->lock);
    lwp* l = lwp_find(call->p, lid);
    if (!l)
        return ESRCH;
    if (l->flags & LWF_SYSTEM)
        return EINVAL;
    // The new LWP is held before the old one is let go, so naming the one already held cannot drop
    // its last reference. do_ptrace() later releases whichever LWP call->target names.
    lwp_addref(l);
    lwp_delref2(std::exchange(call->target, l));
    return 0;
}

// Memory.

int process_domem(lwp* target, uio* transfer)
{
    // Both are saved because uvm_io() moves the transfer on. If 4 of 16 bytes at 0x1000 are
    // written, resid is 12 and pmap_procwr() gets 0x1000 and 4.
    const size_t length = transfer->resid;
    const vaddr_t address = transfer->offset;
    if (length == 0)
        return 0;
    if (target->flags & LWF_WANT_EXIT)
        return EFAULT;

    proc* p = target->process;
    // A breakpoint inside a restartable sequence would start the sequence again for ever, wherever the
    // write begins.
    if (transfer->rw == UIO_WRITE && ras_covers(p, address, length))
        return EACCES;
    vmspace* vm;
    TRY(proc_vmspace_getref(p, &vm));
    // The error is kept until the end: a write that failed halfway still needs pmap_procwr() for
    // the part that was written, and the reference to the address space must be dropped.
    const int error = uvm_io(&vm->map, transfer, pax_mprotect_prot(target));
    // It may have been a breakpoint.
    if (transfer->rw == UIO_WRITE && transfer->resid != length)
        pmap_procwr(p, address, length - transfer->resid);
    uvmspace_free(vm);
    return error;
}

// Turns an offset in the auxiliary vector into an address, and cuts the length to what is there.
static int locate_in_auxv(proc* p, vaddr_t* offset, size_t* length)
{
    // With arglen 200, the vector 160 bytes below ps_strings_addr and an offset of 40, a request
    // for 500 bytes is cut to 160 - 40 = 120. The checks come first because the subtractions are
    // unsigned and would wrap. An offset exactly at the end leaves a length of 0.
    vaddr_t vector;
    TRY(proc_auxv_address(p, &vector));
    if (*offset > p->execsw->arglen || vector > p->ps_strings_addr || *offset > p->ps_strings_addr - vector)
        return EIO;
    *length = min(*length, min(p->execsw->arglen, p->ps_strings_addr - vector) - *offset);
    *offset += vector;
    return 0;
}

// `space` is where the descriptor's buffer lies; null for the kernel.
static int ptrace_doio(const ptrace_call* call, ptrace_io* io, vmspace* space)
{
    vaddr_t address = io->offset;
    size_t length = io->length;
    const bool writing = io->op == TRACE_IO_WRITE_DATA || io->op == TRACE_IO_WRITE_TEXT;
    if (io->op == TRACE_IO_READ_AUXV)
        TRY(locate_in_auxv(call->p, &address, &length));
    else if (!writing && io->op != TRACE_IO_READ_DATA && io->op != TRACE_IO_READ_TEXT)
        return EINVAL;

    single_uio transfer(writing ? UIO_WRITE : UIO_READ, space, io->buffer, length, address);
    if (!space)
        uio_setup_sysspace(&transfer);
    TRY(process_domem(call->target, &transfer));
    // A short transfer is no error here; the count tells. transfer_word() insists on the full
    // count, while transfer_block() hands it to the caller.
    io->length = length - transfer.resid;
    return 0;
}

static int transfer_word(const ptrace_call* call, ptrace_io_op op)
{
    // For a write this is the value to store; a read overwrites it. A word that moved only in part
    // counts as EFAULT, and call->result is set by reads alone.
    register_t word = call->data;
    ptrace_io io = {op, call->address.address(), &word, sizeof(word)};
    TRY(ptrace_doio(call, &io, nullptr));
    if (io.length != sizeof(word))
        return EFAULT;
    if (op == TRACE_IO_READ_DATA)
        *call->result = word;
    return 0;
}

static int transfer_block(const ptrace_call* call)
{
    ptrace_io io;
    TRY(call->ptm->ptrace_copyin_piod(&io, call->address, call->data));
    // Refused here because process_domem() would report an empty transfer as success. If the
    // transfer fails, the descriptor is not copied back, so the caller's copy keeps its old
    // length.
    if (io.length == 0)
        return EINVAL;
    TRY(ptrace_doio(call, &io, curproc()->vmspace));
    return call->ptm->ptrace_copyout_piod(&io, call->address, call->data);
}

// The native records.

static int ptrace_copyin_piod(ptrace_io* io, user_ptr<void> address, size_t size)
{
    // A size of 0 stands for the native size. The siginfo methods below make no such allowance.
    if (size != 0 && size != sizeof(*io))
        return EINVAL;
    return copyin(address, io, sizeof(*io));
}

static int ptrace_copyout_piod(const ptrace_io* io, user_ptr<void> address, size_t size)
{
    if (size != 0 && size != sizeof(*io))
        return EINVAL;
    return copyout(io, address, sizeof(*io));
}

static int ptrace_copyin_siginfo(ptrace_siginfo* info, user_ptr<void> address, size_t size)
{
    return size == sizeof(*info) ? copyin(address, info, sizeof(*info)) : EINVAL;
}

static int ptrace_copyout_siginfo(const ptrace_siginfo* info, user_ptr<void> address, size_t size)
{
    return size == sizeof(*info) ? copyout(info, address, sizeof(*info)) : EINVAL;
}

static int ptrace_copyout_lwpstatus(const ptrace_lwpstatus* status, user_ptr<void> address, size_t size)
{
    // A smaller size copies only the start of the record, which lets lwp_status() serve callers
    // that want just the first fields.
    return copyout(status, address, min(size, sizeof(*status)));
}

static int read_set(lwp* l, reg* regs) { return process_read_regs(l, regs); }
static int write_set(lwp* l, const reg* regs) { return process_write_regs(l, regs); }
static int write_set(lwp* l, const fpreg* regs) { return process_write_fpregs(l, regs, sizeof(*regs)); }

static int read_set(lwp* l, fpreg* regs)
{
    size_t size = sizeof(*regs);
    return process_read_fpregs(l, regs, &size);
}

// Moves what the transfer asks of the set, from its offset to the end at most: the register files of the
// process file system are read and written in pieces, and with more room than the set takes.
template <typename Registers>
static int move_registers(lwp*, lwp* target, uio* transfer)
{
    if (transfer->offset < 0 || uint64_t(transfer->offset) > sizeof(Registers))
        return EINVAL;
    const size_t offset = size_t(transfer->offset);
    Registers set{};
    // The whole set is read even for a write, so that a partial write changes only its own bytes:
    // 4 bytes at offset 8 leave the others as they were.
    TRY(read_set(target, &set));
    const bool writing = transfer->rw == UIO_WRITE;
    TRY(uiomove(reinterpret_cast<char*>(&set) + offset, min(sizeof(Registers) - offset, transfer->resid),
                transfer));
    if (!writing)
        return 0;
    // Only a write needs the LWP to be stopped. By then the bytes have already been taken from the
    // transfer, even if the answer is EBUSY.
    return target->state == LWP_STOPPED ? write_set(target, &set) : EBUSY;
}

static int process_doregs(lwp* caller, lwp* target, uio* transfer)
{
    return move_registers<reg>(caller, target, transfer);
}

static int process_dofpregs(lwp* caller, lwp* target, uio* transfer)
{
    return move_registers<fpreg>(caller, target, transfer);
}

// The processors have no debug registers to offer.
static int process_dodbregs(lwp*, lwp*, uio*) { return EINVAL; }

constinit const ptrace_methods native_ptm = {
    .ptrace_copyin_piod = ptrace_copyin_piod,
    .ptrace_copyout_piod = ptrace_copyout_piod,
    .ptrace_copyin_siginfo = ptrace_copyin_siginfo,
    .ptrace_copyout_siginfo = ptrace_copyout_siginfo,
    .ptrace_copyout_lwpstatus = ptrace_copyout_lwpstatus,
    .process_doregs = process_doregs,
    .process_dofpregs = process_dofpregs,
    .process_dodbregs = process_dodbregs,
};

// Registers: a transfer between the caller's buffer and the selected LWP.
template <typename Registers>
static int transfer_registers(ptrace_call* call, bool writing)
{
    // The call's data is the LWP id here, and 0 keeps the one that do_ptrace() picked.
    TRY(ptrace_update_lwp(call, call->data));
    single_uio transfer(writing ? UIO_WRITE : UIO_READ, curproc()->vmspace,
                        reinterpret_cast<void*>(call->address.address()), sizeof(Registers), 0);
    const auto method =
        std::is_same_v<Registers, reg> ? call->ptm->process_doregs : call->ptm->process_dofpregs;
    return method(curlwp, call->target, &transfer);
}

// LWPs.

void process_read_lwpstatus(const lwp* l, ptrace_lwpstatus* status)
{
    // The record goes out to a program, so padding and the unused end of the name must not carry
    // old kernel memory. An LWP without a name gives an empty string.
    zero(*status);
    status->lid = l->lid;
    status->pending = l->pending.set;
    status->mask = l->sigmask;
    if (l->name)
        strlcpy(status->name, l->name, sizeof(status->name));
    status->thread_pointer = reinterpret_cast<uintptr_t>(l->private_data);
}

// With the process lock. After 0 comes the first; after the last, null.
static int next_lwp(proc* p, lwpid_t lid, const lwp** next)
{
    // The id is a cursor that is looked up afresh on each call. If that LWP has gone in the
    // meantime the answer is ESRCH, and the caller has to start again from 0.
    const lwp* previous = lid == 0 ? nullptr : lwp_find(p, lid);
    if (lid != 0 && !previous)
        return ESRCH;
    const lwp* l = previous ? previous->sibling_link.next : p->lwps.first();
    while (l && (!lwp_alive(l) || (l->flags & LWF_SYSTEM)))
        l = l->sibling_link.next;
    *next = l;
    return 0;
}

static int event_of(const lwp* l)
{
    const sigctx& context = l->process->sigctx;
    // Suspension hides a signal. Otherwise a context with lid 2 marks LWP 2 alone, while lid 0
    // with a signal set marks every LWP that is not suspended.
    if (l->flags & (LWF_WANT_SUSPEND | LWF_DEBUG_SUSPEND))
        return TRACE_LWP_SUSPENDED;
    return context.lid == l->lid || (context.lid == 0 && context.info.si_signo != 0) ? TRACE_LWP_SIGNALLED
                                                                                     : TRACE_LWP_QUIET;
}

static int lwp_info(const ptrace_call* call)
{
    const auto user_info = call->address.cast<ptrace_lwpinfo>();
    if (call->data != sizeof(ptrace_lwpinfo))
        return EINVAL;
    ptrace_lwpinfo info;
    // The caller passes the previous id and gets the next LWP. For a list of LWPs 1 and 2, the ids
    // 0, 1 and 2 yield 1, 2 and 0, and the zeroed record marks the end.
    TRY(copyin(user_info, &info));
    {
        // Held only for the lookup: the copy to user space may fault and sleep, so it comes after
        // the lock is dropped.
        mutex_guard held(call->p->lock);
        const lwp* l;
        TRY(next_lwp(call->p, info.lid, &l));
        info = l ? ptrace_lwpinfo{l->lid, event_of(l)} : ptrace_lwpinfo{};
    }
    return copyout(info, user_info);
}

static int lwp_status(ptrace_call* call)
{
    ptrace_lwpstatus status{};
    // The record must at least hold the id that is read from it. The casts keep the comparison
    // signed, so a negative size is refused instead of passing for a huge one.
    if (call->data < int(sizeof(status.lid)) || call->data > int(sizeof(status)))
        return EINVAL;
    lwpid_t lid;
    TRY(copyin(call->address, &lid, sizeof(lid)));
    if (call->request == TRQ_LWP_STATUS)
        TRY(ptrace_update_lwp(call, lid));
    {
        mutex_guard held(call->p->lock);
        // TRQ_LWP_NEXT uses its LWP only under this lock and leaves the call's hold where it was.
        // After the last LWP the status stays zeroed, so its id reads 0.
        const lwp* l = call->target;
        if (call->request == TRQ_LWP_NEXT)
            TRY(next_lwp(call->p, lid, &l));
        if (l)
            process_read_lwpstatus(l, &status);
    }
    return call->ptm->ptrace_copyout_lwpstatus(&status, call->address, call->data);
}

static int set_suspension(ptrace_call* call, bool suspended)
{
    TRY(ptrace_update_lwp(call, call->data));
    lwp* l = call->target;
    lwp_guard held(l);
    // Nothing is stopped or woken here. The flag takes effect through can_run() in resume(), which
    // answers EDEADLK when no LWP is left to run, and detach() clears it.
    l->flags = suspended ? l->flags | LWF_DEBUG_SUSPEND : l->flags & ~LWF_DEBUG_SUSPEND;
    return 0;
}

// Events and signals. These exchange one record, whose size the caller must give.

template <typename Record>
static int fetch(const ptrace_call* call, Record* record)
{
    return call->data == sizeof(Record) ? copyin(call->address, record, sizeof(Record)) : EINVAL;
}

template <typename Record>
static int store(const ptrace_call* call, const Record& record)
{
    return call->data == sizeof(Record) ? copyout(&record, call->address, sizeof(Record)) : EINVAL;
}

static int set_event_mask(const ptrace_call* call)
{
    uint32_t mask;
    TRY(fetch(call, &mask));
    mutex_guard held(call->p->lock);
    // Debug flags outside TRACE_EVENT_ALL keep their values, and bits of the mask outside it are
    // ignored.
    call->p->debug_flags = (call->p->debug_flags & ~TRACE_EVENT_ALL) | (mask & TRACE_EVENT_ALL);
    return 0;
}

static int get_process_state(const ptrace_call* call)
{
    const signal_info& info = call->p->sigctx.info;
    // The event fields are read only for these two kinds of trap; any other signal yields a zeroed
    // state.
    const bool is_event =
        info.si_signo == SIGTRAP && (info.si_code == TRAP_CHILD || info.si_code == TRAP_LWP);
    return store(call, is_event ? ptrace_state{info.trace.event, info.trace.other} : ptrace_state{});
}

static int set_siginfo(const ptrace_call* call)
{
    ptrace_siginfo record;
    TRY(call->ptm->ptrace_copyin_siginfo(&record, call->address, call->data));
    // The cast makes a negative number huge, so one comparison covers both ends. Signal 0 passes.
    if (unsigned(record.info.si_signo) >= NSIG)
        return EINVAL;
    mutex_guard held(call->p->lock);
    sigctx& context = call->p->sigctx;
    // The record replaces what event_of() and get_siginfo() report from now on.
    context.info = record.info;
    context.lid = record.lid;
    context.faked = true;
    return 0;
}

static int get_siginfo(const ptrace_call* call)
{
    ptrace_siginfo record{};
    // Only the signal_info part is assigned; the rest of the record keeps the zeros it was
    // initialised with.
    static_cast<signal_info&>(record.info) = call->p->sigctx.info;
    record.lid = call->p->sigctx.lid;
    return call->ptm->ptrace_copyout_siginfo(&record, call->address, call->data);
}

static int transfer_sigpass(const ptrace_call* call)
{
    if (call->data <= 0 || call->data > int(sizeof(sigset_t)))
        return EINVAL;
    sigset_t& sigpass = call->p->sigctx.sigpass;
    if (call->request == TRQ_GET_SIGPASS)
        return copyout(&sigpass, call->address, call->data);

    // A short set fills only the first bytes, and the signals beyond it stay off. Those in
    // sigcantmask are taken out whatever the caller asked.
    sigset_t set{};
    TRY(copyin(call->address, &set, call->data));
    mutex_guard held(call->p->lock);
    sigpass = set - sigcantmask;
    return 0;
}

static int dump_core(const ptrace_call* call)
{
    if (!call->address)
        return coredump_hook.call_or(ENOSYS, call->target, nullptr);
    // The data is the path's length without a terminator. A length below MAXPATHLEN leaves room
    // for the one added here, and the cast refuses negative lengths.
    if (unsigned(call->data) >= MAXPATHLEN)
        return EINVAL;
    path_buffer name;
    TRY(copyin(call->address, name, call->data));
    name[call->data] = '\0';
    return coredump_hook.call_or(ENOSYS, call->target, name);
}

// do_ptrace() has checked the request and dropped its locks by now, so methods that change the
// process's shared state take its lock themselves. Those that may switch LWPs need the call
// writable, since they replace its target.
int ptrace_inspect(ptrace_call* call)
{
    switch (call->request) {
    case TRQ_READ_TEXT:
    case TRQ_READ_DATA:
        // Text and data lie in one address space, so both requests take the same path.
        return transfer_word(call, TRACE_IO_READ_DATA);
    case TRQ_WRITE_TEXT:
    case TRQ_WRITE_DATA:
        return transfer_word(call, TRACE_IO_WRITE_DATA);
    case TRQ_IO:
        return transfer_block(call);
    case TRQ_GET_REGS:
    case TRQ_SET_REGS:
        return transfer_registers<reg>(call, call->request == TRQ_SET_REGS);
    case TRQ_GET_FPREGS:
    case TRQ_SET_FPREGS:
        return transfer_registers<fpreg>(call, call->request == TRQ_SET_FPREGS);
    case TRQ_LWP_INFO:
        return lwp_info(call);
    case TRQ_LWP_STATUS:
    case TRQ_LWP_NEXT:
        return lwp_status(call);
    case TRQ_SUSPEND:
    case TRQ_RESUME:
        return set_suspension(call, call->request == TRQ_SUSPEND);
    case TRQ_SET_EVENT_MASK:
        return set_event_mask(call);
    case TRQ_GET_EVENT_MASK:
        return store(call, call->p->debug_flags & TRACE_EVENT_ALL);
    case TRQ_GET_PROCESS_STATE:
        return get_process_state(call);
    case TRQ_SET_SIGINFO:
        return set_siginfo(call);
    case TRQ_GET_SIGINFO:
        return get_siginfo(call);
    case TRQ_SET_SIGPASS:
    case TRQ_GET_SIGPASS:
        return transfer_sigpass(call);
    case TRQ_DUMP_CORE:
        return dump_core(call);
    default:
        return EINVAL;
    }
}
