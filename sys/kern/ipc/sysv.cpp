/*
 * Joins message queues, semaphores and shared memory into one module and supplies the permission
 * check they have in common. ipcperm() puts its question to kauth, where this module's listener
 * answers from the object's owners, groups and mode bits. A sysctl request exports the limits and
 * slots of one facility. The tables are set up before the calls that use them are established, and
 * the calls are withdrawn before the listener goes.
 */
#include "kern/exec/syscall.h"
#include "kern/ipc/posix.h"
#include "kern/ipc/sysv_table.h"
#include "kern/module/compat_hooks.h"
#include "kern/module/module.h"
#include "kern/sysctl/identity.h"
#include "lib/bits.h"
#include "syscalls/sysvipc.h"

static kauth_listener* sysvipc_listener;

int ipcperm(kauth_cred* cred, const ipc_perm* perm, mode_t access)
{
    const int error =
        kauth_authorize_system(cred, KAUTH_SYSTEM_SYSVIPC, KAUTH_SYSTEM_SYSVIPC_PERM_BYPASS, perm, access);
    // A refused read or write becomes EACCES, while a refused IPC_M keeps the error that kauth
    // gave.
    return error && access != IPC_M ? EACCES : error;
}

static kauth_result sysvipc_listener_cb(const kauth_request& rq)
{
    if (rq.action != KAUTH_SYSTEM_SYSVIPC || rq.arg0 != KAUTH_SYSTEM_SYSVIPC_PERM_BYPASS)
        return KAUTH_RESULT_DEFER;

    const ipc_perm& perm = *rq.arg1.as<const ipc_perm*>();
    const auto access = rq.arg2.as<mode_t>();
    const uid_t uid = kauth_cred_geteuid(rq.cred);
    const bool owner = uid == perm.uid || uid == perm.cuid;
    // Control goes by ownership alone, whatever the mode bits say.
    if (access == IPC_M)
        return kauth_allow_if(owner);

    const bool member =
        kauth_cred_groupmember(rq.cred, perm.gid) || kauth_cred_groupmember(rq.cred, perm.cgid);
    // Just one class applies: an owner without the owner bit is not allowed here even if the group
    // has it. With mode 0640 a group member may read, as 0400 moves down to 0040, but a write
    // needs 0020.
    const mode_t class_bits = owner ? S_IRWXU : member ? S_IRWXG : S_IRWXO;
    const mode_t required = field_put(field_get(access & (IPC_R | IPC_W), S_IRWXU), class_bits);
    return kauth_allow_if((perm.mode & required) == required);
}

void ipc_set_ownership(ipc_perm* perm, const ipc_perm& wanted)
{
    perm->uid = wanted.uid;
    perm->gid = wanted.gid;
    // Bits outside the permissions survive, among them the MSG_LOCKED that a sender may hold on a
    // queue.
    perm->mode = (perm->mode & ~ACCESSPERMS) | (wanted.mode & ACCESSPERMS);
}

void ipc_export_perm(const ipc_perm& perm, ipc_perm_export* record)
{
    record->key = perm.key;
    record->uid = perm.uid;
    record->gid = perm.gid;
    record->cuid = perm.cuid;
    record->cgid = perm.cgid;
    record->mode = perm.mode;
    record->sequence = perm.sequence;
}

static int sysctl_kern_sysvipc(const sysctl_request& rq)
{
    if (const int error = sysvipc_sysctl_50_hook.call_or(EPASSON, rq); error != EPASSON)
        return error;

    switch (rq.namelen == 1 ? rq.name[0] : 0) {
    case KERN_SYSVIPC_MSG_INFO:
        return ipc_export<msqid_export>(rq, msginfo);
    case KERN_SYSVIPC_SEM_INFO:
        return ipc_export<semid_export>(rq, seminfo);
    case KERN_SYSVIPC_SHM_INFO:
        return ipc_export<shmid_export>(rq, shminfo);
    default:
        return EINVAL;
    }
}

sysctl_dir ipc_sysctl_node(sysctllog** log)
{
    return sysctl_dir(log, {CTL_KERN}).node("ipc", "SysV IPC options", {.number = KERN_IPC});
}

SYSCTL_SETUP(sysctl_ipc_setup)
{
    ipc_sysctl_node(log).computed("sysvipc_info", "System V style IPC information", sysctl_kern_sysvipc,
                                  {.number = KERN_SYSVIPC_INFO});
}

static int sysv_ipc_init()
{
    TRY(shminit());
    TRY(seminit());
    TRY(msginit());
    TRY(syscall_establish(nullptr, sysvipc_syscalls));
    sysvipc_listener = kauth_listen_scope(KAUTH_SCOPE_SYSTEM, sysvipc_listener_cb);
    kern_has_sysvmsg = kern_has_sysvsem = kern_has_sysvshm = true;
    return 0;
}

static int sysv_ipc_fini()
{
    TRY(withdraw_calls(sysvipc_syscalls, [] { return shm_in_use() || sem_in_use() || msg_in_use(); }));
    kauth_unlisten_scope(std::exchange(sysvipc_listener, nullptr));
    kern_has_sysvmsg = kern_has_sysvsem = kern_has_sysvshm = false;
    return 0;
}

MODULE_WITH_LIFE_CYCLE(MODULE_CLASS_EXEC, sysv_ipc, nullptr);
