// The rules of access-control lists, which no file system here stores.
#include "kern/vfs/acl.h"

#include "kern/security/kauth.h"
#include "kern/vfs/vnode.h"
#include "kernel_test.h"
#include "miscfs/genfs/genfs.h"

#include <initializer_list>

// Builds access lists in one shared record and puts them straight to the POSIX.1e and NFSv4 rules.
// make_acl rewrites that record, and ask judges a caller against whatever it holds at that moment,
// with OWNER and GROUP as the file's owner and group. The checks therefore depend on the list that
// the last statement to change it left behind.
constexpr uid_t OWNER = 100, NAMED = 101, STRANGER = 102;
constexpr gid_t GROUP = 200;
constexpr uint16_t ALLOW = ACL_ENTRY_TYPE_ALLOW, DENY = ACL_ENTRY_TYPE_DENY;
constexpr uint32_t NOBODY = ACL_UNDEFINED_ID;

static acl_record acl;

// The list is replaced in place, so a pointer from an earlier call sees the new entries. Nothing
// bounds the copy: callers keep within ACL_MAX_ENTRIES.
static acl_record* make_acl(std::initializer_list<acl_entry> entries)
{
    acl.acl_maxcnt = ACL_MAX_ENTRIES;
    acl.acl_cnt = 0;
    for (const acl_entry& entry : entries)
        acl.acl_entries[acl.acl_cnt++] = entry;
    return &acl;
}

static int ask(decltype(&genfs_can_access_acl_nfs4) rule, uid_t who, accmode_t wanted)
{
    kauth_cred* cred = kauth_cred_alloc();
    scope_exit free_cred([&] { kauth_cred_free(cred); });
    kauth_cred_seteuid(cred, who);
    // The group id equals the user id, so asking as GROUP gives a caller who is in the file's
    // group but is not its owner.
    kauth_cred_setegid(cred, who);
    return rule(rootvnode, cred, OWNER, GROUP, wanted, &acl);
}

KERNEL_TEST(posix_mask)
{
    constexpr acl_entry owner = {ACL_USER_OBJ, NOBODY, ACL_READ | ACL_WRITE, 0, 0},
                        named = {ACL_USER, NAMED, ACL_READ | ACL_WRITE, 0, 0},
                        group = {ACL_GROUP_OBJ, NOBODY, 0, 0, 0}, mask = {ACL_MASK, NOBODY, ACL_READ, 0, 0},
                        other = {ACL_OTHER, NOBODY, 0, 0, 0};
    // A list that names a user must carry a mask.
    CHECK_EQ(acl_posix1e_check(make_acl({owner, named, group, other})), EINVAL);
    CHECK_EQ(acl_posix1e_check(make_acl({owner, named, group, mask, other})), 0);
    // The middle digit is the mask's read, 4, not the group entry's 0.
    CHECK_EQ(acl_posix1e_acl_to_mode(&acl), 0640);

    constexpr auto rule = genfs_can_access_acl_posix1e;
    CHECK_EQ(ask(rule, NAMED, AM_READ), 0);
    // The entry grants writing, but the mask cuts it down to reading; the owner's entry below is
    // not masked.
    CHECK_EQ(ask(rule, NAMED, AM_WRITE), EACCES);
    CHECK_EQ(ask(rule, OWNER, AM_WRITE), 0);
    CHECK_EQ(ask(rule, STRANGER, AM_READ), EACCES);
}

KERNEL_TEST(nfs4_lists_of_modes)
{
    acl_nfs4_sync_acl_from_mode(make_acl({}), 0640, OWNER);
    CHECK_EQ(acl.acl_cnt, 3);
    CHECK(acl.acl_entries[0] == acl_entry{ACL_USER_OBJ, NOBODY, 0xf6f8, ALLOW, 0});
    CHECK(acl.acl_entries[1] == acl_entry{ACL_GROUP_OBJ, NOBODY, 0x9248, ALLOW, 0});
    CHECK(acl.acl_entries[2] == acl_entry{ACL_EVERYONE, NOBODY, 0x9240, ALLOW, 0});

    for (mode_t mode = 0; mode <= 0777; mode++) {
        mode_t back = 0;
        acl_nfs4_sync_acl_from_mode(make_acl({}), mode, OWNER);
        __acl_nfs4_sync_mode_from_acl(&back, &acl);
        CHECK_EQ(back, mode);
        CHECK(acl_nfs4_check(&acl, false) == 0 && acl_nfs4_is_trivial(&acl));
        CHECK_EQ(ask(genfs_can_access_acl_nfs4, OWNER, AM_READ), mode & 0400 ? 0 : EACCES);
        // The group's bits decide even where others have more: with 0602 this caller may not
        // write.
        CHECK_EQ(ask(genfs_can_access_acl_nfs4, GROUP, AM_WRITE), mode & 0020 ? 0 : EACCES);
    }
}

KERNEL_TEST(nfs4_first_entry_wins)
{
    make_acl(
        {{ACL_USER, NAMED, ACL_WRITE_DATA, DENY, 0}, {ACL_EVERYONE, NOBODY, ACL_NFS4_PERM_BITS, ALLOW, 0}});
    CHECK_EQ(ask(genfs_can_access_acl_nfs4, NAMED, AM_WRITE), EACCES);
    // The denial covers writing alone, so reading falls through to the second entry.
    CHECK_EQ(ask(genfs_can_access_acl_nfs4, NAMED, AM_READ), 0);
    CHECK_EQ(ask(genfs_can_access_acl_nfs4, STRANGER, AM_WRITE), 0);
}

KERNEL_TEST(nfs4_inheritance_leaves_room_for_the_mode)
{
    static acl_record child;
    // Fills the list to the brim with entries that files inherit.
    for (make_acl({}); acl.acl_cnt < ACL_MAX_ENTRIES; acl.acl_cnt++)
        acl.acl_entries[acl.acl_cnt] = {ACL_USER, NAMED, ACL_READ_DATA, ALLOW, ACL_ENTRY_FILE_INHERIT};
    acl_nfs4_compute_inherited_acl(&acl, &child, 0640, OWNER, false);
    CHECK_EQ(child.acl_cnt, ACL_MAX_ENTRIES);
    // Inherited entries must give way, or the mode's closing entry would not fit.
    CHECK_EQ(child.acl_entries[ACL_MAX_ENTRIES - 1].ae_tag, ACL_EVERYONE);
}
