// The rules of access-control lists, for the file systems that store them, and the bodies of the calls.
#pragma once

#include "abi/acl.h"
#include "kern/vfs/namei.h"

#include <span>

struct lwp;

// Where a class's three permission bits lie in a mode; those of the others come last.
inline constexpr int ACL_OWNER_SHIFT = 6;
inline constexpr int ACL_GROUP_SHIFT = 3;

// The entries in use. A count that came from a disk is not trusted to fit.
inline std::span<const acl_entry> acl_entries(const acl_record* acl)
{
    return {acl->acl_entries, min<size_t>(acl->acl_cnt, ACL_MAX_ENTRIES)};
}

// Whether an NFSv4 entry has a say about the file that carries it.
inline bool acl_nfs4_is_effective(const acl_entry& entry)
{
    return (entry.ae_entry_type == ACL_ENTRY_TYPE_ALLOW || entry.ae_entry_type == ACL_ENTRY_TYPE_DENY) &&
           !(entry.ae_flags & ACL_ENTRY_INHERIT_ONLY);
}

acl_record* acl_alloc(int kmem_flags); // empty
void acl_free(acl_record* acl);
[[nodiscard]] int acl_copy_oldacl_into_acl(const old_acl_record* from, acl_record* to);
[[nodiscard]] int acl_copy_acl_into_oldacl(const acl_record* from, old_acl_record* to);

uint32_t acl_posix1e_mode_to_perm(int tag, mode_t mode);
acl_entry acl_posix1e_mode_to_entry(int tag, uid_t uid, gid_t gid, mode_t mode);
mode_t acl_posix1e_perms_to_mode(const acl_entry* owner, const acl_entry* group, const acl_entry* other);
mode_t acl_posix1e_acl_to_mode(const acl_record* acl); // only for a list that has passed the check
mode_t acl_posix1e_newfilemode(mode_t mode, const acl_record* default_acl);
[[nodiscard]] int acl_posix1e_check(acl_record* acl);

[[nodiscard]] int acl_nfs4_check(const acl_record* acl, bool is_directory);
void __acl_nfs4_sync_mode_from_acl(mode_t* mode, const acl_record* acl);
void acl_nfs4_sync_acl_from_mode(acl_record* acl, mode_t mode, uid_t owner);
void acl_nfs4_compute_inherited_acl(const acl_record* parent, acl_record* child, mode_t mode, uid_t owner,
                                    bool is_directory);
bool acl_nfs4_is_trivial(const acl_record* acl); // says no more than a mode

[[nodiscard]] int kern___acl_get_path(lwp* l, user_ptr<const char> path, int type, user_ptr<void> acl,
                                      namei_simple_flags lookup);
[[nodiscard]] int kern___acl_set_path(lwp* l, user_ptr<const char> path, int type, user_ptr<const void> acl,
                                      namei_simple_flags lookup);
[[nodiscard]] int kern___acl_delete_path(lwp* l, user_ptr<const char> path, int type,
                                         namei_simple_flags lookup);
[[nodiscard]] int kern___acl_aclcheck_path(lwp* l, user_ptr<const char> path, int type,
                                           user_ptr<const void> acl, namei_simple_flags lookup);
