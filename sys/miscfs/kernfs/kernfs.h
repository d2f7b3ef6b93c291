// The kernel information file system, as other parts of the kernel see it: they may add files and
// directories of their own, served by operations that they register for a node type of their own.
#pragma once

#include "kern/vfs/vnode.h"

// Node types. Those from KFSdynamic on are handed out by kernfs_alloctype().
enum kfstype : uint32_t {
    KFSkern = 0, // the root directory
    KFSroot = 1, // the root's ".."
    KFSnull = 2, // used by no entry
    KFStime = 3,
    KFSboottime = 4,
    KFSint = 5,    // an int at the entry's data
    KFSstring = 6, // the text at the entry's data
    KFShostname = 7,
    KFSavenrun = 8, // the load averages
    KFSdevice = 9,  // the device number at the entry's data
    KFSmsgbuf = 10,
    KFSsubdir = 11,
    KFSdynamic = 12,
};

// What a provider may serve for its type.
enum kfsfileop : uint32_t {
    KERNFS_XREAD = 0,  // the file's text, into a buffer
    KERNFS_XWRITE = 1, // a written text
    KERNFS_FILEOP_CLOSE = 2,
    KERNFS_FILEOP_GETATTR = 3,
    KERNFS_FILEOP_IOCTL = 4,
    KERNFS_FILEOP_OPEN = 5,
    KERNFS_FILEOP_READ = 6,
    KERNFS_FILEOP_WRITE = 7,
};

struct kernfs_vnode_data;

// The vnode operations take the operation's argument record; xread may point *buffer elsewhere than the
// buffer it was given, and sets *written to the text's length.
using kfs_fileop_fn = int (*)(void* args);
using kfs_xread_fn = int (*)(const kernfs_vnode_data* node, char** buffer, size_t length, size_t* written);
using kfs_xwrite_fn = int (*)(const kernfs_vnode_data* node, char* text, size_t length);

struct kernfs_fileop {
    kfsfileop code;
    union {
        kfs_fileop_fn fileop;
        kfs_xread_fn xread;
        kfs_xwrite_fn xwrite;
    };
};

// An entry of a directory.
struct kernfs_target {
    uint8_t dtype; // DT_*
    uint8_t namlen;
    const char* name;
    void* data;
    kfstype type;
    vtype vnode_type;
    mode_t mode;
};

struct kernfs_dynentry {
    kernfs_target target;
    kernfs_dynentry* next;
};

// The data of a directory entry: its entries after "." and "..".
struct kernfs_subdir_data {
    kernfs_dynentry* head;
    kernfs_dynentry* tail;
    unsigned nentries; // "." and ".." included
    unsigned ndirs;
    const kernfs_target* parent;
};

struct kernfs_vnode_data {
    list_link<kernfs_vnode_data> link; // in its mount's list, in increasing cookie order
    struct vnode* vp;
    kfstype type;
    mode_t mode;
    uint32_t fileno;
    const kernfs_target* target; // the vnode cache's key
    void* provider_data;
    uint32_t cookie; // unique within the mount
};

// Takes a new node type, served by `count` operations (codes outside the set above are ignored).
kfstype kernfs_alloctype(int count, const kernfs_fileop* operations);

// Adds an entry to a directory entry's directory, or to the root's when `directory` is null. A directory
// entry without data gets its own directory.
int kernfs_addentry(kernfs_target* directory, kernfs_dynentry* entry);

// The operations of a type, or `otherwise` when it has none for the code.
int kernfs_try_fileop(kfstype type, kfsfileop code, void* args, int otherwise);
int kernfs_try_xread(kfstype type, const kernfs_vnode_data* node, char** buffer, size_t length,
                     size_t* written, int otherwise);
int kernfs_try_xwrite(kfstype type, const kernfs_vnode_data* node, char* text, size_t length, int otherwise);
