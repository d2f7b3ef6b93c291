// Core dumps: whether and where one may be written, and the older format.

#include "kern/exec/coredump.h"

#include "abi/mount.h"
#include "abi/unistd.h"
#include "arch/mips/process.h"
#include "kern/alloc/kmem.h"
#include "kern/exec/exec.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/proc/resource.h"
#include "kern/security/kauth.h"
#include "kern/sysctl/identity.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/namei.h"
#include "kern/vfs/vnode_file.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/string.h"
#include "uvm/uvm.h"

// The name.

// With proc_lock. Returns the length that the expansion needs, or -1 if the letter stands for nothing.
static int expand_letter(const proc* p, char letter, char* to, size_t room)
{
    switch (letter) {
    case 'n':
        return snprintf(to, room, "%s", p->comm);
    case 'p':
        return snprintf(to, room, "%d", p->pid);
    case 't':
        return snprintf(to, room, "%lld", p->stats->start.tv_sec);
    case 'u':
        return snprintf(to, room, "%.*s", int(MAXLOGNAME), p->pgrp->session->login);
    default:
        return -1;
    }
}

static int expand_pattern(const proc* p, const char* pattern, char* name)
{
    size_t length = 0;
    while (*pattern != '\0') {
        const int expanded =
            *pattern == '%' ? expand_letter(p, pattern[1], name + length, MAXPATHLEN - length) : -1;
        if (expanded >= 0) {
            length += expanded;
            pattern += 2;
        } else {
            name[length++] = *pattern++;
        }
        if (length >= MAXPATHLEN)
            return ENAMETOOLONG;
    }
    name[length] = '\0';
    return 0;
}

static int choose_name(proc* p, const char* pattern, char* name)
{
    mutex_guard tree(proc_lock);
    mutex_guard held(p->lock);
    if (USPACE + ptoa<rlim_t>(p->vmspace->dsize + p->vmspace->ssize) >= proc_limit(p, RLIMIT_CORE))
        return EFBIG;
    // Its memory may hold what its user must not read.
    if (p->flags & PF_SUGID) {
        if (!security_setidcore_dump)
            return EPERM;
        pattern = security_setidcore_path;
    }
    mutex_guard limit_held(p->limit->lock);
    return expand_pattern(p, pattern ? pattern : p->limit->corename, name);
}

static int check_file_system(const char* name)
{
    const char* slash = strrchr(name, '/');
    const size_t length = slash ? slash + 1 - name : 0;
    if (length + sizeof(".") > MAXPATHLEN)
        return EPERM;
    path_buffer directory;
    memcpy(directory, name, length);
    strcpy(directory + length, ".");

    vnode_ref vp;
    TRY(namei_simple_kernel(directory, NSM_FOLLOW_NOEMULROOT, vp.out()));
    return vp->mount->flag & MNT_NOCOREDUMP ? EPERM : 0;
}

// The file.

// Somebody else may have put a link, or a file of their own, where the core is to go.
static int prepare_file(const proc* p, vnode* vp, kauth_cred* cred)
{
    const bool is_setid = p->flags & PF_SUGID;
    vattr attributes;
    TRY(VOP_GETATTR(vp, &attributes, cred));
    if (attributes.nlink != 1 || (attributes.uid != kauth_cred_geteuid(cred) && !is_setid))
        return EACCES;

    vattr_null(&attributes);
    attributes.size = 0;
    if (is_setid) {
        attributes.uid = security_setidcore_owner;
        attributes.gid = security_setidcore_group;
        attributes.mode = security_setidcore_mode;
    }
    return VOP_SETATTR(vp, &attributes, is_setid ? proc0.cred : cred);
}

// The file is made by the current LWP, which may be a debugger's.
static int coredump(lwp* l, const char* pattern)
{
    proc* p = l->process;
    kauth_cred* cred = curlwp->cred;
    if (!p->execsw || !p->execsw->coredump)
        return ENOSYS;
    path_buffer name;
    TRY(choose_name(p, pattern, name));
    TRY(check_file_system(name));

    pathbuf_ref path(pathbuf_create(name));
    if (!path)
        return ENOMEM;
    vnode* vp;
    if (int error = vn_open(nullptr, path, 0, O_CREAT | O_NOFOLLOW | O_REGULAR | FWRITE, S_IRUSR | S_IWUSR,
                            &vp, nullptr, nullptr))
        return error == EFTYPE ? EACCES : error;

    int error = prepare_file(p, vp, cred);
    if (error == 0) {
        p->acct_flags |= ACCT_COREDUMPED;
        coredump_iostate io = {l, vp, cred, 0, proc_limit(p, RLIMIT_CORE)};
        error = p->execsw->coredump(l, &io);
    }
    VOP_UNLOCK(vp);
    const int close_error = vn_close(vp, FWRITE, cred);
    return error != 0 ? error : close_error;
}

// The estimate that chose to dump counts only data and stack; the rest of the memory may be far larger. The
// dump ends where the file would pass the limit on core files.
int coredump_write(coredump_iostate* io, uio_seg space, const void* data, size_t length)
{
    const rlim_t room = io->limit > io->offset ? io->limit - io->offset : 0;
    const bool cut = length > room;
    if (cut)
        length = room;
    const bool from_user = space == UIO_USERSPACE;
    if (int error = vn_rdwr(UIO_WRITE, io->vp, const_cast<void*>(data), length, io->offset, space,
                            VIO_NODELOCKED | VIO_UNIT, io->cred, nullptr, from_user ? io->l : nullptr)) {
        const proc* p = io->l->process;
        printf("pid %d (%s): %s write of %zu@%p at %lld failed: %d\n", p->pid, p->comm,
               from_user ? "user" : "system", length, data, io->offset, error);
        return error;
    }
    io->offset += length;
    return cut ? EFBIG : 0;
}

// A page that cannot be read (a page of a file mapping that the file no longer reaches) may lie between pages
// that can: the rest of the dump is worth having all the same.
int coredump_write_memory(coredump_iostate* io, vaddr_t start, vsize_t length)
{
    proc* p = io->l->process;
    kmem_buffer page(length == 0 ? 0 : PAGE_SIZE);
    for (vaddr_t at = start, end = start + length; at < end;) {
        const size_t piece = min<vsize_t>(end - at, PAGE_SIZE - (at & PAGE_MASK));
        if (copyin_proc(p, at, page.data(), piece) != 0)
            memset(page.data(), 0, piece);
        TRY(coredump_write(io, UIO_SYSSPACE, page.data(), piece));
        at += piece;
    }
    return 0;
}

vaddr_t coredump_end_of_contents(proc* p, vaddr_t start, vaddr_t end, kmem_array<uint32_t>& scratch)
{
    while (end > start) {
        const size_t size = min(end - start, scratch.size_bytes());
        end -= size;
        if (copyin_proc(p, end, scratch.data(), size) != 0)
            continue;
        for (size_t words = size / sizeof(uint32_t); words > 0; words--)
            if (scratch[words - 1] != 0)
                return end + words * sizeof(uint32_t);
    }
    return start;
}

// The older format.

struct old_core_walk {
    proc* p;
    coredump_iostate* io;
    uint32_t machine;
    kmem_array<uint32_t> scratch{COREDUMP_SCAN_WORDS};
};

static int write_zeros(coredump_iostate* io, vsize_t length)
{
    kmem_buffer zeros(length == 0 ? 0 : min<size_t>(length, PAGE_SIZE));
    for (vsize_t left = length; left > 0;) {
        const size_t piece = min<vsize_t>(left, zeros.size());
        TRY(coredump_write(io, UIO_SYSSPACE, zeros.data(), piece));
        left -= piece;
    }
    return 0;
}

static int coredump_writesegs_zorvik(uvm_coredump_state* region)
{
    auto* walk = static_cast<old_core_walk*>(region->cookie);
    const core_segment segment = {
        .magic = core_magic_word(region->flags & UVM_COREDUMP_STACK ? CORE_STACK : CORE_DATA, walk->machine,
                                 CORE_SEGMENT_MAGIC),
        .address = region->start,
        .size = region->realend == region->start ? 0 : region->end - region->start,
        .pad = 0,
    };
    TRY(coredump_write(walk->io, UIO_SYSSPACE, &segment, sizeof(segment)));
    if (segment.size == 0)
        return 0;
    // Pages never touched read as zeros. Reading them would fault each one in, and a sparse process would
    // need all of its memory at once to be dumped. Those that cannot be read, past the end of a mapped
    // file, are written as zeros too, as in the other format, rather than failing the whole dump.
    const vsize_t contents =
        coredump_end_of_contents(walk->p, region->start, region->realend, walk->scratch) - region->start;
    TRY(coredump_write_memory(walk->io, segment.address, contents));
    return write_zeros(walk->io, segment.size - contents);
}

static int real_coredump_zorvik(lwp* l, coredump_iostate* io)
{
    proc* p = l->process;
    core_header header{};
    strncpy(header.name, p->comm, MAXCOMLEN);
    header.signo = p->sigctx.info.si_signo;
    header.sigcode = p->sigctx.info.si_code;
    header.text_size = ptoa(p->vmspace->tsize);
    header.data_size = ptoa(p->vmspace->dsize);
    header.stack_size = ptoa(p->vmspace->ssize);
    TRY(cpu_coredump(l, nullptr, &header));
    header.segment_count += uvm_coredump_count_segs(p);

    TRY(coredump_write(io, UIO_SYSSPACE, &header, sizeof(header)));
    TRY(cpu_coredump(l, io, &header));
    old_core_walk walk = {p, io, core_machine_of(header.magic)};
    return uvm_coredump_walkmap(p, coredump_writesegs_zorvik, &walk);
}

MODULE(MODULE_CLASS_MISC, coredump, nullptr);

static int coredump_modcmd(module_cmd command, void*)
{
    switch (command) {
    case MODULE_CMD_INIT:
        coredump_hook.set(coredump);
        coredump_write_hook.set(coredump_write);
        coredump_zorvik_hook.set(real_coredump_zorvik);
        coredump_elf32_hook.set(real_coredump_elf32);
        return 0;
    case MODULE_CMD_FINI:
        coredump_hook.unset();
        coredump_write_hook.unset();
        coredump_zorvik_hook.unset();
        coredump_elf32_hook.unset();
        return 0;
    default:
        return ENOTTY;
    }
}
