// The first half of an exec: finding and checking the program, choosing its format, and taking the arguments.
// Whatever has been acquired is recorded in the state, so that one function can give it all back.

#include "abi/mount.h"
#include "abi/unistd.h"
#include "arch/mips/copy.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/exec/exec.h"
#include "kern/fd/filedesc.h"
#include "kern/proc/resource.h"
#include "kern/proc/uidinfo.h"
#include "kern/security/kauth.h"
#include "kern/security/pax.h"
#include "kern/security/veriexec.h"
#include "kern/trace/ktrace.h"
#include "kern/vfs/cwd.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/namei.h"
#include "kern/vfs/vnode_file.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/string.h"
#include "uvm/uvm.h"

// Prepares an exec up to the point where the old address space would be given up. execve_loadvm
// takes the process's ref_lock and exec_lock, then load() opens the program, offers it to the
// formats in turn, copies the argument strings into a kernel buffer and works out the initial
// stack size. On success both locks stay held for the caller; on failure execve_free_data undoes
// whatever was recorded, which relies on the state having been zeroed first.
static constexpr vsize_t MAX_TEXT_SIZE = 128 * 1024 * 1024;

// Giving things back.

void exec_free_emul_arg(exec_state* state)
{
    // The format supplies the function along with the argument. Clearing both afterwards makes a
    // second call do nothing, which matters because forget_format may run once per format and
    // again from execve_free_data.
    if (state->emul_arg_free)
        state->emul_arg_free(state->emul_arg);
    state->emul_arg = nullptr;
    state->emul_arg_free = nullptr;
}

void exec_close_file(exec_state* state)
{
    if (vnode* vp = std::exchange(state->vp, nullptr)) {
        vn_lock(vp, VL_EXCLUSIVE | VL_RETRY);
        (void)VOP_CLOSE(vp, FREAD, curlwp->cred);
        vput(vp);
    }
}

static void release_vnode(vnode** vpp)
{
    if (*vpp)
        vrele(std::exchange(*vpp, nullptr));
}

// What a format leaves in the state, whether or not it has accepted the file.
static void forget_format(exec_state* state)
{
    // The program's own vnode and header stay, since the next format tried needs them.
    kill_vmcmds(&state->commands);
    exec_free_emul_arg(state);
    release_vnode(&state->emul_root);
    release_vnode(&state->interp);
    state->pax_flags = 0;
}

// Works on a state that was filled at any stage, since null members are skipped. Apart from what
// forget_format and exec_close_file clear, pointers are left as they were, so the state must be
// zeroed before it is used again.
void execve_free_data(exec_state* state)
{
    forget_format(state);
    exec_close_file(state);
    for (char* arg : state->fake_args)
        if (arg)
            kmem_strfree(arg);
    if (state->arg_buffer)
        pool_put(&exec_pool, state->arg_buffer);
    if (state->header)
        kmem_free(state->header, state->header_size);
    if (state->given_path)
        pnbuf_put(state->given_path);
    if (state->resolved_name)
        pnbuf_put(state->resolved_name);
}

// Paths.

int exec_makepathbuf(lwp* l, char* path, const char** given)
{
    *given = path;
    if (path[0] == '/')
        return 0;
    if (path[0] == '\0')
        return ENOENT;
    // Counts the terminating null. The further byte in the test below is for the slash that goes
    // in front of the name.
    const size_t size = strlen(path) + 1;
    if (size + 1 >= MAXPATHLEN)
        return ENAMETOOLONG;

    // Build it backwards from the end of the buffer, then move it to the front.
    char* const end = path + MAXPATHLEN;
    char* const name = static_cast<char*>(memmove(end - size, path, size));
    char* start = name - 1;
    *start = '/';
    int error;
    {
        cwd_info* cwdi = l->process->cwdi;
        rw_guard held(cwdi->lock, RW_READER);
        error = getcwd_common(cwdi->cdir, nullptr, &start, path, MAXPATHLEN / 2, GETCWD_ACCESSCHECK, l);
    }
    // The way up may pass a directory that this user may not list, whose name is not to be learnt, or be
    // too long. The lookup of a relative name never goes that way, so the program keeps the name it was
    // given.
    if (error != 0) {
        memmove(path, name, size);
        return 0;
    }
    // In the root directory the directory part is itself a slash, which would make "//name"; one
    // of the two is dropped.
    if (start[1] == '/')
        start++;
    // In /tmp, "a.out" becomes "/tmp/a.out", 11 bytes with the null. The name's own size is 6, so
    // *given is path + 5, where "a.out" begins again.
    memmove(path, start, end - start);
    *given = path + (end - start) - size;
    return 0;
}

// Does nothing if the root is already known. If the emulation has none or it cannot be found,
// emul_root stays null and emul_find_interp looks the path up without it.
void emul_find_root(lwp*, exec_state* state)
{
    const char* root = state->format->emul->root;
    vnode* vp;
    if (root && !state->emul_root && namei_simple_kernel(root, NSM_FOLLOW_NOEMULROOT, &vp) == 0)
        state->emul_root = vp;
}

int emul_find_interp(lwp* l, exec_state* state, const char* path)
{
    pathbuf_ref name(pathbuf_create(path));
    if (!name)
        return ENOMEM;
    emul_find_root(l, state);
    // An interpreter found earlier is let go first, or its reference would be lost when the new
    // one is stored.
    release_vnode(&state->interp);

    namei_data nd(NAMEI_LOOKUP, NF_FOLLOWLAST | (state->emul_root ? NF_EMULROOT | NF_EROOTSET : 0), name);
    if (state->emul_root) {
        nd.erootdir = state->emul_root;
        nd.next = state->format->emul->root;
    }
    TRY(namei(&nd));
    state->interp = nd.vp;
    return 0;
}

vaddr_t exec_vm_minaddr(vaddr_t address) { return user_va0_disable ? max(address, PAGE_SIZE) : address; }

// The file. Both lookups return it locked.

static int find_by_path(exec_state* state, const char* path, vnode** vpp)
{
    strlcpy(state->resolved_name, path, MAXPATHLEN);
    pathbuf_ref name(pathbuf_create(path));
    if (!name)
        return ENOMEM;
    namei_data nd(NAMEI_LOOKUP, NF_FOLLOWLAST | NF_LOCKRESULT | NF_EMULROOT, name);
    TRY(namei(&nd));
    *vpp = nd.vp;
    return 0;
}

static int find_by_descriptor(lwp* l, exec_state* state, vnode** vpp)
{
    file* fp;
    TRY(fd_getvnode(state->exec_fd, &fp));
    // The vnode gets a reference of its own before the descriptor is put back, since another
    // thread may close that descriptor. The vnode_ref drops it again if a later step fails.
    vref(fp->data_as<vnode>());
    vnode_ref vp(fp->data_as<vnode>());
    fd_putvnode(state->exec_fd);

    TRY(vnode_to_path(state->resolved_name, MAXPATHLEN, vp, l, l->process));
    state->name = state->resolved_name;
    vn_lock(vp, VL_EXCLUSIVE | VL_RETRY);
    *vpp = vp.release();
    return 0;
}

int exec_check_file(lwp* l, vnode* vp)
{
    if (vp->type != VREG)
        return EACCES;
    TRY(VOP_ACCESS(vp, AM_EXEC, l->cred));
    return vp->mount->flag & MNT_NOEXEC ? EACCES : 0;
}

static int open_locked(lwp* l, exec_state* state, vnode* vp)
{
    TRY(exec_check_file(l, vp));
    TRY(VOP_GETATTR(vp, &state->attributes, l->cred));
    if (vp->mount->flag & MNT_NOSUID)
        state->attributes.mode &= ~(S_ISUID | S_ISGID);
    return VOP_OPEN(vp, FREAD, l->cred);
}

static int open_program(lwp* l, exec_state* state, const char* path)
{
    vnode* vp;
    TRY(path ? find_by_path(state, path, &vp) : find_by_descriptor(l, state, &vp));
    // Until the vnode is stored in the state, execve_free_data knows nothing of it, so a failure
    // here has to unlock and release it on the spot.
    if (int error = open_locked(l, state, vp)) {
        vput(vp);
        return error;
    }
    state->vp = vp;

    size_t unread = 0;
    const int error = vn_rdwr(UIO_READ, vp, state->header, state->header_size, 0, UIO_SYSSPACE,
                              VIO_NODELOCKED, l->cred, &unread, nullptr);
    VOP_UNLOCK(vp);
    // A file shorter than the buffer is no error here. Formats must compare header_valid with what
    // they need before they read the header.
    state->header_valid = state->header_size - unread;
    return error;
}

static int check_image(const lwp* l, const exec_state* state)
{
    if (state->entry < state->vm_min_addr || state->entry >= state->vm_max_addr)
        return ENOEXEC;
    return state->text_size > MAX_TEXT_SIZE || state->data_size > proc_limit(l->process, RLIMIT_DATA) ? ENOMEM
                                                                                                      : 0;
}

int check_exec(lwp* l, exec_state* state, const char* path)
{
    TRY(open_program(l, state, path));
    TRY(veriexec_verify(l, state->vp, state->resolved_name,
                        state->flags & EXEC_INDIRECT ? VERIEXEC_INDIRECT : VERIEXEC_DIRECT, nullptr));
    TRY(pax_segvguard(l, state->vp, state->resolved_name, false));
    state->vm_min_addr = exec_vm_minaddr(VM_MIN_ADDRESS);
    state->vm_max_addr = VM_MAXUSER_ADDRESS;

    // The first error other than ENOEXEC is the one reported. If the formats return ENOEXEC,
    // EINVAL and ENOMEM in that order, the caller gets EINVAL.
    int first_error = ENOEXEC;
    for (const exec_format* format : ex_head) {
        state->format = format->sw;
        const int error = format->sw->makecmds(l, state);
        if (error == 0)
            return check_image(l, state);
        forget_format(state);
        if (first_error == ENOEXEC)
            first_error = error;
        if (state->flags & EXEC_DESTROYED)
            break;
    }
    return first_error;
}

// The arguments.

static int take_fake_args(exec_state* state)
{
    for (const char* arg : state->fake_args) {
        if (!arg)
            continue;
        size_t size;
        if (copystr(arg, state->arg_buffer + state->arg_bytes, ARG_MAX - state->arg_bytes, &size) != 0)
            return E2BIG;
        if (unlikely(ktrace_on))
            ktr_execarg(arg, size - 1);
        state->arg_bytes += size;
        state->argc++;
    }
    return 0;
}

// Appends strings to the argument buffer, null bytes included, until it meets a null pointer.
// Arguments and environment share the ARG_MAX bytes, and *count grows as strings are taken, on top
// of any fake arguments counted before.
static int copyinargstrs(exec_state* state, exec_vector vector, size_t* count,
                         void (*trace)(const void*, size_t))
{
    for (;; ++vector, ++*count) {
        user_ptr<const char> string;
        TRY(copyin(vector, &string));
        if (!string)
            return 0;

        char* to = state->arg_buffer + state->arg_bytes;
        size_t size;
        if (int error = copyinstr(string, to, ARG_MAX - state->arg_bytes, &size))
            return error == ENAMETOOLONG ? E2BIG : error;
        if (unlikely(ktrace_on))
            trace(to, size - 1);
        state->arg_bytes += size;
    }
}

static int take_arguments(exec_state* state, exec_vector args, exec_vector env)
{
    if (!args)
        return EINVAL;
    state->arg_buffer = pool_get<char>(&exec_pool, PR_WAITOK);
    // The fake arguments go in first because the strings lie in the buffer in the order in which
    // the program will see them.
    TRY(take_fake_args(state));
    if (state->flags & EXEC_SKIPARG) {
        user_ptr<const char> first;
        TRY(copyin(args, &first));
        // An empty vector has no first argument to drop; stepping over its null would read past
        // its end.
        if (first)
            ++args;
    }
    TRY(copyinargstrs(state, args, &state->argc, ktr_execarg));
    return env ? copyinargstrs(state, env, &state->envc, ktr_execenv) : 0;
}

// From here on stack_size is what the new stack starts out using.
static int size_stack(exec_state* state)
{
    constexpr size_t FIXED_WORDS = 3; // the count, and the null after each vector
    constexpr size_t ALIGNMENT = STACK_ALIGNBYTES + 1;
    const emul* e = state->format->emul;

    // Two arguments and one environment string need 2 + 1 + 3 = 6 words.
    const size_t vectors = (state->argc + state->envc + FIXED_WORDS) * sizeof(vaddr_t);
    const size_t needed =
        roundup(vectors + state->format->arglen + roundup(state->arg_bytes, ALIGNMENT) +
                    pax_aslr_stack_gap(state) + (e->sigcode_end - e->sigcode) + sizeof(ps_strings),
                ALIGNMENT);
    // Until now stack_size is the limit that the format's setup_stack has left there.
    if (needed > state->stack_size)
        return ENOMEM;
    state->stack_size = needed;
    return 0;
}

static int load(lwp* l, exec_state* state, user_ptr<const char> path, exec_vector args, exec_vector env)
{
    state->flags = EXEC_TOPDOWN;
    state->header_size = exec_maxhdrsz;
    state->header = kmem_alloc(state->header_size, KM_SLEEP);
    state->resolved_name = pnbuf_get();
    if (state->given_path) {
        TRY(copyinstr(path, state->given_path, MAXPATHLEN, nullptr));
        TRY(exec_makepathbuf(l, state->given_path, &state->name));
    }
    // given_path is null when the program is named by a descriptor, which sends open_program to
    // find_by_descriptor.
    TRY(check_exec(l, state, state->given_path));
    TRY(take_arguments(state, args, env));
    return size_stack(state);
}

// The holder may be another LWP's exec, which is waiting for this LWP to exit: so never block on the lock.
static int lock_out_observers(lwp* l)
{
    while (unlikely(!rw_tryenter(&l->process->ref_lock, RW_WRITER))) {
        // Checked on each round, so that an LWP that has been told to exit gives up instead of
        // waiting for a holder that waits for it.
        if (lwp_is_doomed(l))
            return EINTR;
        kpause("execref", false, 1, nullptr);
    }
    return 0;
}

int execve_loadvm(lwp* l, bool has_path, user_ptr<const char> path, int fd, exec_vector args, exec_vector env,
                  exec_state* state)
{
    // Changing identity is not held to the process limit, so the exec that follows is.
    proc* p = l->process;
    if ((p->flags & PF_SUGID) &&
        !proc_may_have(l->cred, p, RLIMIT_NPROC, chgproccnt(kauth_cred_getuid(l->cred), 0)))
        return EAGAIN;

    TRY(lock_out_observers(l));
    for (;;) {
        // Read before the formats are tried, so that a module loaded at any time during the
        // attempt makes the numbers differ and leads to another round.
        const unsigned generation = module_gen;
        zero(*state);
        state->exec_fd = fd;
        state->given_path = has_path ? pnbuf_get() : nullptr;

        rw_enter(&exec_lock, RW_READER);
        const int error = load(l, state, path, args, env);
        if (error == 0)
            return 0;
        // Frees the state while exec_lock is still held, as the formats' own functions are called
        // to do it. ref_lock is kept across a retry and given up when the error is returned.
        execve_free_data(state);
        rw_exit(&exec_lock);

        // A module that came meanwhile may know the format.
        if (error != ENOEXEC || generation == module_gen) {
            rw_exit(&p->ref_lock);
            return error;
        }
    }
}
