/*
 * Keeps a fingerprint entry for each loaded file and a table for each mount that counts them, and
 * hashes files to decide an entry's status. veriexec_file_add() checks a request, hashes the file
 * if asked, attaches the entry to the vnode and counts it in the mount's table, which is created
 * for the first entry. Entries hang off vnodes through fileassoc and point at their table, so a
 * table is freed only when its mount has let go of it and its last entry is gone.
 * veriexec_table_init() has to run first, as it registers the hook and the mount key.
 */
#include "kern/security/veriexec_table.h"

#include "abi/syslog.h"
#include "arch/mips/param.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/sysctl/sysctl.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/namei.h"
#include "kern/vfs/vnode_file.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/digest.h"
#include "lib/string.h"
#include "libprop/proplib.h"

// What is kept for each mount with fingerprints. Its entries may outlive it for a moment in an unmount.
struct veriexec_table {
    uint64_t entries;
    unsigned number;
    bool mounted;
    sysctllog* nodes;
    hlist_link<veriexec_table> link;
};

constinit rwlock veriexec_op_lock{};
fileassoc* veriexec_hook;
int veriexec_strict = VERIEXEC_LEARNING;
int veriexec_verbose;
bool veriexec_bypass = true;

static constinit slist<veriexec_fpops, &veriexec_fpops::link> veriexec_fpops_list;
static char* veriexec_fp_names;
static constinit hlist<veriexec_table, &veriexec_table::link> veriexec_tables;
static specificdata_key veriexec_mountspecific_key;
static constinit sysctl_path veriexec_count_node;

// Fingerprints

static const veriexec_fpops* find_method(const char* type)
{
    return veriexec_fpops_list.find(
        [&](const veriexec_fpops* method) { return strcasecmp(method->type, type) == 0; });
}

// Keeps a copy of the method but not of the string that `type` points to, which must live on.
// Names are compared without regard to case, so `sha256` after `SHA256` gives EEXIST.
int veriexec_fpops_add(const veriexec_fpops& method)
{
    if (find_method(method.type))
        return EEXIST;
    veriexec_fpops_list.push_front(&(*kmem_new<veriexec_fpops>() = method));

    char* known = veriexec_fp_names;
    // The new list is built from the old one, which can be freed only afterwards: `SHA256`
    // followed by `SHA384` gives `SHA256 SHA384`.
    veriexec_fp_names = known ? kmem_asprintf("%s %s", known, method.type) : kmem_strdup(method.type);
    if (known)
        kmem_strfree(known);
    return 0;
}

// The hash functions are template arguments, so the lambdas capture nothing and can be stored as
// plain function pointers.
template <typename Context, auto Init, auto Update, auto Final>
static void add_digest(const char* type, size_t hash_size)
{
    (void)veriexec_fpops_add({
        .type = type,
        .hash_size = hash_size,
        .context_size = sizeof(Context),
        .init = [](void* context) { Init(static_cast<Context*>(context)); },
        .update = [](void* context, const void* data,
                     size_t size) { Update(static_cast<Context*>(context), data, size); },
        .final = [](uint8_t* digest, void* context) { Final(digest, static_cast<Context*>(context)); },
    });
}

static void print_fingerprint(const char* label, const kmem_array<uint8_t>& fingerprint)
{
    printf("%s", label);
    for (uint8_t byte : fingerprint)
        printf("%02x", byte);
}

// The caller holds the vnode's lock, as VIO_NODELOCKED tells vn_rdwr(). An error on the way leaves
// the status as it was; only a finished comparison sets it.
int veriexec_fp_status(lwp* l, vnode* vp, veriexec_file* entry)
{
    const veriexec_fpops& method = *entry->method;
    vattr attributes;
    TRY(VOP_GETATTR(vp, &attributes, l->cred));

    kmem_buffer context(method.context_size), piece(PAGE_SIZE);
    method.init(context.data());
    for (uint64_t offset = 0; offset < attributes.size; offset += piece.size()) {
        // The last piece is cut to what is left: with pieces of 4096 bytes, a file of 10000 is
        // hashed as 4096, 4096 and 1808. An empty file skips the loop and gets the digest of no
        // data.
        const size_t length = min<uint64_t>(piece.size(), attributes.size - offset);
        TRY(vn_rdwr(UIO_READ, vp, piece.data(), length, offset, UIO_SYSSPACE, VIO_NODELOCKED, l->cred,
                    nullptr, nullptr));
        method.update(context.data(), piece.data(), length);
    }

    kmem_array<uint8_t> digest(method.hash_size);
    method.final(digest.data(), context.data());
    if (veriexec_verbose > 1) {
        printf("comparing hashes...\n");
        print_fingerprint("fp1: ", entry->fingerprint);
        print_fingerprint("\nfp2: ", digest);
        printf("\n");
    }
    // Both sides have hash_size bytes, since read_fingerprint() refuses any other length.
    entry->status = memcmp(digest.data(), entry->fingerprint.data(), digest.size()) == 0
                        ? FINGERPRINT_VALID
                        : FINGERPRINT_NOMATCH;
    return 0;
}

// Tables

static veriexec_table* table_of(mount* mp)
{
    return static_cast<veriexec_table*>(mount_getspecific(mp, veriexec_mountspecific_key));
}

bool veriexec_has_table(mount* mp) { return table_of(mp) != nullptr; }
uint64_t veriexec_entry_count(mount* mp) { return veriexec_has_table(mp) ? table_of(mp)->entries : 0; }

static veriexec_table* table_create(mount* mp)
{
    auto table = kmem_new<veriexec_table>();
    // Takes the lowest number not in use: from 0, with 0 and 2 taken, it stops at 1. The number
    // names the sysctl node, so two listed tables must not share it.
    while (veriexec_tables.find([&](const veriexec_table* other) { return other->number == table->number; }))
        ++table->number;
    table->mounted = true;
    veriexec_tables.push_front(table);
    mount_setspecific(mp, veriexec_mountspecific_key, table);

    char name[SYSCTL_NAME_SIZE];
    snprintf(name, sizeof(name), "table%u", table->number);
    const auto node = sysctl_dir(&table->nodes, veriexec_count_node).node(name, nullptr);
    node.string("mntpt", nullptr, mp->stat.f_mntonname);
    node.string("fstype", nullptr, mp->stat.f_fstypename);
    // The node refers to the count in place, so it has to be torn down before the table is freed.
    node.value("nentries", nullptr, &table->entries);
    return table;
}

// Called when either condition may have come true. Whichever comes last, the end of the mount's
// use or the loss of the last entry, frees the table.
static void table_free_if_unused(veriexec_table* table)
{
    if (!table->mounted && table->entries == 0)
        kmem_delete(table);
}

// Also called by hand from veriexec_table_delete(). If entries are still attached, the table stays
// allocated for them, but it is off the list and its number can be used again.
static void veriexec_mountspecific_dtor(void* datum)
{
    auto table = static_cast<veriexec_table*>(datum);
    veriexec_tables.remove(table);
    sysctl_teardown(&table->nodes);
    table->mounted = false;
    table_free_if_unused(table);
}

static void veriexec_file_free(void* datum)
{
    auto entry = static_cast<veriexec_file*>(datum);
    if (entry) {
        // The table is reached through the entry, so its count is settled before the entry is
        // deleted.
        --entry->table->entries;
        table_free_if_unused(entry->table);
    }
    kmem_delete(entry);
}

int veriexec_table_delete(mount* mp)
{
    rw_guard held(veriexec_op_lock, RW_WRITER);
    veriexec_table* table = mp ? table_of(mp) : nullptr;
    if (!table)
        return ENOENT;
    // The mount forgets the table first, so that its destructor does not run again for the same
    // table later. Clearing the files comes last: each freed entry lowers the count, and the one
    // that brings it to 0 frees the table. `table` may be gone once the destructor returns.
    mount_setspecific(mp, veriexec_mountspecific_key, nullptr);
    veriexec_mountspecific_dtor(table);
    return fileassoc_table_clear(mp, veriexec_hook);
}

int veriexec_flush()
{
    int result = 0;
    for (mount_iterator mounts; mount* mp = mounts.next();) {
        // A mount without a table gives ENOENT, which is no failure here. Other errors do not stop
        // the walk, and the last one is returned.
        if (const int error = veriexec_table_delete(mp); error && error != ENOENT)
            result = error;
    }
    return result;
}

// Entries

static int read_fingerprint(prop_dictionary* request, const char* path, veriexec_file* entry)
{
    const char* type = "";
    prop_dictionary_get_string(request, "fp-type", &type);
    if (!(entry->method = find_method(type))) {
        log(LOG_ERR, "Veriexec: Invalid or unknown fingerprint type `%s' for file `%s'.\n", type, path);
        return EOPNOTSUPP;
    }

    const prop_data* given = prop_cast<prop_data>(prop_dictionary_get(request, "fp"));
    // Checked before the copy, because the buffer is sized by the method and not by the request.
    if (prop_data_size(given) != entry->method->hash_size) {
        log(LOG_ERR, "Veriexec: Bad fingerprint length for `%s'.\n", path);
        return EINVAL;
    }
    entry->fingerprint = kmem_array<uint8_t>(entry->method->hash_size);
    prop_data_copy_value(given, entry->fingerprint.data(), entry->fingerprint.size());
    return 0;
}

static int read_entry_type(prop_dictionary* request, const char* path, veriexec_file* entry)
{
    constexpr int USES = VERIEXEC_DIRECT | VERIEXEC_INDIRECT | VERIEXEC_FILE;

    prop_dictionary_get_uint8(request, "entry-type", &entry->type);
    if (const int unknown = entry->type & ~(USES | VERIEXEC_UNTRUSTED)) {
        log(LOG_NOTICE, "Veriexec: Contaminated flags `0x%x' for `%s', skipping.\n", unknown, path);
        return EINVAL;
    }
    // An entry ends up with at least one use: a type of 0, or VERIEXEC_UNTRUSTED alone, gains
    // VERIEXEC_DIRECT.
    if (!(entry->type & USES))
        entry->type |= VERIEXEC_DIRECT;
    return 0;
}

static bool is_set(prop_dictionary* request, const char* key)
{
    return prop_bool_true(prop_cast<prop_bool>(prop_dictionary_get(request, key)));
}

// The status counts too, so loading the same fingerprint again fails with EEXIST if only one of
// the two loads evaluated the file.
static bool same_entry(const veriexec_file& a, const veriexec_file& b)
{
    return a.type == b.type && a.status == b.status && a.method == b.method &&
           memcmp(a.fingerprint.data(), b.fingerprint.data(), a.fingerprint.size()) == 0;
}

int veriexec_file_add(lwp* l, prop_dictionary* request)
{
    const char* path;
    if (!prop_dictionary_get_string(request, "file", &path))
        return EINVAL;

    vnode_ref vp;
    TRY(namei_simple_kernel(path, NSM_FOLLOW_NOEMULROOT, vp.out()));
    vnode_lock_guard file_held(vp, VL_SHARED);
    if (vp->type != VREG) {
        log(LOG_ERR, "Veriexec: Not adding `%s': Not a regular file.\n", path);
        return EBADF;
    }

    kmem_ptr<veriexec_file> entry;
    TRY(read_fingerprint(request, path, entry.get()));
    TRY(read_entry_type(request, path, entry.get()));
    if (is_set(request, "keep-filename")) {
        entry->name = kmem_buffer(strlen(path) + 1);
        strcpy(entry->name.data(), path);
    }
    if (is_set(request, "eval-on-load") || (entry->type & VERIEXEC_UNTRUSTED))
        TRY(veriexec_fp_status(l, vp, entry.get()));

    // Taken only after the hashing, so that reading a large file does not hold up the users of
    // other entries.
    rw_guard held(veriexec_op_lock, RW_WRITER);
    if (const veriexec_file* existing = veriexec_get(vp))
        return same_entry(*existing, *entry) ? 0 : EEXIST;

    // If this fails, no table has been created and no count changed. Once it succeeds nothing may
    // fail before release(), since fileassoc and `entry` both hold the pointer until then.
    TRY(fileassoc_add(vp, veriexec_hook, entry.get()));
    entry->table = table_of(vp->mount) ?: table_create(vp->mount);
    ++entry.release()->table->entries;
    if (veriexec_verbose > 1)
        log(LOG_NOTICE, "Veriexec: %s [%s]\n", "New entry.", path);
    veriexec_bypass = false;
    return 0;
}

int veriexec_file_delete(vnode* vp)
{
    rw_guard held(veriexec_op_lock, RW_WRITER);
    return fileassoc_clear(vp, veriexec_hook);
}

static void describe_entry(const veriexec_file* entry, prop_dictionary* record)
{
    if (entry->name)
        prop_dictionary_set_string(record, "file", entry->name.data());
    prop_dictionary_set_uint8(record, "entry-type", entry->type);
    prop_dictionary_set_uint8(record, "status", entry->status);
    prop_dictionary_set_string(record, "fp-type", entry->method->type);
    prop_dictionary_set_data(record, "fp", entry->fingerprint.data(), entry->fingerprint.size());
}

int veriexec_convert(vnode* vp, prop_dictionary* record)
{
    vnode_lock_guard file_held(vp, VL_SHARED);
    rw_guard held(veriexec_op_lock, RW_READER);
    const veriexec_file* entry = veriexec_get(vp);
    if (!entry)
        return ENOENT;
    describe_entry(entry, record);
    return 0;
}

void veriexec_dump(prop_array* records)
{
    auto add_named = [](void* datum, void* array) {
        if (auto entry = static_cast<const veriexec_file*>(datum); entry->name) {
            prop_ref record(prop_dictionary_create());
            describe_entry(entry, record);
            prop_array_add(static_cast<prop_array*>(array), record);
        }
    };

    for (mount_iterator mounts; mount* mp = mounts.next();) {
        // Taken anew for each mount, so the list is not one snapshot: entries can change between
        // two mounts.
        rw_guard held(veriexec_op_lock, RW_READER);
        fileassoc_table_run(mp, veriexec_hook, add_named, records);
    }
}

void veriexec_table_init()
{
    if (const int error = fileassoc_register("veriexec", veriexec_file_free, &veriexec_hook))
        panic("Veriexec: Can't register fileassoc: error=%d", error);
    if (mount_specific_key_create(&veriexec_mountspecific_key, veriexec_mountspecific_dtor))
        panic("Veriexec: Can't create mountspecific key");

    add_digest<SHA256_CTX, SHA256_Init, SHA256_Update, SHA256_Final>("SHA256", SHA256_DIGEST_LENGTH);
    add_digest<SHA384_CTX, SHA384_Init, SHA384_Update, SHA384_Final>("SHA384", SHA384_DIGEST_LENGTH);
    add_digest<SHA512_CTX, SHA512_Init, SHA512_Update, SHA512_Final>("SHA512", SHA512_DIGEST_LENGTH);
}

static int sysctl_kern_veriexec_strict(const sysctl_request& rq)
{
    int level = veriexec_strict;
    TRY(sysctl_exchange(rq, &level));
    // The level can only be raised: at 2, writing 1 fails with EPERM. An equal level passes.
    if (level < veriexec_strict)
        return EPERM;
    veriexec_strict = level;
    return 0;
}

static int sysctl_kern_veriexec_algorithms(const sysctl_request& rq)
{
    return sysctl_reply_string(rq, veriexec_fp_names ?: "");
}

SYSCTL_SETUP(sysctl_kern_veriexec_setup)
{
    const auto node = sysctl_dir(log, {CTL_KERN}).node("veriexec", "Veriexec");
    node.value("verbose", "Veriexec verbose level", &veriexec_verbose, {.flags = SYSCTL_F_READWRITE});
    node.computed<int>("strict", "Veriexec strict level", sysctl_kern_veriexec_strict,
                       {.flags = SYSCTL_F_READWRITE});
    node.computed<char>("algorithms", "Veriexec supported hashing algorithms",
                        sysctl_kern_veriexec_algorithms);
    // table_create() hangs its nodes below this path, so it must be set before the first file is
    // loaded.
    veriexec_count_node = node.node("count", "Number of fingerprints on mount(s)").path();
}
