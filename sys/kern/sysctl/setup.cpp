// How the kernel creates its nodes, and the logs through which it removes them again.
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/sync/rwlock.h"
#include "kern/sysctl/tree.h"
#include "lib/list.h"
#include "lib/string.h"

// Nodes move, so a log knows them by path.
struct sysctl_log_entry {
    slist_link<sysctl_log_entry> link;
    uint32_t version; // tells a leaf from a later one of the same number; 0 for an inner node
    uint32_t type;
    sysctl_path path;
};

struct sysctllog {
    const sysctlnode* root;
    slist<sysctl_log_entry, &sysctl_log_entry::link> entries; // newest first
};

// Adds the node to the log as a path from its tree's root, making the log on first use. A log
// serves one tree: a node of another is reported and not logged, so teardown will not remove it.
static void log_node(sysctllog** log, const sysctlnode* node)
{
    const sysctlnode* const root = sysctl_root_of(node);
    if (!*log) {
        *log = kmem_new<sysctllog>();
        (*log)->root = root;
    }
    if ((*log)->root != root)
        return printf("sysctl: log %p root mismatch (%p)\n", (*log)->root, root);

    kmem_ptr<sysctl_log_entry> entry;
    entry->type = type_of(node);
    // A change below an inner node renews that node's version too, so a recorded one would soon
    // stop matching. sysctl_remove_child() takes 0 as any version.
    entry->version = entry->type == SYSCTL_TYPE_NODE ? 0 : node->sysctl_version;
    for (const sysctlnode* step = node; step != root; step = step->sysctl_parent)
        entry->path.length++;
    if (entry->path.length > SYSCTL_MAX_DEPTH)
        return;
    // Fills the path from its end while climbing: for a node at 1.5.9, number[2] gets 9, then
    // number[1] 5 and number[0] 1.
    for (unsigned i = entry->path.length; i > 0; node = node->sysctl_parent)
        entry->path.number[--i] = node->sysctl_number;
    (*log)->entries.push_front(entry.release());
}

static int check_path(const sysctl_path& path)
{
    return path.length > SYSCTL_MAX_DEPTH ? ENAMETOOLONG : path.length == 0 ? EINVAL : 0;
}

static int last_number(const sysctl_path& path) { return path.number[path.length - 1]; }

// Finds the node that the path's last number belongs under. The path must not be empty, as its
// unsigned length would wrap; check_path() sees to that for the callers' paths.
static int locate_parent(const sysctlnode* from, const sysctl_path& path, sysctlnode** parent)
{
    TRY(sysctl_locate(nullptr, path.number, path.length - 1, &from, nullptr));
    *parent = const_cast<sysctlnode*>(from);
    return 0;
}

static int fill_record(sysctlnode* record, const sysctl_node_spec& spec, int number)
{
    clear_record(record);
    // strlcpy() returns the full length of the name, so this catches one that was cut short.
    if (strlcpy(record->sysctl_name, spec.name, SYSCTL_NAME_SIZE) >= SYSCTL_NAME_SIZE)
        return ENAMETOOLONG;
    record->sysctl_flags = SYSCTL_VERSION | spec.type | spec.flags;
    record->sysctl_number = number;
    record->sysctl_size = spec.size;
    record->sysctl_handler = spec.handler;

    // A bool is brought to 0 or 1 first: sysctl_add_child() copies only sizeof(bool) bytes of it,
    // and a value of 256 would lose its one set bit.
    if (spec.flags & (SYSCTL_F_IMMEDIATE | SYSCTL_F_ALIAS))
        record->sysctl_quad = spec.type == SYSCTL_TYPE_BOOL ? spec.immediate != 0 : spec.immediate;
    else if (spec.type != SYSCTL_TYPE_NODE)
        record->sysctl_data = const_cast<void*>(spec.data);
    // The data here is an address, not a symbol's name. sysctl_add_child() would take this number
    // too, and just assign a free one.
    return number == SYSCTL_OP_CREATESYM ? EINVAL : 0;
}

// Many set-up functions declare the same inner nodes.
static bool will_do(const sysctlnode* existing, const sysctlnode* wanted)
{
    // With SYSCTL_OP_CREATE the name and handler decide; a caller that asks for a certain number
    // must find the node under it.
    return strcmp(existing->sysctl_name, wanted->sysctl_name) == 0 &&
           existing->sysctl_handler == wanted->sysctl_handler &&
           (wanted->sysctl_number == SYSCTL_OP_CREATE || existing->sysctl_number == wanted->sysctl_number);
}

static bool is_inner_node(const sysctlnode* node)
{
    return type_of(node) == SYSCTL_TYPE_NODE && !has_flag(node, SYSCTL_F_ALIAS);
}

// The places, if not null, are from the root: `parent_place` may hold the parent's, and gets it once the
// parent is found; `place` gets the new node's (none where the node is not an inner one that a path could
// go on through).
static int create(sysctllog** log, const sysctlnode* from, int* number, const sysctl_node_spec& spec,
                  const sysctl_path& path, sysctl_place* parent_place, sysctl_place* place)
{
    sysctlnode record, *parent, *node;
    TRY(check_path(path));
    TRY(fill_record(&record, spec, last_number(path)));
    // sysctl_remove_child() refuses permanent nodes, so teardown could not remove one.
    if (log)
        record.sysctl_flags &= ~SYSCTL_F_PERMANENT;

    rw_guard held(sysctl_treelock, RW_WRITER);
    // A remembered parent holds only while the move count stands; otherwise its record may lie
    // elsewhere, and the path is walked again. The count is compared under the lock, so that no
    // move can come between test and use.
    if (parent_place && parent_place->node && parent_place->moves == sysctl_record_moves) {
        parent = parent_place->node;
    } else if (const int error = locate_parent(from, path, &parent)) {
        printf("sysctl_createv: sysctl_locate(%s) returned %d\n", spec.name, error);
        return error;
    } else if (parent_place) {
        *parent_place = {parent, sysctl_record_moves};
    }
    const int error = sysctl_add_child(nullptr, parent, &record, false, &node);
    if (error && !(error == EEXIST && will_do(node, &record))) {
        printf("sysctl_createv: sysctl_create(%s) returned %d\n", spec.name, error);
        return error;
    }

    // A matching node that was there already is logged too, so several logs may name one inner
    // node.
    if (log && !has_flag(node, SYSCTL_F_PERMANENT))
        log_node(log, node);
    if (spec.description && !node->sysctl_description) {
        const bool copy = spec.flags & SYSCTL_F_OWNDESC;
        sysctl_set_description(node, copy ? kmem_strdup(spec.description) : spec.description, copy);
    }
    if (number)
        *number = node->sysctl_number;
    // Taken after the node is in its final slot, as adding it may have moved records and raised
    // the count.
    if (place)
        *place = is_inner_node(node) ? sysctl_place{node, sysctl_record_moves} : sysctl_place{};
    return 0;
}

int sysctl_createv(sysctllog** log, const sysctlnode* from, int* number, const sysctl_node_spec& spec,
                   const sysctl_path& path)
{
    return create(log, from, number, spec, path, nullptr, nullptr);
}

int sysctl_destroyv(const sysctlnode* from, const sysctl_path& path)
{
    TRY(check_path(path));
    rw_guard held(sysctl_treelock, RW_WRITER);
    sysctlnode* parent;
    if (const int error = locate_parent(from, path, &parent))
        return error == ENOENT ? 0 : error;

    const int error = sysctl_remove_child(parent, last_number(path), "", 0, nullptr);
    if (error != ENOTEMPTY)
        return error;

    // Others still use the node, and the caller's text may be about to go away.
    sysctlnode* const node = sysctl_find_child(parent, last_number(path));
    if (node->sysctl_description && !has_flag(node, SYSCTL_F_OWNDESC))
        sysctl_set_description(node, kmem_strdup(node->sysctl_description), true);
    return 0;
}

static int remove_logged(const sysctllog* log, const sysctl_log_entry* entry)
{
    sysctlnode* parent;
    TRY(locate_parent(log->root, entry->path, &parent));
    return sysctl_remove_child(parent, last_number(entry->path), "", entry->version, nullptr);
}

// A node that is gone, has been replaced or holds somebody else's children is passed over.
void sysctl_teardown(sysctllog** log)
{
    if (!log || !*log)
        return;
    rw_guard held(sysctl_treelock, RW_WRITER);
    // The newest go first, so that children leave before the parents made ahead of them; a parent
    // tried earlier would fail with ENOTEMPTY and stay.
    while (sysctl_log_entry* entry = (*log)->entries.pop_front()) {
        remove_logged(*log, entry);
        kmem_delete(entry);
    }
    // Clearing *log makes a second teardown do nothing and lets later nodes start a fresh log.
    kmem_delete(std::exchange(*log, nullptr));
}

void sysctl_log_print(const sysctllog* log)
{
    printf("root %p size %zu content", log->root, log->entries.count());
    for (const sysctl_log_entry* entry : log->entries) {
        printf(" version %d type %d len %d:", entry->version, entry->type, entry->path.length);
        for (unsigned i = 0; i < entry->path.length; i++)
            printf(" %d", entry->path.number[i]);
    }
    printf(" end\n");
}

// Empties the subtree from the bottom without recursion: it goes down through last children, drops
// a childless node and continues at its parent, until top has no children. With A and B below top
// and C below B, the order is C, B, A. Taking the last child spares moving its siblings. top
// itself stays, and permanent nodes go like the others.
void sysctl_free(sysctlnode* top)
{
    if (!top)
        top = &sysctl_root;
    if (sysctl_check_version(__func__, top) != 0)
        return;

    rw_guard held(sysctl_treelock, RW_WRITER);
    for (sysctlnode* node = top; node != top || children_of(top).count != 0;) {
        if (const sysctl_children children = children_of(node); children.count != 0) {
            node = children.end() - 1;
        } else {
            sysctlnode* const child = std::exchange(node, node->sysctl_parent);
            sysctl_drop_child(node, child);
        }
    }
}

// One record is returned on every way out, so that it is made in the caller's place and not copied there.
sysctl_dir sysctl_dir::add(sysctl_node_spec spec, int number) const
{
    // The copy also hands on an earlier error, so a chain of calls after a failure adds nothing.
    sysctl_dir child = *this;
    if (error_)
        return child;
    // sysctl_add_child() accepts permanent nodes only until the root is permanent itself, so the
    // root's flag tells whether the system is still starting. create() takes the flag off again
    // where there is a log.
    if (!has_flag(&sysctl_root, SYSCTL_F_PERMANENT))
        spec.flags |= SYSCTL_F_PERMANENT;

    child.path_.append(number);
    // place_ is remembered although the method is const: it can spare the next node added here the
    // walk to its parent.
    child.error_ = create(log_, nullptr, &number, spec, child.path_, &place_, &child.place_);
    // Puts the assigned number in place of SYSCTL_OP_CREATE, so that nodes added below find their
    // parent. The index is in range, as create() has refused too long a path.
    if (!child.error_)
        child.path_.number[path_.length] = number;
    return child;
}

sysctl_dir sysctl_dir::node(const char* name, const char* description, const sysctl_options& options) const
{
    return leaf(SYSCTL_TYPE_NODE, name, description, nullptr, 0, options);
}

sysctl_dir sysctl_dir::leaf(sysctl_type type, const char* name, const char* description,
                            const volatile void* data, size_t size, const sysctl_options& options) const
{
    return add({options.flags, type, name, description, options.handler, 0, data, size}, options.number);
}

sysctl_dir sysctl_dir::immediate(sysctl_type type, const char* name, const char* description, uint64_t value,
                                 const sysctl_options& options) const
{
    // Data and size are left out: the value travels in the record, and sysctl_add_child() sets the
    // size by type.
    return add({options.flags | SYSCTL_F_IMMEDIATE, type, name, description, options.handler, value},
               options.number);
}
