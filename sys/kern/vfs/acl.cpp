// The rules of both kinds of access-control list: validity, and the way to a mode and back.

#include "kern/vfs/acl.h"

#include "abi/stat.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "lib/string.h"

// Checks access-control lists of the POSIX.1e and NFSv4 kinds and converts them to and from file
// modes, in records that the caller supplies. For POSIX.1e, acl_posix1e_check establishes what
// acl_posix1e_acl_to_mode relies on, and the latter panics without it. For NFSv4, build_list is
// the single recipe for turning a mode into entries: the inheritance code stores its output, and
// acl_nfs4_is_trivial compares an existing list with it. Entry order matters there, because the
// first entry to mention a permission decides it.
acl_record* acl_alloc(int kmem_flags)
{
    auto* acl = kmem_new<acl_record>(kmem_flags);
    if (acl)
        acl->acl_maxcnt = ACL_MAX_ENTRIES;
    return acl;
}

void acl_free(acl_record* acl) { kmem_delete(acl); }

int acl_copy_oldacl_into_acl(const old_acl_record* from, acl_record* to)
{
    // The cast turns a negative count into a huge one, so one comparison refuses both. The target
    // is untouched on failure.
    if (unsigned(from->acl_cnt) > OLD_ACL_MAX_ENTRIES)
        return EINVAL;
    zero(*to);
    to->acl_maxcnt = ACL_MAX_ENTRIES;
    for (const old_acl_entry& entry : std::span(from->acl_entries, from->acl_cnt))
        to->acl_entries[to->acl_cnt++] = {
            .ae_tag = entry.ae_tag, .ae_id = entry.ae_id, .ae_perm = entry.ae_perm};
    return 0;
}

int acl_copy_acl_into_oldacl(const acl_record* from, old_acl_record* to)
{
    // The old form has fewer slots and holds only tag, id and permissions, so a longer list is
    // refused, not cut short.
    if (from->acl_cnt > OLD_ACL_MAX_ENTRIES)
        return EINVAL;
    zero(*to);
    for (const acl_entry& entry : acl_entries(from))
        to->acl_entries[to->acl_cnt++] = {entry.ae_tag, entry.ae_id, entry.ae_perm};
    return 0;
}

static bool has_valid_count(const acl_record* acl)
{
    return acl->acl_cnt >= 1 && acl->acl_cnt <= ACL_MAX_ENTRIES;
}
static bool is_named(int tag) { return tag == ACL_USER || tag == ACL_GROUP; }

// Mode 0754 gives 7 for the owner, 5 for the group and 4 for others. An unknown tag yields no
// permissions.
uint32_t acl_posix1e_mode_to_perm(int tag, mode_t mode)
{
    switch (tag) {
    case ACL_USER_OBJ:
        return mode >> ACL_OWNER_SHIFT & ACL_POSIX1E_BITS;
    case ACL_GROUP_OBJ:
        return mode >> ACL_GROUP_SHIFT & ACL_POSIX1E_BITS;
    case ACL_OTHER:
        return mode & ACL_POSIX1E_BITS;
    default:
        printf("%s: invalid tag (%u)\n", __func__, tag);
        return 0;
    }
}

acl_entry acl_posix1e_mode_to_entry(int tag, uid_t uid, gid_t gid, mode_t mode)
{
    const uint32_t permissions = acl_posix1e_mode_to_perm(tag, mode);
    if (tag != ACL_USER_OBJ && tag != ACL_GROUP_OBJ && tag != ACL_OTHER)
        printf("acl_posix1e_mode_to_entry: invalid tag (%d)\n", tag);
    // Only the owner and group entries take an id from the caller; for any other tag both ids are
    // ignored.
    const uint32_t id = tag == ACL_USER_OBJ ? uid : tag == ACL_GROUP_OBJ ? gid : ACL_UNDEFINED_ID;
    return {.ae_tag = tag, .ae_id = id, .ae_perm = permissions};
}

mode_t acl_posix1e_perms_to_mode(const acl_entry* owner, const acl_entry* group, const acl_entry* other)
{
    return (owner->ae_perm & ACL_POSIX1E_BITS) << ACL_OWNER_SHIFT |
           (group->ae_perm & ACL_POSIX1E_BITS) << ACL_GROUP_SHIFT | (other->ae_perm & ACL_POSIX1E_BITS);
}

mode_t acl_posix1e_acl_to_mode(const acl_record* acl)
{
    const acl_entry *owner = nullptr, *group = nullptr, *mask = nullptr, *other = nullptr;
    for (const acl_entry& entry : acl_entries(acl)) {
        if (entry.ae_tag == ACL_USER_OBJ)
            owner = &entry;
        else if (entry.ae_tag == ACL_GROUP_OBJ)
            group = &entry;
        else if (entry.ae_tag == ACL_MASK)
            mask = &entry;
        else if (entry.ae_tag == ACL_OTHER)
            other = &entry;
        else if (!is_named(entry.ae_tag))
            panic("acl_posix1e_acl_to_mode: bad ae_tag");
    }
    // Named entries are optional, these three are not: an empty or unchecked list ends here.
    if (!owner || !group || !other)
        panic("acl_posix1e_acl_to_mode: missing base ae_tags");
    // A mask takes the group's place in the mode. With owner 7, group 7, mask 5 and other 0 the
    // result is 0750, not 0770.
    return acl_posix1e_perms_to_mode(owner, mask ? mask : group, other);
}

// The list can only remove access bits: 0666 with a list worth 0750 gives 0640. Bits outside
// ACCESSPERMS, such as set-user-id, pass through.
mode_t acl_posix1e_newfilemode(mode_t mode, const acl_record* default_acl)
{
    return mode & (~ACCESSPERMS | acl_posix1e_acl_to_mode(default_acl));
}

// Besides checking, this normalizes the list: entries that name nobody get the undefined id. A
// list refused midway may already be partly changed.
int acl_posix1e_check(acl_record* acl)
{
    constexpr int required = ACL_USER_OBJ | ACL_GROUP_OBJ | ACL_OTHER;
    if (!has_valid_count(acl))
        return EINVAL;

    int seen = 0; // each tag is a bit
    for (acl_entry& entry : std::span(acl->acl_entries, acl->acl_cnt)) {
        const int tag = entry.ae_tag;
        // Exactly one bit may be set, and none above ACL_OTHER, which keeps out the tags that only
        // NFSv4 lists use.
        if (tag <= 0 || tag > ACL_OTHER || !powerof2(tag) || entry.ae_perm > ACL_POSIX1E_BITS)
            return EINVAL;
        // Named tags may repeat but need an id; each of the others may appear once.
        if (is_named(tag) ? entry.ae_id == ACL_UNDEFINED_ID : (seen & tag) != 0)
            return EINVAL;
        if (!is_named(tag))
            entry.ae_id = ACL_UNDEFINED_ID;
        seen |= tag;
    }
    // A mask is required as soon as any user or group is named, and is optional otherwise.
    const int needed = required | (seen & (ACL_USER | ACL_GROUP) ? ACL_MASK : 0);
    return (seen & needed) == needed ? 0 : EINVAL;
}

static constexpr uint16_t INHERITANCE_FLAGS = ACL_ENTRY_FILE_INHERIT | ACL_ENTRY_DIRECTORY_INHERIT |
                                              ACL_ENTRY_NO_PROPAGATE_INHERIT | ACL_ENTRY_INHERIT_ONLY;

static bool stands_for_class(int tag)
{
    return tag == ACL_USER_OBJ || tag == ACL_GROUP_OBJ || tag == ACL_EVERYONE;
}

int acl_nfs4_check(const acl_record* acl, bool is_directory)
{
    // On anything but a directory, only the mark of having been inherited is allowed.
    const uint16_t allowed_flags = ACL_ENTRY_INHERITED | (is_directory ? INHERITANCE_FLAGS : 0);
    if (!has_valid_count(acl))
        return EINVAL;

    for (const acl_entry& entry : acl_entries(acl)) {
        // The id and the tag must agree: without an id the entry must stand for a class, with one
        // it must name a user or group.
        if (!(entry.ae_id == ACL_UNDEFINED_ID ? stands_for_class(entry.ae_tag) : is_named(entry.ae_tag)))
            return EINVAL;
        if (entry.ae_entry_type != ACL_ENTRY_TYPE_ALLOW && entry.ae_entry_type != ACL_ENTRY_TYPE_DENY)
            return EINVAL;
        if ((entry.ae_perm & ~ACL_NFS4_PERM_BITS) || (entry.ae_flags & ~allowed_flags))
            return EINVAL;
    }
    return 0;
}

// The mode bits that an entry has something to say about.
static mode_t mode_bits_of(const acl_entry& entry)
{
    // ACL_EXECUTE is used unconverted, so it must be the same bit in a list and in a mode.
    const mode_t bits = (entry.ae_perm & ACL_READ_DATA ? ACL_READ : 0) |
                        (entry.ae_perm & ACL_WRITE_DATA ? ACL_WRITE : 0) | (entry.ae_perm & ACL_EXECUTE);
    switch (entry.ae_tag) {
    case ACL_USER_OBJ:
        return bits << ACL_OWNER_SHIFT;
    case ACL_GROUP_OBJ:
        return bits << ACL_GROUP_SHIFT;
    case ACL_EVERYONE:
        // Everyone includes the owner and the group, so the entry speaks for all three classes.
        return bits << ACL_OWNER_SHIFT | bits << ACL_GROUP_SHIFT | bits;
    // Entries for named users and groups have no place in a mode and do not affect it.
    default:
        return 0;
    }
}

void __acl_nfs4_sync_mode_from_acl(mode_t* mode, const acl_record* acl)
{
    mode_t decided = 0, allowed = 0;
    for (const acl_entry& entry : acl_entries(acl)) {
        if (!acl_nfs4_is_effective(entry))
            continue;
        // Must come before the bits are marked as decided, or the entry would cancel itself. If
        // the group is denied writing and everyone is then allowed to read and write, the result
        // is 0646. Bits that no entry mentions stay off.
        if (entry.ae_entry_type == ACL_ENTRY_TYPE_ALLOW)
            allowed |= mode_bits_of(entry) & ~decided;
        decided |= mode_bits_of(entry);
    }
    *mode = (*mode & ~ACCESSPERMS) | allowed;
}

static constexpr uint32_t data_permissions(mode_t class_bits)
{
    // Only the low three bits are looked at, so callers may pass a shifted mode without masking
    // it. Writing brings appending with it.
    return (class_bits & ACL_READ ? ACL_READ_DATA : 0) |
           (class_bits & ACL_WRITE ? ACL_WRITE_DATA | ACL_APPEND_DATA : 0) | (class_bits & ACL_EXECUTE);
}

static constexpr uint32_t ANYBODYS_PERMISSIONS =
    ACL_READ_ACL | ACL_READ_ATTRIBUTES | ACL_READ_NAMED_ATTRS | ACL_SYNCHRONIZE;
static constexpr uint32_t OWNERS_PERMISSIONS =
    ACL_WRITE_ACL | ACL_WRITE_OWNER | ACL_WRITE_ATTRIBUTES | ACL_WRITE_NAMED_ATTRS;
static_assert(ANYBODYS_PERMISSIONS == 0x9240 && OWNERS_PERMISSIONS == 0x6480);

static bool is_inherited_by(const acl_entry& entry, bool is_directory)
{
    // The child gets its class entries from its own mode, through build_list.
    if (stands_for_class(entry.ae_tag))
        return false;
    if (is_directory && (entry.ae_flags & ACL_ENTRY_DIRECTORY_INHERIT))
        return true;
    // A directory carries an entry for files only to pass it on.
    return (entry.ae_flags & ACL_ENTRY_FILE_INHERIT) &&
           !(is_directory && (entry.ae_flags & ACL_ENTRY_NO_PROPAGATE_INHERIT));
}

// With mode 0640 the group may only read, so an effective allow entry loses write, append, execute
// and the owner's permissions. Deny entries keep all of theirs.
static acl_entry inherited_copy(acl_entry entry, mode_t mode, bool is_directory)
{
    // Inherit-only kept the entry from applying to the parent; the copy starts without it.
    entry.ae_flags = (entry.ae_flags & ~ACL_ENTRY_INHERIT_ONLY) | ACL_ENTRY_INHERITED;
    if (!acl_nfs4_is_effective(entry))
        return entry;

    // Inheritance ends at a file or at a no-propagate entry. An entry meant for files alone stays
    // on a directory, but only to be handed on.
    if (!is_directory || (entry.ae_flags & ACL_ENTRY_NO_PROPAGATE_INHERIT))
        entry.ae_flags &= ~INHERITANCE_FLAGS;
    else if (!(entry.ae_flags & ACL_ENTRY_DIRECTORY_INHERIT))
        entry.ae_flags |= ACL_ENTRY_INHERIT_ONLY;

    // Nobody inherits more than the mode gives the group.
    if (entry.ae_entry_type == ACL_ENTRY_TYPE_ALLOW && acl_nfs4_is_effective(entry))
        entry.ae_perm &= ~(OWNERS_PERMISSIONS | data_permissions(~mode >> ACL_GROUP_SHIFT));
    return entry;
}

// Calls `add` with the entries of a mode's list, and `inherit` at the place for inherited ones.
template <typename Add, typename Inherit>
static void build_list(mode_t mode, Add add, Inherit inherit)
{
    const auto class_entry = [&](int tag, uint16_t type, uint32_t permissions) {
        // An entry that would allow or deny nothing is left out.
        if (permissions != 0)
            add(acl_entry{
                .ae_tag = tag, .ae_id = ACL_UNDEFINED_ID, .ae_perm = permissions, .ae_entry_type = type});
    };
    const uint32_t owner =
        ANYBODYS_PERMISSIONS | OWNERS_PERMISSIONS | data_permissions(mode >> ACL_OWNER_SHIFT);
    const uint32_t group = ANYBODYS_PERMISSIONS | data_permissions(mode >> ACL_GROUP_SHIFT);
    const uint32_t everyone = ANYBODYS_PERMISSIONS | data_permissions(mode);

    // A wider class includes the narrower ones, which must first be denied what they are not to have.
    class_entry(ACL_USER_OBJ, ACL_ENTRY_TYPE_ALLOW, owner & everyone & ~group);
    // With mode 0460 the owner is denied write and append here, before the entries that allow them
    // to the group.
    class_entry(ACL_USER_OBJ, ACL_ENTRY_TYPE_DENY, (group | everyone) & ~owner);
    // The owner may also belong to the group, so the first entry has already allowed the owner
    // what is denied here. Mode 0604 gives five entries: owner allowed read, group denied read,
    // then the three closing ones.
    class_entry(ACL_GROUP_OBJ, ACL_ENTRY_TYPE_DENY, everyone & ~group);
    // Inherited entries precede the closing ones, so a denial for a named user takes effect before
    // everyone is allowed.
    inherit();
    class_entry(ACL_USER_OBJ, ACL_ENTRY_TYPE_ALLOW, owner);
    class_entry(ACL_GROUP_OBJ, ACL_ENTRY_TYPE_ALLOW, group);
    class_entry(ACL_EVERYONE, ACL_ENTRY_TYPE_ALLOW, everyone);
}

void acl_nfs4_compute_inherited_acl(const acl_record* parent, acl_record* child, mode_t mode, uid_t,
                                    bool is_directory)
{
    // The three closing allow entries are always added, since each holds at least
    // ANYBODYS_PERMISSIONS. Slots are kept for them, and inherited entries beyond that limit are
    // not copied.
    constexpr unsigned trailing_entries = 3;

    // Appends at the current count, so the caller must set it, to zero for a fresh list.
    const auto add = [=](const acl_entry& entry) { child->acl_entries[child->acl_cnt++] = entry; };
    build_list(mode, add, [&] {
        if (!parent)
            return;
        for (const acl_entry& entry : acl_entries(parent))
            if (is_inherited_by(entry, is_directory) && child->acl_cnt < ACL_MAX_ENTRIES - trailing_entries)
                add(inherited_copy(entry, mode, is_directory));
    });
}

void acl_nfs4_sync_acl_from_mode(acl_record* acl, mode_t mode, uid_t owner)
{
    // The whole list is replaced, so named and inherited entries disappear.
    acl->acl_cnt = 0;
    acl_nfs4_compute_inherited_acl(nullptr, acl, mode, owner, false);
}

// A list is trivial if the mode derived from it would rebuild exactly the same entries in the same
// order. An empty list is not, as even mode 0 produces three.
bool acl_nfs4_is_trivial(const acl_record* acl)
{
    mode_t mode = 0;
    __acl_nfs4_sync_mode_from_acl(&mode, acl);

    unsigned count = 0;
    bool same = true;
    build_list(
        mode, [&](const acl_entry& entry) { same &= acl->acl_entries[count++] == entry; }, [] {});
    // The comparison may have run past the end of a short list; the count then makes the answer
    // false, and likewise when entries are left over.
    return same && count == acl->acl_cnt;
}
