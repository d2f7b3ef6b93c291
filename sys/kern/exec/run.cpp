// The second half of an exec: giving up the old program and building the new one. There is no way back.

#include "abi/ptrace.h"
#include "arch/mips/copy.h"
#include "kern/alloc/kmem.h"
#include "kern/exec/exec.h"
#include "kern/fd/filedesc.h"
#include "kern/module/hook.h"
#include "kern/proc/birth.h"
#include "kern/proc/lifecycle.h"
#include "kern/sched/pcu.h"
#include "kern/security/pax.h"
#include "kern/signal/signal.h"
#include "kern/time/time.h"
#include "kern/time/timer.h"
#include "kern/trace/ktrace.h"
#include "kern/vfs/cwd.h"
#include "lib/string.h"
#include "syscalls/process.h"
#include "uvm/pager.h"
#include "uvm/uvm.h"

// The old program.

// Fails, having changed nothing, if another LWP is already ending the process.
static int become_only_lwp(lwp* l)
{
    proc* p = l->process;
    mutex_enter(p->lock);
    if (lwp_is_doomed(l)) {
        mutex_exit(p->lock);
        return EINTR;
    }
    // From here the exec cannot be undone: the other LWPs are made to exit, and the caller treats
    // the 0 returned below as the commitment.
    exit_lwps(l);
    lwp_thread_cleanup(l);
    return 0;
}

static void replace_address_space(lwp* l, exec_state* state, bool is_spawn)
{
    proc* p = l->process;
    // This has to precede the switch of address space below, because the control area belongs to
    // the old one.
    if (p->ctl_area)
        lwp_ctl_exit();
    ptimers_free(p, TIMERS_POSIX);
    pax_set_flags(state, p);
    (is_spawn ? uvmspace_spawn : uvmspace_exec)(l, state->vm_min_addr, state->vm_max_addr,
                                                state->flags & EXEC_TOPDOWN);

    vmspace* vm = p->vmspace;
    vm->taddr = state->text_addr;
    // The state holds sizes in bytes, the vmspace in pages. They are rounded up first, so a text
    // of one byte counts as one page.
    vm->tsize = atop(round_page(state->text_size));
    vm->daddr = state->data_addr;
    vm->dsize = atop(round_page(state->data_size));
    vm->ssize = atop(round_page(state->stack_size));
    vm->issize = 0;
    // The stack grows down, so stack_min_addr is its high end, where it begins, and stack_max_addr
    // the low limit it may reach.
    vm->maxsaddr = state->stack_max_addr;
    vm->minsaddr = state->stack_min_addr;
    p->stack_base = state->stack_min_addr;
    pax_aslr_init_vm(l, vm, state);
}

static void fd_ktrexecfd(const filedesc* fdp)
{
    for (int fd = 0; fd <= fdp->last_used; fd++)
        if (const fdfile* ff = fdp->slots[fd]; ff && ff->file)
            ktr_execfd(fd, ff->file->type);
}

static void shed_old_settings(proc* p)
{
    cwdexec(p);
    // Closing comes before the trace records, so that they list only descriptors the new program
    // receives. It also comes before exec_set_credentials(), which fills empty standard
    // descriptors and would otherwise have its work undone.
    fd_closeexec();
    if (unlikely(ktrace_on))
        fd_ktrexecfd(p->fd);
    execsigs(p);
    ras_purgeall();
    if (unlikely(p->stat_flags & PST_PROFILING)) {
        spin_guard held(p->stat_lock);
        stopprofclock(p);
    }
    mutex_guard held(p->lock);
    p->flags |= PF_EXEC;
    p->acct_flags &= ~ACCT_FORKED;
}

// The new one.

static int run_commands(lwp* l, vmcmd_set* commands)
{
    // Stops at the first command that fails. The old address space is already gone, so the error
    // ends in the death of the process.
    for (vmcmd& command : *commands)
        TRY(command.run(l, &command));
    return 0;
}

static void adopt_program(proc* p, const exec_state* state)
{
    // The process needs its own reference, since the state is released after the exec. Taking it
    // before dropping the old one also covers a program that executes itself.
    vref(state->vp);
    if (vnode* old = std::exchange(p->text_vnode, state->vp))
        vrele(old);

    const char* slash = strrchr(state->resolved_name, '/');
    // The copy is made before the lock is taken and the old path freed after it is released, so
    // the allocator is not called under p->lock. After the swap, path holds the old string, or
    // null if there was none.
    char* path = kmem_strdup(state->resolved_name);
    {
        mutex_guard held(p->lock);
        strncpy(p->comm, slash ? slash + 1 : path, MAXCOMLEN);
        std::swap(p->path, path);
    }
    if (path)
        kmem_strfree(path);
}

// Writes words upwards in user space, several to a copy.
class word_writer {
public:
    explicit word_writer(vaddr_t address) : next_(address) {}

    // Counts words still in the buffer, so it gives the address of the next word whether or not
    // the earlier ones have been copied out.
    vaddr_t position() const { return next_.address() + used_ * sizeof(uint32_t); }

    [[nodiscard]] int put(uint32_t word)
    {
        words_[used_++] = word;
        return used_ == countof(words_) ? flush() : 0;
    }

    // Must be called after the last put(), or up to 31 words never reach user space. With 33
    // words, put() copies 32 and this copies one.
    [[nodiscard]] int flush()
    {
        const size_t count = std::exchange(used_, 0);
        return copyout(words_, std::exchange(next_, next_ + count), count * sizeof(uint32_t));
    }

private:
    user_ptr<uint32_t> next_;
    size_t used_ = 0;
    uint32_t words_[32];
};

// From *stack upwards: the count, the two vectors, the format's own area, and the strings.
int copyargs(lwp*, exec_state* state, ps_strings* strings, vaddr_t* stack, const char* buffer)
{
    // With four-byte addresses, argc 2, envc 1 and *stack at S, the count is at S, argv at S+4,
    // envp at S+16, the format's area at S+24 and the strings at S+24+arglen.
    word_writer out(*stack);
    TRY(out.put(state->argc));
    strings->argv = out.position();
    strings->envp = strings->argv + (state->argc + 1) * sizeof(vaddr_t);
    *stack = strings->envp + (state->envc + 1) * sizeof(vaddr_t);
    const vaddr_t text = *stack + state->format->arglen;

    // One offset runs through both vectors, because the environment strings follow the arguments
    // directly in the buffer. "ls" and "-l" give offsets 0 and 3, and the first environment string
    // is at 6.
    size_t offset = 0;
    for (const size_t count : {state->argc, state->envc}) {
        for (size_t i = 0; i < count; i++) {
            TRY(out.put(text + offset));
            offset += strlen(buffer + offset) + 1;
        }
        TRY(out.put(0));
    }
    TRY(out.flush());
    // By now offset is the length of all the strings with their terminators, so one copy moves
    // them.
    return copyout(buffer, user_ptr<void>(text), offset);
}

// The stack address is passed by value. copyargs() moves this copy on to the format's area, while
// build_image() keeps the address of the count for setregs().
static int build_stack(lwp* l, exec_state* state, vaddr_t stack)
{
    ps_strings strings = {.argv = 0, .argc = int(state->argc), .envp = 0, .envc = int(state->envc)};
    // Has to come before the copyout of strings, as it fills in argv and envp.
    TRY(state->format->copyargs(l, state, &strings, &stack, state->arg_buffer));
    l->process->ps_strings_addr = state->stack_min_addr - sizeof(strings);
    return copyout(strings, user_ptr<ps_strings>(l->process->ps_strings_addr));
}

static int map_trampoline(proc* p, const emul* e)
{
    uvm_object* object = e->sigobject ? *e->sigobject : nullptr;
    if (!object)
        return 0;
    // Also the maximum protection, so a process cannot make the mapping writable. The pages are
    // shared with every other process of the emulation.
    constexpr vm_prot_t RX = VM_PROT_READ | VM_PROT_EXECUTE;
    vmspace* vm = p->vmspace;
    const vsize_t size = round_page<vsize_t>(e->sigcode_end - e->sigcode);
    vaddr_t address = e->default_mapaddr(p, vm->daddr, size, vm->map.flags & VM_MAP_TOPDOWN);

    // The reference is for the new mapping, which keeps it on success; on failure it is given back
    // here.
    uao_reference(object);
    if (int error = uvm_map(&vm->map, &address, size, object, 0, 0,
                            uvm_mapflag(RX, RX, UVM_INH_SHARE, UVM_ADV_RANDOM, 0))) {
        uao_detach(object);
        return error;
    }
    p->sigctx.sigcode = address;
    return 0;
}

static void switch_emulation(lwp* l, exec_state* state)
{
    proc* p = l->process;
    const emul* e = state->format->emul;
    emul_find_root(l, state);
    if (state->emul_root || p->cwdi->edir) {
        // The old root is left in the state, to be released with it.
        rw_guard held(p->cwdi->lock, RW_WRITER);
        std::swap(p->cwdi->edir, state->emul_root);
    }
    // The old emulation cleans up while p->emul still names it, and only if the emulation really
    // changes.
    if (p->emul != e && p->emul->proc_exit)
        p->emul->proc_exit(p);
    if (e->proc_exec)
        e->proc_exec(p, state);
    p->emul = e;
    // exec_remove() looks at this field to see whether a format is in use. It is set while
    // exec_lock is still held, so a format cannot be removed between being chosen and being
    // recorded.
    p->execsw = state->format;
    e->syscall_intern(p);
    if (unlikely(ktrace_on))
        ktr_emul();
}

static int build_image(lwp* l, exec_state* state)
{
    proc* p = l->process;
    const execsw* format = state->format;
    const vaddr_t stack = state->stack_min_addr - state->stack_size;

    shed_old_settings(p);
    TRY(exec_set_credentials(l, state));
    // A vfork parent waits because the child runs in its address space. That space has been given
    // up by now, so the parent may go on even if a later step fails.
    if (p->tree_flags & PTF_PPWAIT) {
        mutex_guard held(proc_lock);
        proc_release_vfork_parent(l);
    }
    adopt_program(p, state);
    // The commands map the new image, so they must run before build_stack() writes to user memory.
    TRY(run_commands(l, &state->commands));
    TRY(build_stack(l, state, stack));
    TRY(map_trampoline(p, format->emul));

    doexechooks(p);
    format->emul->setregs(l, state, stack);
    // Runs after the emulation's setregs, so the format can adjust the registers that it set.
    if (format->setregs)
        format->setregs(l, state, stack);
    lwp_setprivate(l, 0);
    pcu_discard_all(l);
    if (unlikely(!p->knotes.empty()))
        knote_proc_exec(p);
    // Comes after the last step that can fail, so p->emul and p->execsw change only when the exec
    // succeeds.
    switch_emulation(l, state);
    return 0;
}

void exec_stop_if_asked(lwp* l, bool is_spawn)
{
    proc* p = l->process;
    // A spawned process is left out because spawn_return() reports its own event.
    if (unlikely(p->is_traced()) && !is_spawn) {
        mutex_enter(&proc_lock);
        mutex_enter(p->lock);
        eventswitch(TRAP_EXEC, 0, 0);
    }
    if (unlikely(p->state_flags & PSF_STOPEXEC)) {
        mutex_guard held(p->lock);
        proc_stop_self(l);
    }
}

int execve_runproc(lwp* l, exec_state* state, bool borrowed_exec_lock, bool is_spawn)
{
    proc* p = l->process;
    int error = become_only_lwp(l);
    const bool committed = error == 0;
    if (committed) {
        replace_address_space(l, state, is_spawn);
        error = build_image(l, state);
    }
    // The state and both locks are given up on every path, success or failure. A borrowed
    // exec_lock is left to the spawning caller, which holds it for this process.
    execve_free_data(state);
    rw_exit(&p->ref_lock);
    if (!borrowed_exec_lock)
        rw_exit(&exec_lock);

    // The registers already describe the new program, and EJUSTRETURN keeps the system call return
    // from overwriting them.
    if (error == 0)
        return EJUSTRETURN;
    // No old program is left to return to, so the process dies. A spawned one returns the error
    // instead, and spawn_return() tells the caller and exits.
    if (committed && !is_spawn) {
        mutex_enter(p->lock);
        exit1(l, error, SIGABRT);
    }
    return error;
}

int execve1(lwp* l, bool has_path, user_ptr<const char> path, int fd, exec_vector args, exec_vector env)
{
    exec_state state;
    TRY(execve_loadvm(l, has_path, path, fd, args, env, &state));
    // Takes over the state and the locks that execve_loadvm() left held. The stop for a debugger
    // comes after it, so a stopped process does not keep exec_lock.
    const int result = execve_runproc(l, &state, false, false);
    if (result == EJUSTRETURN)
        exec_stop_if_asked(l, false);
    return result;
}

int sys_execve(lwp* l, const sys_execve_args& args, syscall_result&)
{
    return execve1(l, true, args.path, -1, exec_vector(args.argv.address()),
                   exec_vector(args.envp.address()));
}

int sys_fexecve(lwp* l, const sys_fexecve_args& args, syscall_result&)
{
    return execve1(l, false, nullptr, args.fd, exec_vector(args.argv.address()),
                   exec_vector(args.envp.address()));
}
