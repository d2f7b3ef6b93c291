// The permission rules: mode bits, both kinds of access-control list, and who may change which attribute.

#include "abi/extattr.h"
#include "kern/security/kauth.h"
#include "kern/vfs/acl.h"
#include "miscfs/genfs/genfs.h"

// Decides whether a credential may use or change a file, and answers 0 or an errno. The mode and
// POSIX.1e checks turn the class or entry that applies into a set of rights for decide(), while
// the NFSv4 check walks its list in order and strikes off needed permissions as they are granted.
// Several of the checks for attribute changes go back through VOP_ACCESS or VOP_ACCESSX and add
// rules on ownership and group membership.
static int decide(accmode_t granted, accmode_t asked)
{
    return (asked & ~granted) == 0 ? 0 : asked & AM_ADMIN ? EPERM : EACCES;
}

static bool is_user(const kauth_cred* cred, uid_t uid) { return kauth_cred_geteuid(cred) == uid; }

int genfs_can_access(vnode*, kauth_cred* cred, uid_t owner, gid_t group, mode_t mode, const acl_record*,
                     accmode_t accmode)
{
    // The first class that matches is final: with mode 0077 the owner is refused a read, although
    // group and others have it.
    if (is_user(cred, owner))
        return decide(AM_ADMIN | genfs_class_rights(mode >> ACL_OWNER_SHIFT), accmode);
    return decide(genfs_class_rights(kauth_cred_groupmember(cred, group) ? mode >> ACL_GROUP_SHIFT : mode),
                  accmode);
}

static bool applies_to(const acl_entry& entry, const kauth_cred* cred, uid_t owner, gid_t group)
{
    switch (entry.ae_tag) {
    case ACL_USER_OBJ:
        return is_user(cred, owner);
    case ACL_USER:
        return is_user(cred, entry.ae_id);
    case ACL_GROUP_OBJ:
        return kauth_cred_groupmember(cred, group);
    case ACL_GROUP:
        return kauth_cred_groupmember(cred, entry.ae_id);
    default:
        return true;
    }
}

int genfs_can_access_acl_posix1e(vnode*, kauth_cred* cred, uid_t owner, gid_t group, accmode_t accmode,
                                 const acl_record* acl)
{
    const auto find = [=](int tag) -> const acl_entry* {
        for (const acl_entry& entry : acl_entries(acl))
            if (entry.ae_tag == tag && applies_to(entry, cred, owner, group))
                return &entry;
        return nullptr;
    };

    // The mask does not limit the owner's entry, and what that entry lacks is refused without a
    // look at later ones.
    if (const acl_entry* own = find(ACL_USER_OBJ))
        return decide(AM_ADMIN | genfs_class_rights(own->ae_perm), accmode);
    const acl_entry* other = find(ACL_OTHER);
    if (!other) {
        printf("%s: ACL_OTHER missing\n", __func__);
        return EPERM;
    }

    const acl_entry* mask_entry = find(ACL_MASK);
    const uint32_t mask = mask_entry ? mask_entry->ae_perm : ACL_POSIX1E_BITS;
    // A matching named user also settles the matter. If the entry has read and write but the mask
    // only read, a write is refused even where a group would grant it.
    if (const acl_entry* named = find(ACL_USER))
        return decide(genfs_class_rights(named->ae_perm & mask), accmode);

    // One of the caller's groups must grant everything; being in any of them rules the last entry out.
    int denial = 0;
    for (const acl_entry& entry : acl_entries(acl)) {
        if ((entry.ae_tag == ACL_GROUP_OBJ || entry.ae_tag == ACL_GROUP) &&
            applies_to(entry, cred, owner, group)) {
            // Rights are not added up over groups: with one entry for read and another for write,
            // asking for both fails. The non-zero denial also tells the return below that some
            // group matched.
            denial = decide(genfs_class_rights(entry.ae_perm & mask), accmode);
            if (!denial)
                return 0;
        }
    }
    return denial ? denial : decide(genfs_class_rights(other->ae_perm), accmode);
}

static constexpr std::pair<accmode_t, uint32_t> accmode2mask[] = {
    {AM_READ, ACL_READ_DATA},
    {AM_WRITE, ACL_WRITE_DATA},
    {AM_APPEND, ACL_APPEND_DATA},
    {AM_EXEC, ACL_EXECUTE},
    {AM_READ_NAMED_ATTRS, ACL_READ_NAMED_ATTRS},
    {AM_WRITE_NAMED_ATTRS, ACL_WRITE_NAMED_ATTRS},
    {AM_DELETE_CHILD, ACL_DELETE_CHILD},
    {AM_READ_ATTRIBUTES, ACL_READ_ATTRIBUTES},
    {AM_WRITE_ATTRIBUTES, ACL_WRITE_ATTRIBUTES},
    {AM_DELETE, ACL_DELETE},
    {AM_READ_ACL, ACL_READ_ACL},
    {AM_WRITE_ACL, ACL_WRITE_ACL},
    {AM_WRITE_OWNER, ACL_WRITE_OWNER},
    {AM_SYNCHRONIZE, ACL_SYNCHRONIZE},
};

static uint32_t nfs4_permissions_needed(accmode_t accmode, bool is_owner, bool is_directory)
{
    uint32_t needed = 0;
    for (auto [right, permission] : accmode2mask)
        if (accmode & right & ~AM_SYNCHRONIZE)
            needed |= permission;

    // On a directory appending is adding a subdirectory, a right of its own; on a file it is writing.
    if (needed & ACL_APPEND_DATA)
        needed = (needed & ~(ACL_APPEND_DATA | ACL_WRITE_DATA)) |
                 (is_directory ? ACL_APPEND_DATA : ACL_WRITE_DATA);
    // The owner may read and change the list and the attributes whatever the entries say.
    if (is_owner)
        needed &= ~(ACL_READ_ACL | ACL_WRITE_ACL | ACL_READ_ATTRIBUTES | ACL_WRITE_ATTRIBUTES);
    return needed;
}

static bool anybody_may_execute(const acl_record* acl)
{
    mode_t mode = 0;
    __acl_nfs4_sync_mode_from_acl(&mode, acl);
    return mode & (S_IXUSR | S_IXGRP | S_IXOTH);
}

int genfs_can_access_acl_nfs4(vnode* vp, kauth_cred* cred, uid_t owner, gid_t group, accmode_t accmode,
                              const acl_record* acl)
{
    const bool is_owner = is_user(cred, owner), is_directory = vp->type == VDIR;
    const int denial = accmode & (AM_ADMIN_PERMS | AM_DELETE | AM_DELETE_CHILD) ? EPERM : EACCES;

    uint32_t needed = nfs4_permissions_needed(accmode, is_owner, is_directory);
    for (const acl_entry& entry : acl_entries(acl)) {
        if (!acl_nfs4_is_effective(entry) || !applies_to(entry, cred, owner, group))
            continue;
        // Order decides, since a deny entry counts only against what is still needed. Allow read
        // followed by deny read grants a read; the other way round refuses it.
        if (entry.ae_entry_type == ACL_ENTRY_TYPE_ALLOW)
            needed &= ~entry.ae_perm;
        else if (entry.ae_perm & needed)
            return denial;
    }

    // Permissions left over were neither allowed nor denied, which is a refusal too. AM_ADMIN
    // needs ownership whatever the entries say, and executing a file needs an execute bit for
    // somebody in the mode derived from the list.
    const bool granted = needed == 0 && (is_owner || !(accmode & AM_ADMIN)) &&
                         (is_directory || !(accmode & AM_EXEC) || anybody_may_execute(acl));
    // AM_EXPLICIT_DENY turns these refusals into success; one by a deny entry has returned
    // already.
    return granted || (accmode & AM_EXPLICIT_DENY) ? 0 : denial;
}

int genfs_can_chmod(vnode* vp, kauth_cred* cred, uid_t owner, gid_t group, mode_t new_mode)
{
    TRY(VOP_ACCESSX(vp, AM_WRITE_ACL, cred));
    if ((new_mode & S_ISVTX) && vp->type != VDIR)
        return EFTYPE;
    // The right to write the list may be held by others than the owner, so it is not enough for
    // the set-ID bits: each needs the caller to have the identity that the file would lend out.
    if ((new_mode & S_ISGID) && !kauth_cred_groupmember(cred, group))
        return EPERM;
    return (new_mode & S_ISUID) && !is_user(cred, owner) ? EPERM : 0;
}

int genfs_can_chown(vnode* vp, kauth_cred* cred, uid_t owner, gid_t group, uid_t new_owner, gid_t new_group)
{
    TRY(VOP_ACCESSX(vp, AM_WRITE_OWNER, cred));
    // Even with AM_WRITE_OWNER the owner cannot give the file away; what may change is the group,
    // to one the caller belongs to.
    if (!is_user(cred, owner) || new_owner != owner)
        return EPERM;
    return new_group == group || kauth_cred_groupmember(cred, new_group) ? 0 : EPERM;
}

int genfs_can_chtimes(vnode* vp, kauth_cred* cred, uid_t, unsigned vaflags)
{
    if (VOP_ACCESSX(vp, AM_WRITE_ATTRIBUTES, cred) == 0)
        return 0;
    // Setting the times to the present is no more than a write would do, so write access suffices
    // for it. Times of the caller's choice need the attribute right.
    if (!(vaflags & VA_UTIMES_NULL))
        return EPERM;
    return VOP_ACCESS(vp, AM_WRITE, cred) == 0 ? 0 : EACCES;
}

// A terminal's owner changes with every login, and must not be able to freeze it.
int genfs_can_chflags(vnode* vp, kauth_cred* cred, uid_t owner, bool changes_system_flags)
{
    return is_user(cred, owner) && !changes_system_flags && !vnode_is_device(vp) ? 0 : EPERM;
}

int genfs_can_sticky(vnode*, kauth_cred* cred, uid_t dir_owner, uid_t file_owner)
{
    return is_user(cred, dir_owner) || is_user(cred, file_owner) ? 0 : EPERM;
}

int genfs_can_extattr(vnode* vp, kauth_cred* cred, accmode_t accmode, int attrnamespace)
{
    if (cred == NOCRED)
        return 0;
    switch (attrnamespace) {
    case EXTATTR_NAMESPACE_USER:
        return VOP_ACCESS(vp, accmode, cred);
    case EXTATTR_NAMESPACE_SYSTEM:
        return kauth_authorize_system(cred, KAUTH_SYSTEM_FS_EXTATTR, {}, vp->mount);
    default:
        return EPERM;
    }
}
