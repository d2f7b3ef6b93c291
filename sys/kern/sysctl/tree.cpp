// Adding nodes to the tree and taking them away.
#include "kern/sysctl/tree.h"

#include "arch/mips/copy.h"
#include "arch/mips/param.h"
#include "kern/alloc/kmem.h"
#include "kern/debugger/ksyms.h"
#include "kern/log/printf.h"
#include "lib/string.h"

#include <array>
#include <limits>

static constexpr unsigned FIRST_CHILD_SLOTS = 8;
static constexpr unsigned MAX_STRING_PAGES = 32;
static constexpr size_t SYMBOL_NAME_SIZE = 128;

// The characters that a name may hold, by their code.
static constexpr auto NAME_CHARACTERS = [] {
    std::array<bool, std::numeric_limits<unsigned char>::max() + 1> allowed{};
    for (int c = 0; c < int(allowed.size()); c++)
        allowed[c] = isalpha(c) || isdigit(c) || c == '-' || c == '_';
    return allowed;
}();

// The name's length, or 0 if it is no valid name.
static size_t valid_name_length(const char (&name)[SYSCTL_NAME_SIZE])
{
    for (unsigned i = 0; i < SYSCTL_NAME_SIZE; i++) {
        const unsigned char c = name[i];
        if (c == '\0')
            return isdigit(name[0]) ? 0 : i;
        if (!NAME_CHARACTERS[c])
            return 0;
    }
    return 0;
}

// Into a cleared record, a word at a time up to the NUL's: the bytes of a caller's record behind its NUL may
// hold anything, and the record's are left zero.
static void copy_name(char (&to)[SYSCTL_NAME_SIZE], const char (&from)[SYSCTL_NAME_SIZE], size_t length)
{
    constexpr size_t WORD = sizeof(uint32_t), BYTE_BITS = 8;
    static_assert(offsetof(sysctlnode, sysctl_name) % WORD == 0 && SYSCTL_NAME_SIZE % WORD == 0);
    auto* const out = reinterpret_cast<uint32_t*>(to);
    const auto* const in = reinterpret_cast<const uint32_t*>(from);
    const size_t last = length / WORD; // the word that holds the NUL
    for (size_t i = 0; i < last; i++)
        out[i] = in[i];
    out[last] = in[last] & ((1u << length % WORD * BYTE_BITS) - 1); // little-endian: the name's bytes are low
}

// The first word of a name as a node holds it: the bytes from its NUL on are clear in every node (see
// copy_name()), but may hold anything in a caller's record.
static uint32_t first_name_word(const char (&name)[SYSCTL_NAME_SIZE], size_t length)
{
    constexpr size_t WORD = sizeof(uint32_t), BYTE_BITS = 8;
    const uint32_t word = reinterpret_cast<const uint32_t*>(name)[0];
    return length >= WORD ? word : word & ((1u << length * BYTE_BITS) - 1);
}

static int find_collision(const sysctlnode* parent, const sysctlnode* record, size_t name_length,
                          sysctlnode** existing)
{
    // An any-number node is an only child, so the first child tells.
    const sysctl_children children = children_of(parent);
    if (children.count != 0 &&
        (has_flag(record, SYSCTL_F_ANYNUMBER) || has_flag(children.first, SYSCTL_F_ANYNUMBER)))
        return EINVAL;
    // In locals, which the comparison of names cannot be taken to change. Names that are the same begin
    // with the same word, which is cheaper to look at than a call, and which fewer names share than a
    // first letter.
    const int number = record->sysctl_number;
    const char* const name = record->sysctl_name;
    const uint32_t word = first_name_word(record->sysctl_name, name_length);
    const auto first_word_of = [](const sysctlnode& child) {
        return reinterpret_cast<const uint32_t*>(child.sysctl_name)[0];
    };
    for (sysctlnode& child : children) {
        // Both loaded before either is tested, so that neither waits.
        const int child_number = child.sysctl_number;
        const uint32_t child_word = first_word_of(child);
        if (child_number == number || (child_word == word && strcmp(child.sysctl_name, name) == 0)) {
            *existing = &child;
            return EEXIST;
        }
    }
    return 0;
}

static int check_flags(lwp* l, const sysctlnode* record, const sysctlnode* root)
{
    if (l && (record->sysctl_handler || has_flag(record, SYSCTL_FLAG_MASK & ~SYSCTL_USER_FLAGS)))
        return EPERM;
    if (has_flag(record, SYSCTL_F_PERMANENT) && has_flag(root, SYSCTL_F_PERMANENT))
        return EPERM;
    if (!has_flag(record, SYSCTL_F_IMMEDIATE))
        return 0;

    const uint32_t type = type_of(record);
    const bool is_scalar = type == SYSCTL_TYPE_INT || type == SYSCTL_TYPE_QUAD || type == SYSCTL_TYPE_BOOL;
    return is_scalar && !has_flag(record, SYSCTL_F_OWNDATA) ? 0 : EINVAL;
}

static int measure_user_string(user_ptr<const void> text, uint32_t* size)
{
    const kmem_buffer page(PAGE_SIZE, KM_NOSLEEP);
    if (!page)
        return ENOMEM;
    for (size_t offset = 0; offset < MAX_STRING_PAGES * PAGE_SIZE; offset += PAGE_SIZE) {
        size_t length;
        const int error = copyinstr(text + offset, page.data(), PAGE_SIZE, &length);
        if (error != ENAMETOOLONG) {
            *size = error ? 0 : offset + length;
            return error;
        }
    }
    return ERANGE;
}

static int settle_string_size(lwp* l, sysctlnode* record)
{
    if (record->sysctl_size != 0)
        return 0;
    if (!record->sysctl_data)
        return record->sysctl_handler ? 0 : EINVAL;
    if (l)
        return measure_user_string(user_ptr(record->sysctl_data), &record->sysctl_size);
    record->sysctl_size = strlen(static_cast<char*>(record->sysctl_data)) + 1;
    return 0;
}

static int settle_fixed_size(sysctlnode* record, size_t size)
{
    const size_t asked = std::exchange(record->sysctl_size, size);
    return asked == 0 || asked == size ? 0 : EINVAL;
}

static int settle_size(lwp* l, sysctlnode* record)
{
    switch (type_of(record)) {
    case SYSCTL_TYPE_NODE:
        if (has_flag(record, SYSCTL_F_ALIAS) ? record->sysctl_alias < 0 : record->sysctl_child_slots != 0)
            return EINVAL;
        if (record->sysctl_size || record->sysctl_child_count || record->sysctl_child ||
            has_flag(record, SYSCTL_F_OWNDATA))
            return EINVAL;
        return settle_fixed_size(record, sizeof(sysctlnode));
    case SYSCTL_TYPE_INT:
        return settle_fixed_size(record, sizeof(int32_t));
    case SYSCTL_TYPE_QUAD:
        return settle_fixed_size(record, sizeof(uint64_t));
    case SYSCTL_TYPE_BOOL:
        return settle_fixed_size(record, sizeof(bool));
    case SYSCTL_TYPE_STRING:
        return settle_string_size(l, record);
    case SYSCTL_TYPE_STRUCT:
        return record->sysctl_size != 0 || (record->sysctl_handler && !has_flag(record, SYSCTL_F_OWNDATA))
                   ? 0
                   : EINVAL;
    default:
        return EINVAL;
    }
}

static int copy_initial_value(lwp* l, const sysctlnode* record, void** data)
{
    kmem_buffer value(record->sysctl_size, KM_NOSLEEP);
    if (!value)
        return ENOMEM;
    if (record->sysctl_data)
        TRY(sysctl_copyin(l, record->sysctl_data, value.data(), value.size()));
    if (type_of(record) == SYSCTL_TYPE_STRING)
        value[value.size() - 1] = '\0';
    *data = value.release();
    return 0;
}

static int resolve_symbol(lwp* l, void** data)
{
    char name[SYMBOL_NAME_SIZE];
    TRY(sysctl_copyinstr(l, *data, name, sizeof(name), nullptr));
    unsigned long address;
    TRY(ksyms_getval(nullptr, name, &address, KSYMS_EXTERN));
    *data = reinterpret_cast<void*>(address);
    return 0;
}

// A process may point a node at a kernel variable, but not at what would fault when the node is read.
static int probe_kernel_address(const void* data)
{
    char byte;
    return reinterpret_cast<vaddr_t>(data) < VM_MAXUSER_ADDRESS ? EFAULT : kcopy(data, &byte, sizeof(byte));
}

static int settle_value(lwp* l, const sysctlnode* record, bool by_symbol, sysctlnode* node)
{
    if (type_of(record) == SYSCTL_TYPE_NODE) {
        node->sysctl_alias = record->sysctl_alias;
        return 0;
    }
    if (has_flag(record, SYSCTL_F_IMMEDIATE)) {
        memcpy(&node->sysctl_quad, &record->sysctl_quad, record->sysctl_size);
        if (type_of(record) == SYSCTL_TYPE_BOOL)
            node->sysctl_bool = node->sysctl_bool != 0;
        return 0;
    }
    if (has_flag(record, SYSCTL_F_OWNDATA) && record->sysctl_size != 0)
        return copy_initial_value(l, record, &node->sysctl_data);

    node->sysctl_flags &= ~SYSCTL_F_OWNDATA;
    node->sysctl_data = record->sysctl_data;
    if (!node->sysctl_data)
        return record->sysctl_handler ? 0 : EINVAL;
    if (by_symbol)
        TRY(resolve_symbol(l, &node->sysctl_data));
    return l ? probe_kernel_address(node->sysctl_data) : 0;
}

// In line, four words loaded before they are stored: as a loop, the copy moved 16 bytes a pass, and a
// word stored straight after its load waits for it.
[[gnu::always_inline]] static inline void copy_record(sysctlnode* to, const sysctlnode* from)
{
    constexpr size_t GROUP = 4;
    static_assert(sizeof(sysctlnode) % (GROUP * sizeof(uint32_t)) == 0);
    auto* const words = reinterpret_cast<uint32_t*>(to);
    const auto* const source = reinterpret_cast<const uint32_t*>(from);
#pragma GCC unroll 6
    for (size_t i = 0; i < sizeof(sysctlnode) / sizeof(uint32_t); i += GROUP) {
        const uint32_t first = source[i], second = source[i + 1], third = source[i + 2],
                       fourth = source[i + 3];
        words[i] = first;
        words[i + 1] = second;
        words[i + 2] = third;
        words[i + 3] = fourth;
    }
}

uint32_t sysctl_record_moves;

// The children point back at their parent's record, wherever it lies.
static void move_node(sysctlnode* to, const sysctlnode* from)
{
    sysctl_record_moves++;
    copy_record(to, from);
    for (sysctlnode& child : children_of(to))
        child.sysctl_parent = to;
}

// Only the first sysctl_child_count slots of a parent's array are read, and each is written whole before it
// is counted: a new array is left uncleared.
static sysctlnode* new_child_array(unsigned slots)
{
    return static_cast<sysctlnode*>(kmem_alloc(slots * sizeof(sysctlnode), KM_SLEEP));
}

static void make_room(sysctlnode* parent, bool for_only_child)
{
    const unsigned count = parent->sysctl_child_count;
    if (count < parent->sysctl_child_slots)
        return;

    parent->sysctl_child_slots = count ? 2 * count : for_only_child ? 1 : FIRST_CHILD_SLOTS;
    sysctlnode* const old = parent->sysctl_child;
    parent->sysctl_child = new_child_array(parent->sysctl_child_slots);
    for (unsigned i = 0; i < count; i++)
        move_node(&parent->sysctl_child[i], &old[i]);
    kmem_delete_array(old, count);
}

// While the kernel's own set-up functions run, a new child goes behind its siblings, and the tree is put in
// order once they are done: they create hundreds of nodes under "kern" and elsewhere in no order of their
// numbers, and each would have moved every sibling above it, with the parent pointers of that sibling's
// children. Nothing but those functions reads the tree meanwhile, and a look-up by number reads every child.
static bool order_deferred;

void sysctl_defer_order() { order_deferred = true; }

// The children in a new array in the order of their numbers, each record moved once; then theirs.
static void order_children(sysctlnode* parent)
{
    const sysctl_children children = children_of(parent);
    bool ordered = true;
    for (size_t i = 1; i < children.count && ordered; i++)
        ordered = children.first[i - 1].sysctl_number < children.first[i].sysctl_number;
    if (!ordered) {
        const kmem_array<uint32_t> order(children.count);
        for (size_t i = 0; i < children.count; i++) {
            const int number = children.first[i].sysctl_number;
            size_t at = i;
            for (; at > 0 && children.first[order[at - 1]].sysctl_number > number; at--)
                order[at] = order[at - 1];
            order[at] = i;
        }
        const unsigned slots = parent->sysctl_child_slots;
        sysctlnode* const moved = new_child_array(slots);
        for (size_t i = 0; i < children.count; i++)
            move_node(&moved[i], &children.first[order[i]]);
        kmem_delete_array(std::exchange(parent->sysctl_child, moved), slots);
    }
    for (sysctlnode& child : children_of(parent))
        order_children(&child);
}

void sysctl_restore_order()
{
    order_deferred = false;
    order_children(&sysctl_root);
}

// The children are in the order of their numbers, and a dynamic one is mostly above them all: the search
// starts from the last.
static bool number_is_taken(const sysctlnode* parent, int number)
{
    const sysctl_children children = children_of(parent);
    if (order_deferred)
        return sysctl_find_child(parent, number) != nullptr;
    for (const sysctlnode* child = children.end(); child != children.begin();) {
        if ((--child)->sysctl_number <= number)
            return child->sysctl_number == number;
    }
    return false;
}

static int dynamic_number(const sysctlnode* parent)
{
    int number = ++sysctl_root.sysctl_number;
    while (number_is_taken(parent, number))
        number++;
    return number;
}

// `root` is that of the node's tree.
static void mark_changed(sysctlnode* node, const sysctlnode* root)
{
    const uint32_t version = root->sysctl_version + 1;
    for (; node; node = node->sysctl_parent)
        node->sysctl_version = version;
}

static void mark_changed(sysctlnode* node) { mark_changed(node, sysctl_root_of(node)); }

// The new child is made in the slot behind its siblings; out of start-up, it then goes down among them to
// its place by number.
static sysctlnode* insert_child(sysctlnode* parent, sysctlnode* made, const sysctlnode* root)
{
    sysctlnode* slot = made;
    parent->sysctl_child_count++;
    if (!order_deferred && slot != parent->sysctl_child && slot[-1].sysctl_number > made->sysctl_number) {
        sysctlnode node;
        copy_record(&node, made);
        for (; slot != parent->sysctl_child && slot[-1].sysctl_number > node.sysctl_number; slot--)
            move_node(slot, slot - 1);
        copy_record(slot, &node);
    }
    mark_changed(slot, root);
    return slot;
}

static bool tree_is_writable_in(const sysctlnode* root)
{
    return has_flag(root, SYSCTL_F_READWRITE) && has_flag(&sysctl_root, SYSCTL_F_READWRITE);
}

static bool tree_is_writable(const sysctlnode* node) { return tree_is_writable_in(sysctl_root_of(node)); }

static int changeable_in(const sysctlnode* root)
{
    return has_flag(root, SYSCTL_F_PERMANENT) && !tree_is_writable_in(root) ? EPERM : 0;
}

int sysctl_check_changeable(const sysctlnode* node) { return changeable_in(sysctl_root_of(node)); }

bool sysctl_version_is_current(const sysctlnode* record, const sysctlnode* parent)
{
    const uint32_t version = record->sysctl_version;
    return version == 0 || version == parent->sysctl_version ||
           version == sysctl_root_of(parent)->sysctl_version;
}

// `name_length` gets that of the record's name.
static int check_place(const sysctlnode* parent, const sysctlnode* root, const sysctlnode* record,
                       size_t* name_length)
{
    TRY(changeable_in(root));
    if (type_of(parent) != SYSCTL_TYPE_NODE)
        return ENOTDIR;
    if (has_flag(parent, SYSCTL_F_ALIAS)) {
        printf("sysctl_create: attempt to add node to aliased node %p\n", parent);
        return EINVAL;
    }

    const int number = record->sysctl_number;
    const bool number_is_valid = number >= 0 || number == SYSCTL_OP_CREATE || number == SYSCTL_OP_CREATESYM;
    if (!number_is_valid || record->sysctl_parent)
        return EINVAL;
    *name_length = valid_name_length(record->sysctl_name);
    return *name_length != 0 ? 0 : EINVAL;
}

int sysctl_add_child(lwp* l, sysctlnode* parent, sysctlnode* record, bool by_symbol, sysctlnode** child)
{
    // The new node's tree is the parent's, whose root the checks and the marking of the change ask for.
    const sysctlnode* const root = sysctl_root_of(parent);
    size_t name_length;
    TRY(check_place(parent, root, record, &name_length));
    TRY(find_collision(parent, record, name_length, child));
    if (!sysctl_version_is_current(record, parent))
        return EINVAL;
    TRY(check_flags(l, record, root));
    TRY(settle_size(l, record));

    // Made where it is to be counted, behind the siblings: a slot that is not counted is never read, so one
    // left unfinished by an error is no child.
    make_room(parent, has_flag(record, SYSCTL_F_ANYNUMBER));
    sysctlnode* const node = &parent->sysctl_child[parent->sysctl_child_count];
    clear_record(node);
    node->sysctl_flags = record->sysctl_flags & ~SYSCTL_F_OWNDESC;
    copy_name(node->sysctl_name, record->sysctl_name, name_length);
    node->sysctl_size = record->sysctl_size;
    node->sysctl_handler = record->sysctl_handler;
    node->sysctl_parent = parent;
    TRY(settle_value(l, record, by_symbol, node));

    node->sysctl_number = record->sysctl_number >= 0 ? record->sysctl_number : dynamic_number(parent);
    *child = insert_child(parent, node, root);
    return 0;
}

void sysctl_set_description(sysctlnode* node, const char* text, bool owned)
{
    if (has_flag(node, SYSCTL_F_OWNDESC))
        kmem_strfree(node->sysctl_description);
    node->sysctl_description = text;
    node->sysctl_flags = (node->sysctl_flags & ~SYSCTL_F_OWNDESC) | (owned ? SYSCTL_F_OWNDESC : 0);
}

static void release_storage(sysctlnode* node)
{
    if (has_flag(node, SYSCTL_F_OWNDATA))
        kmem_free(node->sysctl_data, node->sysctl_size);
    sysctl_set_description(node, nullptr, false);
}

void sysctl_drop_child(sysctlnode* parent, sysctlnode* child)
{
    sysctl_record_moves++;
    release_storage(child);
    for (const sysctlnode* last = &parent->sysctl_child[--parent->sysctl_child_count]; child != last; child++)
        move_node(child, child + 1);
    if (parent->sysctl_child_count == 0)
        kmem_delete_array(std::exchange(parent->sysctl_child, nullptr),
                          std::exchange(parent->sysctl_child_slots, 0));
}

int sysctl_remove_child(sysctlnode* parent, int number, const char* name, uint32_t version,
                        sysctlnode* removed)
{
    if (!tree_is_writable(parent))
        return EPERM;

    sysctlnode* const child = sysctl_find_child(parent, number);
    if (!child || (name[0] && strncmp(name, child->sysctl_name, SYSCTL_NAME_SIZE) != 0) ||
        (version != 0 && version != child->sysctl_version))
        return ENOENT;
    if (has_flag(child, SYSCTL_F_PERMANENT))
        return EPERM;
    if (children_of(child).count != 0)
        return ENOTEMPTY;

    if (removed)
        *removed = *child;
    sysctl_drop_child(parent, child);
    mark_changed(parent);
    return 0;
}
