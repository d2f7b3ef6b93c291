// Finding a node, passing a request to it, and reading and writing plain values.
#include "arch/mips/copy.h"
#include "crypto/blake2/blake2s.h"
#include "kern/alloc/kmem.h"
#include "kern/entropy/cprng.h"
#include "kern/entropy/entropy.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/sync/once.h"
#include "kern/sync/rwlock.h"
#include "kern/sysctl/tree.h"
#include "kern/trace/ktrace.h"
#include "lib/string.h"
#include "syscalls/sysctl.h"

// Carries a sysctl request from the system call to the value it names and back. sys___sysctl
// copies in the path, old_sysctl takes the tree lock, and sysctl_dispatch has sysctl_locate walk
// the path before it calls a handler, runs an operation or falls back to sysctl_lookup. Plain
// values, and those of handlers that use it, go through sysctl_exchange, which checks rights,
// sends out the old value and only then stores the new one. A null lwp marks a request from the
// kernel itself: its pointers are kernel addresses and sysctl_authorize lets it pass.
static constexpr int LAST_FIXED_NUMBER = 1024;
static constexpr unsigned MAX_ALIASES = 4;
static constexpr int NO_DESCRIPTOR = -1;

// Its number is the last dynamic number handed out, its version the tree's.
constinit sysctlnode sysctl_root = {
    .sysctl_flags = SYSCTL_VERSION | SYSCTL_F_ROOT | SYSCTL_F_READWRITE | SYSCTL_TYPE_NODE,
    .sysctl_name = {"(root)"},
    .sysctl_size = sizeof(sysctlnode),
};

rwlock sysctl_treelock;
mutex sysctl_file_marker_lock;

void sysctl_init()
{
    rw_init(&sysctl_treelock);
    mutex_init(&sysctl_file_marker_lock, MUTEX_DEFAULT, IPL_NONE);
    // Must precede the creation of nodes, since dynamic numbers count on from the root's number
    // and have to stay above the fixed ones.
    sysctl_root.sysctl_number = LAST_FIXED_NUMBER;
    sysctl_defer_order();
    sysctl_basenode_init();
    for (sysctl_setup_fn* setup : link_set_sysctl_funcs())
        setup(nullptr);
    sysctl_restore_order();
}

void sysctl_finalize() { sysctl_root.sysctl_flags |= SYSCTL_F_PERMANENT; }

void sysctl_lock(bool writer)
{
    lwp* const l = curlwp;
    // The mode is kept in the thread, not passed around, so that sysctl_relock can take the lock
    // again the same way after it was dropped midway through a request.
    l->private_flags = writer ? l->private_flags | LPF_SYSCTL_WRITER : l->private_flags & ~LPF_SYSCTL_WRITER;
    sysctl_relock();
}

void sysctl_relock()
{
    rw_enter(&sysctl_treelock, (curlwp->private_flags & LPF_SYSCTL_WRITER) ? RW_WRITER : RW_READER);
}

void sysctl_unlock() { rw_exit(&sysctl_treelock); }

int sysctl_copyin(lwp* l, const void* from, void* to, size_t length)
{
    if (!l)
        return kcopy(from, to, length);
    const int error = copyin(user_ptr(from), to, length);
    if (unlikely(ktrace_on))
        ktr_mibio(NO_DESCRIPTOR, UIO_WRITE, user_ptr(from), length, error);
    return error;
}

int sysctl_copyout(lwp* l, const void* from, void* to, size_t length)
{
    if (!l)
        return kcopy(from, to, length);
    const int error = copyout(from, user_ptr(to), length);
    if (unlikely(ktrace_on))
        ktr_mibio(NO_DESCRIPTOR, UIO_READ, user_ptr(to), length, error);
    return error;
}

int sysctl_copyinstr(lwp* l, const void* from, void* to, size_t length, size_t* done)
{
    if (l)
        return copyinstr(user_ptr(from), static_cast<char*>(to), length, done);
    return copystr(static_cast<const char*>(from), static_cast<char*>(to), length, done);
}

// Moves on by `stride`, the record size the reader expects, whatever the record's real size. With
// an 80-byte record and a stride of 100, 80 bytes are copied and the next record starts at 100;
// with a stride of 60 the record is cut to 60. Running out of room is not an error here: needed_
// goes on counting so that the caller can tell.
int sysctl_output::put(const void* record, size_t size, size_t stride)
{
    needed_ += stride;
    if (!fits(stride)) {
        room_ = 0; // so that a smaller record does not slip in after the gap
        return 0;
    }
    TRY(sysctl_copyout(rq_.l, record, static_cast<char*>(rq_.oldp) + written_, min(size, stride)));
    written_ += stride;
    room_ -= stride;
    return 0;
}

int sysctl_check_version(const char* operation, const sysctlnode* node)
{
    if (likely(has_current_version(node)))
        return 0;
    printf("%s: rnode %p wrong version\n", operation, node);
    return EINVAL;
}

int sysctl_authorize(lwp* l, kauth_system_request request, const sysctlnode* node)
{
    return l ? kauth_authorize_system(l->cred, KAUTH_SYSTEM_SYSCTL, request, node) : 0;
}

int sysctl_authorize_read(lwp* l, const sysctlnode* node)
{
    return has_flag(node, SYSCTL_F_PRIVATE) ? sysctl_authorize(l, KAUTH_SYSTEM_SYSCTL_PRIVATE, node) : 0;
}

sysctlnode* sysctl_root_of(const sysctlnode* node)
{
    while (node->sysctl_parent)
        node = node->sysctl_parent;
    return const_cast<sysctlnode*>(node);
}

sysctlnode* sysctl_find_child(const sysctlnode* parent, int number)
{
    for (sysctlnode& child : children_of(parent)) {
        if (child.sysctl_number == number)
            return &child;
    }
    return nullptr;
}

static const sysctlnode* resolve_child(const sysctlnode* parent, int number)
{
    const sysctl_children children = children_of(parent);
    // A first child with SYSCTL_F_ANYNUMBER stands for every number from 0 up. Negative numbers
    // are left out because sysctl_dispatch takes them for operations when no child matches.
    if (children.count != 0 && has_flag(children.first, SYSCTL_F_ANYNUMBER) && number >= 0)
        return children.first;

    const sysctlnode* child = sysctl_find_child(parent, number);
    // Follows at most four aliases in a row; a fifth gives null, so aliases that point at each
    // other end in ENOENT and not in an endless loop.
    for (unsigned aliases = 0; child && has_flag(child, SYSCTL_F_ALIAS); aliases++)
        child = aliases < MAX_ALIASES ? sysctl_find_child(parent, child->sysctl_alias) : nullptr;
    return child;
}

// On failure `*node` stays at the last node reached and `*consumed` says how many numbers led
// there; sysctl_dispatch relies on both. Each node is checked for privacy before its children are
// searched, but the final node is left to the caller.
int sysctl_locate(lwp* l, const int* name, unsigned namelen, const sysctlnode** node, unsigned* consumed)
{
    unsigned unwanted;
    unsigned& depth = consumed ? *consumed : unwanted;
    depth = 0;
    if (!*node)
        *node = &sysctl_root;
    if (!has_current_version(*node)) {
        printf("sysctl_locate: pnode %p wrong version\n", *node);
        return EINVAL;
    }

    for (; depth < namelen; depth++) {
        TRY(sysctl_authorize_read(l, *node));
        if (type_of(*node) != SYSCTL_TYPE_NODE)
            return ENOTDIR;
        const sysctlnode* child = resolve_child(*node, name[depth]);
        if (!child)
            return ENOENT;
        *node = child;
    }
    return 0;
}

static int run_operation(const sysctl_request& rq)
{
    switch (rq.name[0]) {
    case SYSCTL_OP_QUERY:
        return sysctl_query(rq);
    case SYSCTL_OP_CREATE:
    case SYSCTL_OP_CREATESYM:
        return rq.newp ? sysctl_create(rq) : EINVAL;
    case SYSCTL_OP_DESTROY:
        return rq.newp ? sysctl_destroy(rq) : EINVAL;
    case SYSCTL_OP_MMAP:
        return sysctl_mmap(rq);
    case SYSCTL_OP_DESCRIBE:
        return sysctl_describe(rq);
    default:
        return EOPNOTSUPP;
    }
}

int sysctl_dispatch(const sysctl_request& request)
{
    // A stale node has to be turned away here, because the handler below is called before the
    // error from sysctl_locate is looked at.
    if (request.node)
        TRY(sysctl_check_version(__func__, request.node));

    sysctl_request rq = request;
    unsigned consumed;
    const int error = sysctl_locate(rq.l, rq.name, rq.namelen, &rq.node, &consumed);
    rq.name += consumed;
    rq.namelen -= consumed;

    // A handler gets whatever follows its node in the path, such as a process id, to make of what it will.
    if (rq.node->sysctl_handler) {
        TRY(sysctl_authorize_read(rq.l, rq.node));
        return rq.node->sysctl_handler(rq);
    }
    // An operation is the last number of a path and works on the node before it. If two numbers
    // are left over, or one that is not negative, the answer stays ENOENT.
    if (error == ENOENT && rq.namelen == 1 && rq.name[0] < 0)
        return run_operation(rq);
    return error ? error : sysctl_lookup(rq);
}

// The answer is cut to the buffer, but its whole size is reported.
static int reply(const sysctl_request& rq, const void* data, size_t size)
{
    // `*oldlenp` holds the room on the way in and the full size on the way out. For 8 bytes and
    // room for 4, 4 are copied and 8 is reported, which old_sysctl turns into ENOMEM.
    const size_t room = std::exchange(*rq.oldlenp, size);
    return rq.oldp ? sysctl_copyout(rq.l, data, rq.oldp, min(size, room)) : 0;
}

// The new value is taken in whole before the old one is touched.
static int store(const sysctl_request& rq, void* data, size_t size)
{
    const uint32_t type = type_of(rq.node);
    // A string may be shorter than its field, while any other type must match the size exactly.
    if (type == SYSCTL_TYPE_STRING ? rq.newlen > size : rq.newlen != size)
        return EINVAL;

    const kmem_buffer value(size, KM_NOSLEEP);
    if (!value)
        return ENOMEM;
    TRY(sysctl_copyin(rq.l, rq.newp, value.data(), rq.newlen));
    // A string that fills the field must bring its own terminator, or the strlen in
    // sysctl_exchange would later run past the end.
    if (type == SYSCTL_TYPE_STRING && value[size - 1] != '\0')
        return EINVAL;

    // Any nonzero byte becomes 1, so a bool never holds another value. Values of other types are
    // also fed to the entropy pool.
    if (type == SYSCTL_TYPE_BOOL)
        value[0] = value[0] != 0;
    else
        rnd_add_data(nullptr, value.data(), rq.newlen, 0);
    return kcopy(value.data(), data, size);
}

// Type, flags and rights come from `rq.node`, but the value from `data`, so a handler can pass a
// local copy and check what was written before using it.
int sysctl_exchange(const sysctl_request& rq, void* data, size_t size)
{
    const sysctlnode* const node = rq.node;
    TRY(sysctl_check_version("sysctl_lookup", node));
    if (type_of(node) == SYSCTL_TYPE_NODE || rq.namelen != 0)
        return EINVAL;

    TRY(sysctl_authorize_read(rq.l, node));
    if (rq.is_write()) {
        // SYSCTL_F_ANYWRITE waives only the privilege check; the node must still be marked
        // writable.
        if (!has_flag(node, SYSCTL_F_ANYWRITE))
            TRY(sysctl_authorize(rq.l, KAUTH_SYSTEM_SYSCTL_MODIFY, node));
        if (!has_flag(node, SYSCTL_F_READWRITE))
            return EPERM;
    }

    // Strings are sent with their terminator and at their present length, not at the size of their
    // field. If this reply fails, nothing is stored.
    TRY(reply(rq, data, type_of(node) == SYSCTL_TYPE_STRING ? strlen(static_cast<char*>(data)) + 1 : size));
    return rq.is_write() ? store(rq, data, size) : 0;
}

static void* value_of(const sysctlnode* node)
{
    // An immediate value lives in the node itself, so a write to it changes the node.
    return has_flag(node, SYSCTL_F_IMMEDIATE) ? const_cast<uint64_t*>(&node->sysctl_quad) : node->sysctl_data;
}

int sysctl_lookup(const sysctl_request& rq)
{
    return sysctl_exchange(rq, value_of(rq.node), rq.node->sysctl_size);
}

int sysctl_reply_string(const sysctl_request& rq, const char* text)
{
    // The size of 0 makes store() refuse a new value of one byte or more, which keeps the constant
    // text from being written. The node must be of string type, as only then does the reply's
    // length come from the text.
    return sysctl_exchange(rq, const_cast<char*>(text), 0);
}

int sysctl_needfunc(const sysctl_request& rq)
{
    printf("!!SYSCTL_NEEDFUNC!!\n");
    return rq.newp || rq.namelen != 0 ? EOPNOTSUPP : reply(rq, value_of(rq.node), rq.node->sysctl_size);
}

// A node's handler is called before operations are considered, so it has to pass queries on
// itself.
int sysctl_notavail(const sysctl_request& rq) { return rq.is_query() ? sysctl_query(rq) : EOPNOTSUPP; }

int sysctl_null(const sysctl_request& rq)
{
    *rq.oldlenp = 0;
    return 0;
}

int old_sysctl(const int* name, unsigned namelen, void* oldp, size_t* oldlenp, const void* newp,
               size_t newlen, lwp* l)
{
    const size_t room = oldlenp ? *oldlenp : 0;
    size_t length = room;

    sysctl_lock(newp != nullptr);
    // The path is given twice: sysctl_dispatch moves the first pointer along as numbers are
    // consumed, and the second keeps the start. The null node means the root.
    const int error = sysctl_dispatch({name, namelen, oldp, &length, newp, newlen, name, l, nullptr});
    sysctl_unlock();

    if (oldlenp)
        *oldlenp = length;
    return error == 0 && oldp && length > room ? ENOMEM : error;
}

int sys___sysctl(lwp* l, const sys___sysctl_args& args, syscall_result&)
{
    size_t length = 0;
    if (args.old_length)
        TRY(copyin(args.old_length, &length));

    int name[SYSCTL_MAX_DEPTH];
    // Must come before the copy, which would otherwise overrun the array on the stack.
    if (args.name_length < 1 || args.name_length > SYSCTL_MAX_DEPTH)
        return EINVAL;
    TRY(copyin(args.name, name, args.name_length * sizeof(int)));
    if (unlikely(ktrace_on))
        ktr_mib(name, args.name_length);

    const int error = old_sysctl(name, args.name_length, args.old_value.for_user(), &length,
                                 args.new_value.for_user(), args.new_length, l);
    // The length goes out even after a failure, so that a caller told ENOMEM learns how much room
    // to bring. The request's own error wins over one from this copy.
    const int length_error = args.old_length ? copyout(length, args.old_length) : 0;
    return error ? error : length_error;
}

uint32_t sysctl_map_flags(const sysctl_flag_pair* table, uint32_t bits)
{
    uint32_t exported = 0;
    // The table ends at a zero kernel_bit, and bits without an entry are dropped. With the pairs 1
    // to 4 and 2 to 8, the bits 3 come out as 12.
    for (; table->kernel_bit != 0; table++) {
        if (bits & table->kernel_bit)
            exported |= table->exported_bit;
    }
    return exported;
}

void hash_value(void* out, size_t out_length, const void* data, size_t data_length)
{
    static uint8_t address_key[32];
    static constinit once random_inithook;

    // The key is drawn once, on first use, so equal inputs give equal hashes until reboot and
    // records can still be matched by them. BLAKE2s yields at most 32 bytes, which bounds
    // `out_length`.
    run_once(&random_inithook, [] {
        cprng_strong(kern_cprng, address_key, sizeof(address_key), 0);
        return 0;
    });
    blake2s(out, out_length, address_key, sizeof(address_key), data, data_length);
}

uint64_t sysctl_export_address(const volatile void* address, bool expose)
{
    uint64_t exported = reinterpret_cast<uintptr_t>(address);
    if (!expose)
        hash_value(&exported, sizeof(exported), &address, sizeof(address));
    return exported;
}
