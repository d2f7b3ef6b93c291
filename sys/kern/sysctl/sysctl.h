// The sysctl tree: the kernel's named tunables and information nodes.
//
// Nodes are added through a sysctl_dir, usually in a set-up function that runs once at boot:
//
//     SYSCTL_SETUP(sysctl_pipe_setup)
//     {
//         const auto pipe = sysctl_dir(log, {CTL_KERN}).node("pipe", "Pipe settings");
//         pipe.value("maxbigpipes", "Maximum number of big pipes", &maxbigpipes, {.flags =
//         SYSCTL_F_READWRITE}); pipe.constant("size", "Size of a pipe", PIPE_SIZE, {.number =
//         PIPE_SIZE_NODE}); pipe.computed<int>("limit", "A checked setting", sysctl_pipe_limit, {.flags =
//         SYSCTL_F_READWRITE});
//     }
//
//     static int sysctl_pipe_limit(const sysctl_request& rq)
//     {
//         int value = limit;
//         TRY(sysctl_exchange(rq, &value));
//         if (!rq.is_write())
//             return 0;
//         ...check and store the value...
//     }
//
// Handlers run in thread context with the tree locked, as writer if there is a new value. Node records move
// when a sibling comes or goes: keep a sysctl_dir, never a pointer to a node.
#pragma once

#include <initializer_list>
#include <type_traits>

#include "abi/sysctl.h"
#include "lib/base.h"
#include "lib/link_set.h"

struct lwp;
struct mutex;
struct sysctllog;

// One request, as a handler sees it. oldp and newp are addresses in the caller's space, user addresses unless
// l is null: reach them only through sysctl_lookup(), sysctl_output, sysctl_copyin() and sysctl_copyout().
struct sysctl_request {
    const int* name; // the rest of the path, below the node
    unsigned namelen;
    void* oldp;      // null if the caller wants only the size
    size_t* oldlenp; // in: the size of that buffer; out: the size of the whole answer
    const void* newp;
    size_t newlen;
    const int* oname; // the whole path
    lwp* l;           // null for the kernel
    const sysctlnode* node;

    // Only a request for which this holds has been authorised to write by sysctl_lookup().
    bool is_write() const { return newp != nullptr && newlen != 0; }
    bool is_query() const { return namelen == 1 && name[0] == SYSCTL_OP_QUERY; }
};

// The engine's own handlers.
[[nodiscard]] sysctl_handler_fn sysctl_dispatch, sysctl_lookup;
[[nodiscard]] sysctl_handler_fn sysctl_query, sysctl_create, sysctl_destroy, sysctl_describe, sysctl_mmap;
[[nodiscard]] sysctl_handler_fn sysctl_needfunc, sysctl_notavail, sysctl_null;

// sysctl_lookup() as if the node's value lay at data: reads it out and, for a write, authorises the caller
// and stores the new value there. For a string, size is that of the buffer.
[[nodiscard]] int sysctl_exchange(const sysctl_request& rq, void* data, size_t size);

template <typename T>
[[nodiscard]] int sysctl_exchange(const sysctl_request& rq, T* value)
{
    return sysctl_exchange(rq, value, sizeof(T));
}

// Answers a read-only string node.
[[nodiscard]] int sysctl_reply_string(const sysctl_request& rq, const char* text);

[[nodiscard]] int sysctl_copyin(lwp* l, const void* from, void* to, size_t length);
[[nodiscard]] int sysctl_copyout(lwp* l, const void* from, void* to, size_t length);
[[nodiscard]] int sysctl_copyinstr(lwp* l, const void* from, void* to, size_t length, size_t* done);

// Fills the caller's buffer with a run of records, never past its end, and adds up the size of them all.
// The handler stores written() or needed() in *rq.oldlenp when it is done.
class sysctl_output {
public:
    explicit sysctl_output(const sysctl_request& rq) : rq_(rq), room_(rq.oldp ? *rq.oldlenp : 0) {}

    bool fits(size_t size) const { return rq_.oldp && size <= room_; }
    size_t written() const { return written_; }
    size_t needed() const { return needed_; }

    // Counts a slot of stride bytes and, if all of it fits, copies as much of the record as the slot holds.
    [[nodiscard]] int put(const void* record, size_t size, size_t stride);
    [[nodiscard]] int put(const void* record, size_t size) { return put(record, size, size); }

private:
    const sysctl_request& rq_;
    size_t room_;
    size_t written_ = 0;
    size_t needed_ = 0;
};

void sysctl_lock(bool writer);
void sysctl_unlock();
void sysctl_relock();

// Releases the tree for the rest of a handler's scope. rq.node must not be used afterwards.
class [[nodiscard]] sysctl_unlocked : noncopyable {
public:
    sysctl_unlocked() { sysctl_unlock(); }
    ~sysctl_unlocked() { sysctl_relock(); }
};

// The numbers that lead to a node. Too long a path keeps its length, and is refused by whoever takes it.
struct sysctl_path {
    int number[SYSCTL_MAX_DEPTH] = {};
    unsigned length = 0;

    constexpr sysctl_path() = default;
    constexpr sysctl_path(std::initializer_list<int> numbers)
    {
        for (int n : numbers)
            append(n);
    }

    constexpr void append(int n)
    {
        if (length < SYSCTL_MAX_DEPTH)
            number[length] = n;
        length++;
    }
};

// Everything that makes up a new node but its place.
struct sysctl_node_spec {
    uint32_t flags;
    sysctl_type type;
    const char* name;
    const char* description;
    sysctl_handler_fn* handler;
    uint64_t immediate; // an immediate value, or the number an alias stands for
    const volatile void* data;
    size_t size;
};

// Creates a node at the path, which starts at `from` (null: the root) and ends in the node's number or
// SYSCTL_OP_CREATE. A matching node that exists already will do. With a log the node is never permanent, and
// sysctl_teardown() removes it. number, if not null, receives the node's number.
int sysctl_createv(sysctllog** log, const sysctlnode* from, int* number, const sysctl_node_spec& spec,
                   const sysctl_path& path);
int sysctl_destroyv(const sysctlnode* from, const sysctl_path& path);
void sysctl_teardown(sysctllog** log);
void sysctl_log_print(const sysctllog* log);
void sysctl_free(sysctlnode* node); // everything below the node

template <typename T>
constexpr sysctl_type sysctl_type_of()
{
    using plain = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<plain, bool>)
        return SYSCTL_TYPE_BOOL;
    else if constexpr (std::is_same_v<plain, char> || std::is_same_v<std::remove_extent_t<plain>, char>)
        return SYSCTL_TYPE_STRING;
    else if constexpr (std::is_integral_v<plain> || std::is_enum_v<plain>) {
        static_assert(sizeof(T) == sizeof(int32_t) || sizeof(T) == sizeof(int64_t));
        return sizeof(T) == sizeof(int32_t) ? SYSCTL_TYPE_INT : SYSCTL_TYPE_QUAD;
    } else
        return SYSCTL_TYPE_STRUCT;
}

// A node that a path led to, as long as no node's record has moved or gone since (sysctl_moves() is then
// what it was): the same path still leads there.
struct sysctl_place {
    sysctlnode* node = nullptr;
    uint32_t moves = 0;
};

struct sysctl_options {
    int number = SYSCTL_OP_CREATE;
    uint32_t flags = SYSCTL_F_READONLY;
    sysctl_handler_fn* handler = nullptr;
};

// A place in the tree, and the means to add nodes below it. Each call returns the new node's place; after a
// failure, which is reported on the console, that carries the error and adds nothing. Nodes made without a
// log while the system starts are permanent. The description may be null.
class sysctl_dir {
public:
    constexpr sysctl_dir() = default;
    constexpr sysctl_dir(sysctllog** log, const sysctl_path& path) : log_(log), path_(path) {}

    int error() const { return error_; }
    const sysctl_path& path() const { return path_; }

    // An inner node, or the one of that name that is there already.
    sysctl_dir node(const char* name, const char* description, const sysctl_options& options = {}) const;

    // A variable: an integer of 32 or 64 bits, a bool, an array of char or a record.
    template <typename T>
    sysctl_dir value(const char* name, const char* description, T* variable,
                     const sysctl_options& options = {}) const
    {
        return leaf(sysctl_type_of<T>(), name, description, variable, sizeof(T), options);
    }

    // A text that lives elsewhere; size is that of its buffer, or 0 for a constant one.
    sysctl_dir string(const char* name, const char* description, const char* text, size_t size = 0,
                      const sysctl_options& options = {}) const
    {
        return leaf(SYSCTL_TYPE_STRING, name, description, text, size, options);
    }

    // An integer or bool kept in the node itself.
    template <typename T>
    sysctl_dir constant(const char* name, const char* description, T value,
                        const sysctl_options& options = {}) const
    {
        return immediate(sysctl_type_of<T>(), name, description, uint64_t(value), options);
    }

    // A value of type T that only the handler knows; T is char for a string, and void for a listing.
    template <typename T = void>
    sysctl_dir computed(const char* name, const char* description, sysctl_handler_fn* handler,
                        const sysctl_options& options = {}) const
    {
        return leaf(sysctl_type_of<T>(), name, description, nullptr, 0,
                    {options.number, options.flags, handler});
    }

    // The general forms. data reaches a handler as rq.node->sysctl_data.
    sysctl_dir leaf(sysctl_type type, const char* name, const char* description, const volatile void* data,
                    size_t size, const sysctl_options& options) const;
    sysctl_dir immediate(sysctl_type type, const char* name, const char* description, uint64_t value,
                         const sysctl_options& options) const;

private:
    sysctl_dir add(sysctl_node_spec spec, int number) const;

    sysctllog** log_ = nullptr;
    sysctl_path path_;
    int error_ = 0;
    mutable sysctl_place place_; // the node at the path, once it has been found or made here
};

// Defines a function that sysctl_init() calls; its parameter is named log. They run in link order,
// so each declares the inner nodes it needs below the top level.
using sysctl_setup_fn = void(sysctllog** log);
LINK_SET_DECLARE(sysctl_funcs, sysctl_setup_fn);

#define SYSCTL_SETUP(function)                                                                               \
    static sysctl_setup_fn function;                                                                         \
    LINK_SET_ADD(sysctl_funcs, function);                                                                    \
    static void function([[maybe_unused]] sysctllog** log)

extern sysctlnode sysctl_root;
extern mutex sysctl_file_marker_lock; // for the listing of open files

void sysctl_init();
void sysctl_finalize();

// Walks a path from *node (null: the root), leaving there the last node reached and in *consumed, if not
// null, the number of elements that led to it. The tree is locked.
[[nodiscard]] int sysctl_locate(lwp* l, const int* name, unsigned namelen, const sysctlnode** node,
                                unsigned* consumed);

// A whole request for a path in kernel memory. The buffers are in l's user space, or the kernel's if l is
// null.
[[nodiscard]] int old_sysctl(const int* name, unsigned namelen, void* oldp, size_t* oldlenp, const void* newp,
                             size_t newlen, lwp* l);

// Translates kernel flag bits into exported ones. The table ends with a zero kernel bit.
struct sysctl_flag_pair {
    uint32_t kernel_bit;
    uint32_t exported_bit;
};
uint32_t sysctl_map_flags(const sysctl_flag_pair* table, uint32_t bits);

// A keyed digest: stable, unguessable stand-ins for kernel addresses in exported records.
void hash_value(void* out, size_t out_length, const void* data, size_t data_length);

// The address itself if it may be shown, else its digest.
uint64_t sysctl_export_address(const volatile void* address, bool expose);
