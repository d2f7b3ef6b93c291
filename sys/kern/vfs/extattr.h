// What file systems need to serve extended attributes, or to refuse them.
#pragma once

#include "abi/extattr.h"
#include "kern/vfs/vnode.h"

[[nodiscard]] int extattr_check_cred(vnode* vp, int attrnamespace, kauth_cred* cred, accmode_t access);

// The extattrctl operation of file systems without attributes.
int vfs_stdextattrctl(mount* mp, int command, vnode* vp, int attrnamespace, const char* name);
