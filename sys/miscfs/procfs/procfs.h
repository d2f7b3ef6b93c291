// The process file system: every process as a directory of files made up from its records.
#pragma once

#include "kern/proc/lwp.h"
#include "kern/proc/proc.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/vnode.h"

struct file;
struct uio;
struct event_hook;

enum pfstype : uint32_t {
    PROCFS_AUXV,
    PROCFS_PROCROOT, // "root"
    PROCFS_CMDLINE,
    PROCFS_CPUINFO,
    PROCFS_SYSSTAT, // "stat" of the root
    PROCFS_CURPROC,
    PROCFS_CWD,
    PROCFS_DEVICES,
    PROCFS_EMUL,
    PROCFS_ENVIRON,
    PROCFS_EXE,
    PROCFS_FD,
    PROCFS_FILE,
    PROCFS_FPREGS,
    PROCFS_LOADAVG,
    PROCFS_LIMIT,
    PROCFS_MAP,
    PROCFS_MAPS,
    PROCFS_MEM,
    PROCFS_MEMINFO,
    PROCFS_MOUNTS,
    PROCFS_NOTE,
    PROCFS_NOTEPG,
    PROCFS_PROC, // a process's directory
    PROCFS_REGS,
    PROCFS_ROOT, // the file system's root
    PROCFS_SELF,
    PROCFS_STAT,
    PROCFS_STATM,
    PROCFS_STATUS,
    PROCFS_TASK,
    PROCFS_UPTIME,
    PROCFS_VERSION,
    PROCFS_LAST,
};

// The vnode cache's key: no padding, as keys are compared as bytes.
struct procfs_key {
    pfstype type;
    int32_t pid; // 0 for the root, "curproc" and "self"
    int32_t fd;  // a descriptor, 0 for a thread directory's entry, or -1
};
static_assert(sizeof(procfs_key) == 12);

struct procfs_node {
    struct vnode* vp;
    procfs_key key;
    mode_t mode;
    unsigned long flags; // the write and exclusive bits of the opens of "mem" that are writing
    unsigned writers;    // those opens, until they are closed
    uint64_t fileno;
};

inline procfs_node* vnode_to_procfs(const vnode* vp) { return static_cast<procfs_node*>(vp->data); }

inline constexpr int32_t PROCFS_LINUX_COMPAT = 0x1;

struct procfs_mount_data {
    event_hook* exechook;
    int32_t flags;
};

inline bool procfs_use_linux_compat(const mount* mp)
{
    return (static_cast<const procfs_mount_data*>(mp->data)->flags & PROCFS_LINUX_COMPAT) != 0;
}

// With proc_lock.
proc* procfs_proc_find(mount* mp, pid_t pid);
// Finds the process and takes its reference lock as a reader; `missing` when it does not exist.
[[nodiscard]] int procfs_proc_lock(mount* mp, pid_t pid, proc** result, int missing);
void procfs_proc_unlock(proc* p);

// Whether the caller runs under an emulation whose name begins with "linux".
bool procfs_caller_is_linux(const lwp* l);

// Writes the path of the process's root (PROCFS_PROCROOT) or working directory (PROCFS_CWD), seen from the
// caller's root, backwards from *cursor in `buffer`.
void procfs_dir(pfstype which, lwp* caller, proc* p, char** cursor, char* buffer, size_t length);

uint64_t procfs_fileno(pid_t pid, pfstype type, int fd);

// A short text that a program writes, at offset 0 and at most *length bytes; one trailing newline goes.
[[nodiscard]] int vfs_getuserstr(uio* io, char* buffer, int* length);

struct vfs_namemap {
    const char* name;
    int value;
};
// The entry whose name is the given one, terminator included; the table ends with a null name.
const vfs_namemap* vfs_findname(const vfs_namemap* table, const char* name, size_t length);

// The generators of the files' contents. Each gets the caller, its target and the transfer.
int procfs_doauxv(lwp* caller, proc* p, procfs_node* node, uio* io);
int procfs_doprocargs(lwp* caller, proc* p, procfs_node* node, uio* io, int which);
int procfs_doemul(lwp* caller, proc* p, procfs_node* node, uio* io);
// Takes over the caller's reference to the file, which it may read or write for as long as the file makes
// it wait: the process it came from is not held.
int procfs_dofd(lwp* caller, file* fp, uio* io);
int procfs_doregs(lwp* caller, lwp* target, procfs_node* node, uio* io);
int procfs_dofpregs(lwp* caller, lwp* target, procfs_node* node, uio* io);
int procfs_domem(lwp* caller, lwp* target, procfs_node* node, uio* io);
int procfs_dolimit(lwp* caller, proc* p, procfs_node* node, uio* io);
int procfs_domap(lwp* caller, proc* p, procfs_node* node, uio* io, bool linux_format);
int procfs_donote(lwp* caller, proc* p, procfs_node* node, uio* io);
int procfs_dostatus(lwp* caller, lwp* target, procfs_node* node, uio* io);
int procfs_do_pid_stat(lwp* caller, lwp* target, procfs_node* node, uio* io);
int procfs_do_pid_statm(lwp* caller, lwp* target, procfs_node* node, uio* io);
int procfs_docpuinfo(lwp* caller, proc* p, procfs_node* node, uio* io);
int procfs_docpustat(lwp* caller, proc* p, procfs_node* node, uio* io);
int procfs_dodevices(lwp* caller, proc* p, procfs_node* node, uio* io);
int procfs_doloadavg(lwp* caller, proc* p, procfs_node* node, uio* io);
int procfs_domeminfo(lwp* caller, proc* p, procfs_node* node, uio* io);
int procfs_domounts(lwp* caller, proc* p, procfs_node* node, uio* io);
int procfs_douptime(lwp* caller, proc* p, procfs_node* node, uio* io);
int procfs_doversion(lwp* caller, proc* p, procfs_node* node, uio* io);
