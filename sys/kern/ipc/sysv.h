// System V IPC, as the rest of the kernel and the calls of earlier releases use it.
#pragma once

#include "abi/ipc.h"
#include "kern/exec/sysent.h"
#include "kern/sysctl/sysctl.h"
#include "lib/string.h"

extern struct msginfo msginfo;
extern struct seminfo seminfo;
extern struct shminfo shminfo;

// The control calls, on records in the kernel. IPC_SET reads `*status` and IPC_STAT fills it. After an
// IPC_STAT msgctl1() also gives the bytes queued, if asked.
[[nodiscard]] int msgctl1(lwp* l, int id, int command, msqid_ds* status, uint32_t* bytes_queued = nullptr);
[[nodiscard]] int semctl1(lwp* l, int id, int number, int command, semun argument, semid_ds* status,
                          syscall_result& result);
[[nodiscard]] int shmctl1(lwp* l, int id, int command, shmid_ds* status);

constexpr bool semctl_takes_argument(int command)
{
    return command == IPC_SET || command == IPC_STAT || command == GETALL || command == SETVAL ||
           command == SETALL;
}

// Describe one slot, used or free, in a zeroed record. False past the last.
bool ipc_export_slot(unsigned index, msqid_export* record);
bool ipc_export_slot(unsigned index, semid_export* record);
bool ipc_export_slot(unsigned index, shmid_export* record);

// Answers with the limits and a record for each slot; `convert` makes that from the current one.
template <typename Current, typename Record = Current>
int ipc_export(const sysctl_request& rq, const auto& limits,
               void (*convert)(const Current&, Record*) = nullptr)
{
    sysctl_output output(rq);
    TRY(output.put(&limits, sizeof(limits)));
    const bool wants_limits_only = rq.oldp && *rq.oldlenp == sizeof(limits);

    for (unsigned index = 0; !wants_limits_only && (!rq.oldp || output.written() != 0); ++index) {
        Current current;
        zero(current);
        if (!ipc_export_slot(index, &current))
            break;

        Record converted;
        zero(converted);
        if (convert)
            convert(current, &converted);
        TRY(output.put(convert ? &converted : static_cast<const void*>(&current), sizeof(Record)));
    }
    *rq.oldlenp = rq.oldp ? output.written() : output.needed();
    return rq.oldp && output.written() != output.needed() ? ENOMEM : 0;
}
