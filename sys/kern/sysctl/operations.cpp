// The engine's operations, which a negative number at the end of a path asks for on the node before it.
#include "kern/alloc/kmem.h"
#include "kern/exec/emul.h"
#include "kern/proc/proc.h"
#include "kern/sysctl/tree.h"
#include "lib/string.h"

// Lists, adds, removes and describes the children of a node, and passes mapping requests on to a
// child's own handler. An operation checks the node and path first, then fetches the caller's
// record, and leaves the changing of the tree to the sysctl_ functions that it calls. Replies
// built here go through a sysctl_output, and *oldlenp gets the size of the whole answer, not of
// the part that fitted. Changes rely on the tree being locked as writer, which a request with a
// new value brings about.
static constexpr size_t DESCRIBE_BUFFER_SIZE = 1024;
// Stays 16 bytes below the scratch size, for what sysctldesc_size() adds to the text. The NUL
// counts: a text of 1007 characters passes, one of 1008 does not.
static constexpr size_t MAX_DESCRIPTION_SIZE = 1008;

static int check_operation(const char* operation, const sysctl_request& rq, int number)
{
    TRY(sysctl_check_version(operation, rq.node));
    if (type_of(rq.node) != SYSCTL_TYPE_NODE)
        return ENOTDIR;
    return rq.namelen == 1 && rq.name[0] == number ? 0 : EINVAL;
}

// Every operation takes a node record as its new value.
static int fetch_record(const sysctl_request& rq, sysctlnode* record)
{
    if (!rq.newp || rq.newlen != sizeof(*record))
        return EINVAL;
    TRY(sysctl_copyin(rq.l, rq.newp, record, sizeof(*record)));
    return has_current_version(record) ? 0 : EINVAL;
}

static int put_record(sysctl_output* out, lwp* l, const sysctlnode* node)
{
    sysctlnode record = *node;
    // An immediate value lies in the record itself, so a caller who may not read the node would
    // see it there.
    if (has_flag(node, SYSCTL_F_IMMEDIATE) && sysctl_authorize_read(l, node) != 0)
        record.sysctl_quad = 0;
    return out->put(&record, sizeof(record));
}

static int reply_record(const sysctl_request& rq, const sysctlnode* node)
{
    sysctl_output out(rq);
    TRY(put_record(&out, rq.l, node));
    *rq.oldlenp = out.needed();
    return 0;
}

// The queried node's twin in the tree that the caller's emulation lays over this one, or null.
static const sysctlnode* overlay_node(const sysctl_request& rq)
{
    // To sysctl_locate() a null start means the real root, so a missing overlay is caught first.
    // rq.name - rq.oname counts the elements before the operation: 2 for a path of two numbers and
    // the operation.
    const sysctlnode* overlay = rq.l ? rq.l->process->emul->sysctl_overlay : nullptr;
    return overlay && sysctl_locate(rq.l, rq.oname, rq.name - rq.oname, &overlay, nullptr) == 0 ? overlay
                                                                                                : nullptr;
}

int sysctl_query(const sysctl_request& rq)
{
    TRY(check_operation(__func__, rq, SYSCTL_OP_QUERY));
    sysctlnode query;
    TRY(fetch_record(rq, &query));
    if (!sysctl_version_is_current(&query, rq.node))
        return EINVAL;

    const sysctlnode* const overlay = overlay_node(rq);
    sysctl_output out(rq);
    for (const sysctlnode& child : children_of(rq.node)) {
        // A leaf in the overlay replaces the child's record; beside an inner twin the child itself
        // is shown. Nodes that only the overlay has are not listed.
        const sysctlnode* twin = overlay ? sysctl_find_child(overlay, child.sysctl_number) : nullptr;
        TRY(put_record(&out, rq.l, twin && type_of(twin) != SYSCTL_TYPE_NODE ? twin : &child));
    }
    *rq.oldlenp = out.needed();
    return 0;
}

static int authorize_change(const sysctl_request& rq, kauth_system_request request)
{
    TRY(sysctl_authorize(rq.l, request, rq.node));
    return rq.l && !has_flag(rq.node, SYSCTL_F_READWRITE) ? EPERM : 0;
}

int sysctl_create(const sysctl_request& rq)
{
    const bool by_symbol = rq.namelen == 1 && rq.name[0] == SYSCTL_OP_CREATESYM;
    TRY(check_operation(__func__, rq, by_symbol ? SYSCTL_OP_CREATESYM : SYSCTL_OP_CREATE));
    TRY(authorize_change(rq, KAUTH_SYSTEM_SYSCTL_ADD));

    sysctlnode record, *child;
    TRY(fetch_record(rq, &record));
    const int error = sysctl_add_child(rq.l, const_cast<sysctlnode*>(rq.node), &record, by_symbol, &child);
    // On EEXIST, child is the node in the way: its record is sent back, and the caller still gets
    // the error.
    if (error == 0 || error == EEXIST)
        TRY(reply_record(rq, child));
    return error;
}

int sysctl_destroy(const sysctl_request& rq)
{
    TRY(check_operation(__func__, rq, SYSCTL_OP_DESTROY));
    TRY(authorize_change(rq, KAUTH_SYSTEM_SYSCTL_DELETE));

    sysctlnode record, removed;
    TRY(fetch_record(rq, &record));
    // The record is saved in removed before the drop, after which the slot is freed or holds a
    // sibling.
    TRY(sysctl_remove_child(const_cast<sysctlnode*>(rq.node), record.sysctl_number, record.sysctl_name,
                            record.sysctl_version, &removed));
    return reply_record(rq, &removed);
}

static int change_description(const sysctl_request& rq, const sysctlnode* record, const kmem_buffer& scratch)
{
    TRY(sysctl_authorize(rq.l, KAUTH_SYSTEM_SYSCTL_DESCRIBE, rq.node));
    sysctlnode* const child = sysctl_find_child(rq.node, record->sysctl_number);
    if (!child)
        return ENOENT;
    if (record->sysctl_version != 0 && record->sysctl_version != child->sysctl_version)
        return EINVAL;
    TRY(sysctl_check_changeable(child));
    // A process may only give a first description; the kernel may also replace one.
    if (has_flag(child, SYSCTL_F_PERMANENT) || (rq.l && child->sysctl_description))
        return EPERM;

    // A process's text has to be copied, as its address is of no use once the request is over. The
    // kernel's is kept by pointer unless SYSCTL_F_OWNDESC asks for a copy. A failed fetch leaves
    // the node as it was.
    const bool copy = rq.l || has_flag(record, SYSCTL_F_OWNDESC);
    if (copy)
        TRY(sysctl_copyinstr(rq.l, record->sysctl_description, scratch.data(), scratch.size(), nullptr));
    sysctl_set_description(child, copy ? kmem_strdup(scratch.data()) : record->sysctl_description, copy);
    return 0;
}

static int put_description(sysctl_output* out, const sysctlnode* node, const kmem_buffer& scratch)
{
    const char* text = node->sysctl_description;
    if (!text || strlen(text) >= MAX_DESCRIPTION_SIZE)
        text = "";

    const uint32_t length = strlen(text) + 1;
    // The scratch buffer is used again for each child, so padding left uncleared would carry bytes
    // of the record before.
    memset(scratch.data(), 0, sysctldesc_size(length));
    *scratch.as<sysctldesc>() = {node->sysctl_number, node->sysctl_version, length};
    memcpy(scratch.data() + sizeof(sysctldesc), text, length);
    return out->put(scratch.data(), sysctldesc_size(length));
}

int sysctl_describe(const sysctl_request& rq)
{
    TRY(check_operation("sysctl_query", rq, SYSCTL_OP_DESCRIBE));
    const kmem_buffer scratch(DESCRIBE_BUFFER_SIZE, KM_NOSLEEP);
    if (!scratch)
        return ENOMEM;

    sysctlnode record;
    if (rq.newp) {
        TRY(fetch_record(rq, &record));
        if (record.sysctl_description)
            TRY(change_description(rq, &record, scratch));
    }

    sysctl_output out(rq);
    for (const sysctlnode& child : children_of(rq.node)) {
        // record is filled only if there is a new value, so newp has to be tested first.
        if ((!rq.newp || child.sysctl_number == record.sysctl_number) &&
            sysctl_authorize_read(rq.l, &child) == 0)
            TRY(put_description(&out, &child, scratch));
    }
    *rq.oldlenp = out.needed();
    // Asking for one child that is missing or unreadable is an error; an empty listing is not.
    return rq.newp && out.needed() == 0 ? ENOENT : 0;
}

int sysctl_mmap(const sysctl_request& rq)
{
    TRY(sysctl_check_version(__func__, rq.node));
    if (!rq.l)
        return EPERM;
    sysctlnode record;
    TRY(fetch_record(rq, &record));
    if (rq.namelen != 1)
        return EOPNOTSUPP;

    // The handler gets the caller's request with only the node changed: name still holds the
    // operation, and newp the record.
    sysctl_request forwarded = rq;
    TRY(sysctl_locate(rq.l, &record.sysctl_number, 1, &forwarded.node, nullptr));
    if (!forwarded.node->sysctl_handler || !has_flag(forwarded.node, SYSCTL_F_MMAP))
        return EOPNOTSUPP;
    return forwarded.node->sysctl_handler(forwarded);
}
