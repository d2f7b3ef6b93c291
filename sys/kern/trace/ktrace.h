// Tracing by records. Each ktr_ function records an event of the current LWP if its process traces that kind
// of event, and may sleep. Event sites test ktrace_on first, so that an untraced system pays one load.
#pragma once

#include "abi/ktrace.h"
#include "kern/fd/uio.h"
#include "lib/base.h"
#include "lib/user_ptr.h"

struct ksiginfo;
struct mutex;
struct proc;
struct syncobj;

extern int ktrace_on;
extern mutex ktrace_lock; // after the process lock

void ktrinit();

// Whether the current process traces any of these facilities.
bool ktr_point(uint32_t facilities);

void ktr_syscall(int code, const register_t* args, unsigned count);
void ktr_sysret(int code, int error, const register_t* results);
void ktr_namei(const char* path, size_t length);
void ktr_namei2(const char* root, size_t root_length, const char* path, size_t length);
void ktr_genio(int fd, uio_rw direction, user_ptr<const void> data, size_t length, int error);
void ktr_geniov(int fd, uio_rw direction, const iovec* vector, size_t length, int error);
void ktr_mibio(int fd, uio_rw direction, user_ptr<const void> data, size_t length, int error);
void ktr_psig(int signo, vaddr_t handler, const sigset_t* mask, const ksiginfo* ksi);
void ktr_csw(bool out, bool user, const syncobj* sobj);
void ktr_emul();
void ktr_execarg(const void* text, size_t length);
void ktr_execenv(const void* text, size_t length);
void ktr_execfd(int fd, uint32_t type);
void ktr_mib(const int* name, unsigned count);
void ktr_kuser(const char* id, const void* data, size_t length);
int ktruser(const char* id, user_ptr<const void> data, size_t length);

// With ktrace_lock: count a process's reference to its trace target, or drop it and stop the trace.
void ktradref(proc* p);
void ktrderef(proc* p);
