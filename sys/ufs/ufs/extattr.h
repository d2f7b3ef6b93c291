// Extended attributes on UFS1, whose inodes have no room for them: each attribute name has a backing file,
// below /.attribute, with a slot for every inode number.
//
// Lock order: the file's vnode, the mount's attribute lock, the backing file's vnode.
#pragma once

#include "kern/vfs/vnode_ops.h"

struct ufs_extattr_entry;

hlist_link<ufs_extattr_entry>& ufs_extattr_entry_link(ufs_extattr_entry*);

struct ufs_extattr_state {
    mutex lock;    // guards all below; its owner may take it again
    int lockcount; // how often it has
    hlist<ufs_extattr_entry, ufs_extattr_entry_link> list;
    kauth_cred* cred; // for all I/O on the backing files
    bool initialised, started;
};

extern int ufs_extattr_autocreate; // the value size of a backing file made on demand

inline void ufs_extattr_init() {}
inline void ufs_extattr_done() {}
void ufs_extattr_uepm_init(ufs_extattr_state*);
void ufs_extattr_uepm_destroy(ufs_extattr_state*);

// A vnode passed here is locked, and comes back unlocked.
[[nodiscard]] int ufs_extattrctl(mount* mp, int command, vnode* vp, int attrnamespace, const char* name);
[[nodiscard]] int ufs_extattr_start(mount* mp, lwp* l);
[[nodiscard]] int ufs_extattr_autostart(mount* mp, lwp* l);
int ufs_extattr_stop(mount* mp, lwp* l);

// Removes the attributes of a file that is being destroyed.
void ufs_extattr_vnode_inactive(vnode* vp, lwp* l);

int ufs_getextattr(vop_getextattr_args* ap);
int ufs_setextattr(vop_setextattr_args* ap);
int ufs_listextattr(vop_listextattr_args* ap);
int ufs_deleteextattr(vop_deleteextattr_args* ap);

// Adds a name to the answer of a listing, in the form asked for.
[[nodiscard]] int ufs_list_attribute(vop_listextattr_args* ap, const char* name, uint8_t length);
