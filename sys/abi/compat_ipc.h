// The System V records of releases 1.4 and 5.0. Where they held kernel addresses, they now hold zeros.
#pragma once

#include "abi/ipc.h"

// Ids have 16 bits here, so a user or group id above 65535 cannot be represented.
struct ipc_perm14 {
    uint16_t cuid, cgid, uid, gid, mode, sequence;
    key_t key;
};
static_assert(sizeof(ipc_perm14) == 16);

struct msqid_ds14 {
    ipc_perm14 perm;
    uint32_t unused[3];
    uint32_t msg_qnum, msg_qbytes;
    pid_t msg_lspid, msg_lrpid;
    // Each 32-bit time is followed by a word of padding, so the times lie 8 bytes apart; in
    // msqid_ds50 they are adjacent. The two records cannot be copied as a block.
    int32_t msg_stime, pad1, msg_rtime, pad2, msg_ctime, pad3;
    uint32_t spare[4];
};

struct msqid_ds50 {
    ipc_perm perm;
    uint32_t msg_qnum, msg_qbytes;
    pid_t msg_lspid, msg_lrpid;
    int32_t msg_stime, msg_rtime, msg_ctime;
    uint32_t unused[2];
    uint32_t msg_cbytes; // now queued
};
static_assert(sizeof(msqid_ds50) == 68);
static_assert(sizeof(msqid_ds14) == 84 && sizeof(msqid_ds50) == 68);

struct semid_ds14 {
    ipc_perm14 perm;
    uint32_t unused;
    // Two bytes of padding follow, which put sem_otime at offset 24.
    uint16_t sem_nsems;
    int32_t sem_otime, pad1, sem_ctime, pad2;
    uint32_t spare[4];
};

struct semid_ds50 {
    ipc_perm perm;
    uint16_t sem_nsems;
    int32_t sem_otime, sem_ctime;
    uint32_t unused;
};
static_assert(sizeof(semid_ds50) == 44);
static_assert(sizeof(semid_ds14) == 56 && sizeof(semid_ds50) == 44);

// The size is signed and the attach count has 16 bits, so values above 2147483647 and 32767 do not
// fit. In shmid_ds50 both are unsigned 32-bit fields.
struct shmid_ds14 {
    ipc_perm14 perm;
    int32_t shm_segsz;
    pid_t shm_lpid, shm_cpid;
    int16_t shm_nattch;
    int32_t shm_atime, shm_dtime, shm_ctime;
    uint32_t unused;
};

struct shmid_ds50 {
    ipc_perm perm;
    uint32_t shm_segsz;
    pid_t shm_lpid, shm_cpid;
    uint32_t shm_nattch;
    int32_t shm_atime, shm_dtime, shm_ctime;
    uint32_t unused;
};
static_assert(sizeof(shmid_ds50) == 60);
static_assert(sizeof(shmid_ds14) == 48 && sizeof(shmid_ds50) == 60);

// Below kern.ipc.sysvipc_info.
enum : int { KERN_SYSVIPC_OMSG_INFO = 1, KERN_SYSVIPC_OSEM_INFO, KERN_SYSVIPC_OSHM_INFO };

struct msqid_export50 {
    ipc_perm_export perm;
    uint64_t messages, limit, bytes;
    pid_t last_sender, last_receiver;
    int32_t send_time, receive_time, change_time;
};

struct semid_export50 {
    ipc_perm_export perm;
    uint16_t semaphores;
    // The alignment is part of the layout. The permissions take 32 bytes and the count 2, so this
    // field would otherwise fall at offset 36; it belongs at 40, with change_time at 44, which
    // gives the 48 bytes asserted below.
    alignas(8) int32_t operation_time;
    int32_t change_time;
};
static_assert(sizeof(semid_export50) == 48);

struct shmid_export50 {
    ipc_perm_export perm;
    uint64_t size;
    pid_t last_pid, creator_pid;
    int32_t attach_time, detach_time, change_time;
    uint32_t attachments;
};
static_assert(sizeof(shmid_export50) == 64);
// The message record's fields end at 32 + 24 + 8 + 12 = 76, and four bytes of tail padding make
// 80. In an array of these records that padding keeps the 64-bit counts aligned.
static_assert(sizeof(msqid_export50) == 80 && sizeof(semid_export50) == 48 && sizeof(shmid_export50) == 64);
