// I/O statistics of disks, tapes and remote mounts, read through hw.iostats.
//
// The owner reports a request when it is queued (wait), started (busy) and done (unbusy), under a lock of
// its own. The other calls may sleep.
#pragma once

#include "lib/base.h"

struct iostat;

enum iostat_type : int { IOSTAT_DISK, IOSTAT_TAPE, IOSTAT_NFS };

void iostat_init();
iostat* iostat_alloc(iostat_type type, void* owner, const char* name);
void iostat_free(iostat* stats);
iostat* iostat_find(const char* name);
void iostat_rename(iostat* stats, const char* name);
void* iostat_owner(const iostat* stats, iostat_type type); // null when the record is of another type

void iostat_wait(iostat* stats);
void iostat_busy(iostat* stats);
void iostat_unbusy(iostat* stats, long bytes, bool read);
bool iostat_isbusy(const iostat* stats);
void iostat_seek(iostat* stats);
