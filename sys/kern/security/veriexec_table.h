// Verified exec's fingerprints: what the checks and the control device share.
//
// veriexec_op_lock guards all tables and entries, and is taken after a vnode's lock. A file is read only
// with its vnode locked, which keeps writers and its removal away while its status is decided.
#pragma once

#include "abi/veriexec.h"
#include "kern/alloc/kmem.h"
#include "kern/security/fileassoc.h"
#include "kern/sync/rwlock.h"
#include "lib/list.h"

struct prop_array;
struct prop_dictionary;

struct veriexec_fpops {
    const char* type;
    size_t hash_size;
    size_t context_size;
    void (*init)(void* context);
    void (*update)(void* context, const void* data, size_t size);
    void (*final)(uint8_t* digest, void* context);
    slist_link<veriexec_fpops> link;
};

struct veriexec_table;

struct veriexec_file {
    kmem_buffer name; // empty unless it was to be kept
    uint8_t type;     // VERIEXEC_*
    veriexec_status status;
    kmem_array<uint8_t> fingerprint;
    const veriexec_fpops* method;
    veriexec_table* table; // that counts it
};

extern rwlock veriexec_op_lock;
extern fileassoc* veriexec_hook;
extern int veriexec_strict;
extern int veriexec_verbose;
extern bool veriexec_bypass; // nothing has been loaded yet

void veriexec_table_init();
[[nodiscard]] int veriexec_fpops_add(const veriexec_fpops& method);

// These need the lock.
inline veriexec_file* veriexec_get(vnode* vp)
{
    return static_cast<veriexec_file*>(fileassoc_lookup(vp, veriexec_hook));
}
bool veriexec_has_table(mount* mp);
uint64_t veriexec_entry_count(mount* mp);

// Reads the locked file and sets the entry's status.
[[nodiscard]] int veriexec_fp_status(lwp* l, vnode* vp, veriexec_file* entry);

// These take the lock.
[[nodiscard]] int veriexec_file_add(lwp* l, prop_dictionary* request);
int veriexec_file_delete(vnode* vp);
int veriexec_table_delete(mount* mp);
int veriexec_flush();
[[nodiscard]] int veriexec_convert(vnode* vp, prop_dictionary* record);
void veriexec_dump(prop_array* records);
