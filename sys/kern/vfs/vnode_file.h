// Vnodes as open files, and file I/O for the kernel's own use.
#pragma once

#include "kern/fd/uio.h"
#include "kern/vfs/vnode.h"

struct file;
struct fileops;
struct pathbuf;

extern const fileops vnops;

// Called at the end of a directory; may put another directory in *vpp to go on with.
extern int (*vn_union_readdir_hook)(vnode** vpp, file* fp, lwp* l);

// `fmode` holds file flags (FREAD, O_CREAT...). The vnode comes back locked. If the caller gives `move` and
// `fd`, a device may name a descriptor to use instead, and *vpp is null.
[[nodiscard]] int vn_open(vnode* start, pathbuf* pb, uint32_t lookup_flags, int fmode, mode_t cmode,
                          vnode** vpp, bool* move, int* fd);
[[nodiscard]] int vn_openchk(vnode* vp, kauth_cred* cred, int fmode);
[[nodiscard]] int vn_writechk(vnode* vp);
int vn_close(vnode* vp, int fmode, kauth_cred* cred); // takes an unlocked vnode and releases it

// Without `resid` a short transfer is an error.
[[nodiscard]] int vn_rdwr(uio_rw rw, vnode* vp, void* base, int length, off_t offset, uio_seg seg, int ioflag,
                          kauth_cred* cred, size_t* resid, lwp* l);
[[nodiscard]] int vn_readdir(file* fp, char* buffer, uio_seg seg, size_t count, int* done, lwp* l,
                             off_t** cookies, int* ncookies);
[[nodiscard]] int vn_stat(vnode* vp, struct stat* sb);

[[nodiscard]] int vn_extattr_get(vnode* vp, int ioflag, int attrnamespace, const char* name, size_t* length,
                                 void* buffer, lwp* l);
[[nodiscard]] int vn_extattr_set(vnode* vp, int ioflag, int attrnamespace, const char* name, size_t length,
                                 const void* buffer, lwp* l);
[[nodiscard]] int vn_extattr_rm(vnode* vp, int ioflag, int attrnamespace, const char* name, lwp* l);

void vn_markexec(vnode* vp);
[[nodiscard]] int vn_marktext(vnode* vp);

// Opens a block device for reading and writing; the vnode comes back unlocked.
[[nodiscard]] int vn_bdev_open(dev_t dev, vnode** vpp, lwp* l);
[[nodiscard]] int vn_bdev_openpath(pathbuf* pb, vnode** vpp, lwp* l);
