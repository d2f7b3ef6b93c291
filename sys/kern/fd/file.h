// Open files: what a descriptor refers to, whatever its type, and the generic operations on them.
#pragma once

#include "abi/fcntl.h"
#include "abi/ioctl.h"
#include "kern/sync/mutex.h"
#include "lib/base.h"
#include "lib/list.h"
#include "lib/user_ptr.h"

struct fdfile;
struct file;
struct iovec;
struct kauth_cred;
struct knote;
struct lwp;
struct stat;
struct syscall_result;
struct uio;
struct uvm_object;

// File flags are the open flags plus one, which turns the access mode into two bits.
inline constexpr int FREAD = 0x1;
inline constexpr int FWRITE = 0x2;
inline constexpr int FNONBLOCK = O_NONBLOCK;
inline constexpr int FAPPEND = O_APPEND;
inline constexpr int FASYNC = O_ASYNC;
inline constexpr int FFSYNC = O_SYNC;
inline constexpr int FDSYNC = O_DSYNC;
inline constexpr int FRSYNC = O_RSYNC;
inline constexpr int FALTIO = O_ALT_IO;
inline constexpr int FDIRECT = O_DIRECT;
inline constexpr int FNOSIGPIPE = O_NOSIGPIPE;
inline constexpr int FEXEC = O_EXEC;
inline constexpr int FMARK = 0x1000;       // local-socket garbage collection
inline constexpr int FDEFER = 0x2000;      // likewise
inline constexpr int FHASLOCK = 0x4000;    // holds a whole-file lock
inline constexpr int FSCAN = 0x100000;     // local-socket garbage collection
inline constexpr int FSILENT = 0x40000000; // an open by the kernel whose failure is not worth a message
inline constexpr int FKIOCTL =
    int(0x80000000); // an ioctl from the kernel: its addresses are kernel addresses

// What F_SETFL may change, and what a file keeps of the flags it was opened with.
inline constexpr int FCNTLFLAGS =
    FNONBLOCK | FAPPEND | FASYNC | FFSYNC | FDSYNC | FRSYNC | FALTIO | FDIRECT | FNOSIGPIPE;
inline constexpr int FMASK = FREAD | FWRITE | FCNTLFLAGS | FEXEC;
static_assert(FCNTLFLAGS == 0x10f00cc && FMASK == 0x50f00cf);

constexpr int file_flags_of(int open_flags) { return open_flags + 1; }
constexpr int open_flags_of(int file_flags) { return file_flags - 1; }

// Flags of the read, write and seek operations.
inline constexpr int FOF_UPDATE_OFFSET = 0x001;
inline constexpr int FOF_IOV_SYSSPACE = 0x100; // the vector is in kernel memory

enum file_type : uint32_t {
    DTYPE_NONE = 0,
    DTYPE_VNODE = 1,
    DTYPE_SOCKET = 2,
    DTYPE_PIPE = 3,
    DTYPE_KQUEUE = 4,
    DTYPE_MISC = 5,
    DTYPE_MQUEUE = 7,
    DTYPE_SEM = 8,
    DTYPE_EVENTFD = 9,
    DTYPE_TIMERFD = 10,
};

// What a slot does when a table leaves it out.
int fbadop_read(file* fp, off_t* offset, uio* transfer, kauth_cred* cred, int flags);
int fbadop_write(file* fp, off_t* offset, uio* transfer, kauth_cred* cred, int flags);
int fbadop_ioctl(file* fp, ioctl_word request, void* data);
int fbadop_stat(file* fp, struct stat* st);
int fbadop_close(file* fp);
int fnullop_fcntl(file* fp, unsigned command, void* data);
int fnullop_poll(file* fp, int events);
int fnullop_kqfilter(file* fp, struct knote* kn);
void fnullop_restart(file* fp);
int read_call_by_descriptor(fdfile* ff, user_ptr<const void> buffer, size_t count, syscall_result& result);
int write_call_by_descriptor(fdfile* ff, user_ptr<const void> buffer, size_t count, syscall_result& result);

struct fileops {
    const char* name;
    int (*read)(file* fp, off_t* offset, uio* transfer, kauth_cred* cred, int flags) = fbadop_read;
    int (*write)(file* fp, off_t* offset, uio* transfer, kauth_cred* cred, int flags) = fbadop_write;
    int (*ioctl)(file* fp, ioctl_word request, void* data) = fbadop_ioctl;
    int (*fcntl)(file* fp, unsigned command, void* data) = fnullop_fcntl;
    int (*poll)(file* fp, int events) = fnullop_poll;
    int (*stat)(file* fp, struct stat* st) = fbadop_stat;
    int (*close)(file* fp) = fbadop_close; // once, at the last reference
    int (*kqfilter)(file* fp, struct knote* kn) = fnullop_kqfilter;
    void (*restart)(file* fp) = fnullop_restart; // a descriptor is being closed: wake its sleepers
    int (*mmap)(file* fp, off_t* offset, size_t size, int prot, int* flags, int* advice, uvm_object** object,
                int* max_prot) = nullptr;
    int (*seek)(file* fp, off_t offset, int whence, off_t* new_offset, int flags) = nullptr;
    // Transfers at the transfer's offset, a place of the caller's, which they refuse as seek(SEEK_SET) would,
    // under the lock that the transfer takes anyway, before moving anything; the file's offset stays. Null
    // where a type has none.
    int (*read_at)(file* fp, uio* transfer, kauth_cred* cred) = nullptr;
    int (*write_at)(file* fp, uio* transfer, kauth_cred* cred) = nullptr;
    // The whole of read() and write() past the descriptor's lookup and its tests: the same transfers as
    // `read` and `write` make at the file's own offset, of one buffer in the calling process's space (written
    // into, by a read), of at most INT32_MAX bytes, on a file open for them. `ff` is the descriptor's slot,
    // counted in by fd_getslot(); the call ends with end_buffer_call() (buffer_call.h), which sets the
    // result and lets the slot go. A type that needs no transfer descriptor for them may make them itself;
    // the others take the way by descriptor.
    int (*read_call)(fdfile* ff, user_ptr<const void> buffer, size_t count,
                     syscall_result& result) = read_call_by_descriptor;
    int (*write_call)(fdfile* ff, user_ptr<const void> buffer, size_t count,
                      syscall_result& result) = write_call_by_descriptor;
};

struct file {
    off_t offset;
    kauth_cred* cred; // the opener's
    const fileops* ops;
    void* data;
    list_link<file> link; // on filehead
    mutex lock;           // guards count and advice
    unsigned flags;
    unsigned marker; // of the sysctl walk that last reported it
    file_type type;
    unsigned advice;
    unsigned count;         // one for each descriptor, and temporary holds
    unsigned message_count; // references in local-socket messages
    unsigned deferred_closes;
    file* deferred_next;

    template <typename T>
    T* data_as() const
    {
        return static_cast<T*>(data);
    }
};

// Every file record, including the free ones in the cache, whose count is 0.
extern list<file, &file::link> filehead;
extern mutex filelist_lock;
extern int nfiles;
extern int maxfiles;

// The last records of the table are kept for processes that may pass their resource limits, so that the
// superuser can still work on a machine whose files a user holds. This is what the others may have.
int maxfiles_unprivileged();

// Adds a reference, for closef() to drop. In line: every open takes one.
inline void file_hold(file* fp)
{
    mutex_guard held(fp->lock);
    fp->count++;
}
int closef(file* fp);

// A record from the cache, with the caller's credential and no references; null at the system's limit.
file* file_alloc();
void file_free(file* fp);
void file_sys_init();

// A placeholder for walking filehead.
file* fgetdummy();
void fputdummy(file* fp);

// The owner that gets SIGIO and SIGURG: a process, a negated process group, or 0. It keeps the
// credentials of whoever named it, which must allow signalling the process when it is named and each
// process at each delivery, as they would for kill(). The object's own lock guards it.
struct file_owner {
    pid_t id;
    kauth_cred* cred; // held while id is not 0
};

[[nodiscard]] int fsetown(file_owner* owner, ioctl_word request, const void* data); // EPERM
int fgetown(const file_owner& owner, ioctl_word request, void* data);
void fownsignal(const file_owner& owner, int signo, int code, int band, void* file_data);
void fown_set(file_owner* owner, pid_t id, kauth_cred* cred); // takes its own hold
void fown_clear(file_owner* owner);

// These two consume the caller's fd_getfile() reference.
[[nodiscard]] int dofileread(int fd, file* fp, user_ptr<void> buffer, size_t count, off_t* offset, int flags,
                             size_t* done);
[[nodiscard]] int dofilewrite(int fd, file* fp, user_ptr<const void> buffer, size_t count, off_t* offset,
                              int flags, size_t* done);
// A null offset means the file's own. With FOF_IOV_SYSSPACE `vector` holds a kernel address.
[[nodiscard]] int do_filereadv(int fd, user_ptr<const iovec> vector, int count, off_t* offset, int flags,
                               size_t* done);
[[nodiscard]] int do_filewritev(int fd, user_ptr<const iovec> vector, int count, off_t* offset, int flags,
                                size_t* done);

[[nodiscard]] int do_sys_fstat(int fd, struct stat* st);
[[nodiscard]] int do_fcntl_lock(int fd, int command, struct flock* request);
[[nodiscard]] int do_posix_fadvise(int fd, off_t offset, off_t length, int advice);
[[nodiscard]] int dodup(lwp* l, int from, int to, int flags);

// Each image links one implementation of pipes.
void pipe_init();
[[nodiscard]] int pipe1(lwp* l, int fds[2], int flags);
