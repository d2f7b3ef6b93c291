// System V message queues, semaphore sets and shared memory.
#pragma once

#include "abi/types.h"

inline constexpr key_t IPC_PRIVATE = 0;

inline constexpr int IPC_CREAT = 0x0200;
inline constexpr int IPC_EXCL = 0x0400;
inline constexpr int IPC_NOWAIT = 0x0800;
inline constexpr int MSG_NOERROR = 0x1000; // cut a long message short
inline constexpr int SEM_UNDO = 0x1000;    // take the operation back at exit
inline constexpr int SHM_RDONLY = 0x1000;
inline constexpr int SHM_RND = 0x2000;
inline constexpr int SHM_RMLINGER = 0x4000; // can still be attached after its removal

enum : int { IPC_RMID, IPC_SET, IPC_STAT };
enum : int { GETNCNT = 3, GETPID, GETVAL, GETALL, GETZCNT, SETVAL, SETALL };
enum : int { SHM_LOCK = 3, SHM_UNLOCK };

struct ipc_perm {
    uid_t uid;
    gid_t gid;
    uid_t cuid;
    gid_t cgid;
    mode_t mode;
    uint16_t sequence;
    key_t key;
};
static_assert(sizeof(ipc_perm) == 28);

struct msqid_ds {
    ipc_perm perm;
    uint32_t msg_qnum;
    uint32_t msg_qbytes; // the limit
    pid_t msg_lspid, msg_lrpid;
    time_t msg_stime, msg_rtime, msg_ctime;
    uint32_t reserved[4];
};
static_assert(sizeof(msqid_ds) == 88);

struct semid_ds {
    ipc_perm perm;
    uint16_t sem_nsems;
    time_t sem_otime, sem_ctime;
    uint32_t reserved[2];
};
static_assert(sizeof(semid_ds) == 56);

struct shmid_ds {
    ipc_perm perm;
    size_t shm_segsz;
    pid_t shm_lpid, shm_cpid;
    uint32_t shm_nattch;
    time_t shm_atime, shm_dtime, shm_ctime;
    uint32_t reserved[2];
};
static_assert(sizeof(shmid_ds) == 80);

struct sembuf {
    uint16_t sem_num;
    int16_t sem_op;
    int16_t sem_flg;
};
static_assert(sizeof(sembuf) == 6);

union semun {
    int value;
    semid_ds* status;
    uint16_t* values;
};
static_assert(sizeof(semun) == 4);

// kern.ipc.sysvipc_info, followed by one of these, gives the facility's limits and then a record per slot.
inline constexpr int KERN_SYSVIPC_INFO = 1;
enum : int { KERN_SYSVIPC_MSG_INFO = 4, KERN_SYSVIPC_SEM_INFO, KERN_SYSVIPC_SHM_INFO };
enum : int {
    KERN_SYSVIPC_SHMMAX = 5,
    KERN_SYSVIPC_SHMMNI,
    KERN_SYSVIPC_SHMSEG,
    KERN_SYSVIPC_SHMMAXPGS,
    KERN_SYSVIPC_SHMUSEPHYS
};

struct msginfo {
    int32_t msgmax; // bytes of text in the system
    int32_t msgmni; // queues
    int32_t msgmnb; // bytes in a queue
    int32_t msgtql; // messages in the system
    int32_t msgssz; // bytes in a segment
    int32_t msgseg; // segments
};
static_assert(sizeof(msginfo) == 24);

struct seminfo {
    int32_t semmap;
    int32_t semmni; // sets
    int32_t semmns; // semaphores in the system
    int32_t semmnu; // processes with something to undo
    int32_t semmsl; // semaphores in a set
    int32_t semopm; // operations in a call
    int32_t semume; // things for one process to undo
    int32_t semusz;
    int32_t semvmx; // the highest value that can be set
    int32_t semaem;
};
static_assert(sizeof(seminfo) == 40);

struct shminfo {
    uint64_t shmmax; // bytes in a segment
    uint32_t shmmin;
    uint32_t shmmni; // segments
    uint32_t shmseg; // attachments in an address space
    uint32_t shmall; // pages in all segments
};
static_assert(sizeof(shminfo) == 24);

struct ipc_perm_export {
    int64_t key;
    uid_t uid;
    gid_t gid;
    uid_t cuid;
    gid_t cgid;
    mode_t mode; // with the facility's state flags
    uint16_t sequence;
};
static_assert(sizeof(ipc_perm_export) == 32);

struct msqid_export {
    ipc_perm_export perm;
    uint64_t messages, limit, bytes;
    pid_t last_sender, last_receiver;
    time_t send_time, receive_time, change_time;
    uint64_t reserved;
};

struct semid_export {
    ipc_perm_export perm;
    uint16_t semaphores;
    time_t operation_time, change_time;
};
static_assert(sizeof(semid_export) == 56);

struct shmid_export {
    ipc_perm_export perm;
    uint64_t size;
    pid_t last_pid, creator_pid;
    time_t attach_time, detach_time, change_time;
    uint32_t attachments;
};
static_assert(sizeof(shmid_export) == 80);
static_assert(sizeof(msqid_export) == 96 && sizeof(semid_export) == 56 && sizeof(shmid_export) == 80);
