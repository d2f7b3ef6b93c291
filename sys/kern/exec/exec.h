// Executing programs: the formats, and the state that carries one execution from the file to the new image.
//
// An execution has two halves. execve_loadvm() finds the file, lets a format turn it into a list of commands
// and copies the arguments in; it changes nothing, and may fail. execve_runproc() replaces the address space
// and runs the commands; a failure there ends the process. Between them the caller holds its own ref_lock as
// writer and exec_lock as reader.
#pragma once

#include "abi/exec.h"
#include "kern/exec/emul.h"
#include "kern/fd/uio.h"
#include "kern/module/module.h"
#include "kern/sync/rwlock.h"
#include "kern/vfs/vnode.h"
#include "lib/base.h"
#include "lib/user_ptr.h"

struct coredump_iostate;
struct elf32_header;
struct exec_state;
struct pool;

inline constexpr unsigned VMCMD_STACK = 0x8; // counts towards the initial stack size

struct vmcmd;
using vmcmd_fn = int(lwp* l, vmcmd* command);

// One step in building the new address space.
struct vmcmd {
    vmcmd_fn* run;
    vsize_t length;
    vaddr_t address;
    vnode* vp; // referenced, or null
    uint32_t offset;
    int prot;
    unsigned flags;
};

struct vmcmd_set {
    unsigned capacity;
    unsigned used;
    vmcmd* commands;

    vmcmd* begin() const { return commands; }
    vmcmd* end() const { return commands + used; }
};

// The order in which formats are tried.
enum exec_priority { EXEC_PRIO_ANY, EXEC_PRIO_FIRST, EXEC_PRIO_LAST };

struct execsw {
    size_t header_size;
    int (*makecmds)(lwp* l, exec_state* state); // ENOEXEC: not this format
    int (*elf_probe)(lwp* l, exec_state* state, const elf32_header* header, char* interp,
                     vaddr_t* address) = nullptr;
    int (*ecoff_probe)(lwp* l, exec_state* state) = nullptr;
    struct emul* emul = nullptr;
    exec_priority priority = EXEC_PRIO_ANY;
    size_t arglen = 0; // room on the stack between the vectors and the strings
    int (*copyargs)(lwp* l, exec_state* state, ps_strings* strings, vaddr_t* stack,
                    const char* buffer) = nullptr;
    void (*setregs)(lwp* l, exec_state* state, vaddr_t stack) = nullptr; // after the emulation's
    int (*coredump)(lwp* l, coredump_iostate* io) = nullptr;
    int (*setup_stack)(lwp* l, exec_state* state);
};

// exec_state::flags
inline constexpr unsigned EXEC_INDIRECT = 0x01;  // this is a script's interpreter
inline constexpr unsigned EXEC_SKIPARG = 0x08;   // drop the caller's first argument
inline constexpr unsigned EXEC_DESTROYED = 0x10; // a nested check has cleaned up: try no other format
inline constexpr unsigned EXEC_FORCEAUX = 0x40;
inline constexpr unsigned EXEC_TOPDOWN = 0x80;

struct exec_state {
    static constexpr unsigned max_fake_args = 3;

    const char* name;    // as the caller gave it
    char* resolved_name; // an absolute path; null for fexecve until the descriptor is resolved
    int exec_fd;         // -1 unless fexecve
    void* header;        // the start of the file
    size_t header_size;
    size_t header_valid;
    vmcmd_set commands;
    vnode* vp; // referenced and open
    vattr attributes;

    // What the format fills in.
    vaddr_t text_addr;
    vsize_t text_size;
    vaddr_t data_addr;
    vsize_t data_size;
    vaddr_t stack_max_addr; // the lowest address the stack may grow to
    vaddr_t stack_min_addr; // its upper end
    vsize_t stack_size;
    vaddr_t entry;
    vaddr_t entry_offset;
    vaddr_t vm_min_addr;
    vaddr_t vm_max_addr;
    unsigned flags;
    char* fake_args[max_fake_args]; // allocated strings to put before the caller's arguments
    void* emul_arg;                 // for the format's copyargs
    void (*emul_arg_free)(void*);
    const execsw* format;
    vnode* emul_root; // referenced, as is the next
    vnode* interp;
    uint32_t pax_flags;
    uint32_t os_version;
    char machine_arch[12];

    // The exec code's own.
    char* given_path; // made absolute; `name` points into it
    char* arg_buffer;
    size_t arg_bytes;
    size_t argc;
    size_t envc;
};

extern rwlock exec_lock; // guards the list of formats
extern int maxexec;

// With exec_lock: the formats in the order in which they are tried, and the most header bytes that one needs.
struct exec_format {
    list_link<exec_format> link;
    const execsw* sw;
};
extern list<exec_format, &exec_format::link> ex_head;
extern size_t exec_maxhdrsz;
extern pool exec_pool; // buffers of ARG_MAX bytes

void exec_init();
// The command function of a module that provides one format.
[[nodiscard]] int exec_format_modcmd(module_cmd command, const execsw* format);
[[nodiscard]] int exec_add(const execsw* formats, size_t count);
[[nodiscard]] int exec_remove(const execsw* formats, size_t count);
// With exec_lock as writer: count a user of the emulation's trampoline object, making it if need be.
[[nodiscard]] int exec_sigcode_alloc(const emul* e);
void exec_sigcode_free(const emul* e);

// A vector of pointers to strings, all in user space.
using exec_vector = user_ptr<const user_ptr<const char>>;

// Returns EJUSTRETURN on success. A null path executes the descriptor.
[[nodiscard]] int execve1(lwp* l, bool has_path, user_ptr<const char> path, int fd, exec_vector args,
                          exec_vector env);
[[nodiscard]] int execve_loadvm(lwp* l, bool has_path, user_ptr<const char> path, int fd, exec_vector args,
                                exec_vector env, exec_state* state);
[[nodiscard]] int execve_runproc(lwp* l, exec_state* state, bool borrowed_exec_lock, bool is_spawn);
// The last step, with no locks: the stops that a debugger or the stop-at-exec flag ask for.
void exec_stop_if_asked(lwp* l, bool is_spawn);
// The credential change of an exec.
[[nodiscard]] int exec_set_credentials(lwp* l, const exec_state* state);
// Releases a loaded state that will not be run; the locks stay held.
void execve_free_data(exec_state* state);

// For the formats.
// Opens the program at an absolute path, or for null at the state's descriptor, and finds its format.
[[nodiscard]] int check_exec(lwp* l, exec_state* state, const char* path);
// Makes the path in a path-name buffer absolute. *given is where the original text now begins.
[[nodiscard]] int exec_makepathbuf(lwp* l, char* path, const char** given);
// The checks that a file must pass to be run. The vnode is locked.
[[nodiscard]] int exec_check_file(lwp* l, vnode* vp);
void exec_close_file(exec_state* state);
[[nodiscard]] int exec_read(lwp* l, vnode* vp, uint32_t offset, void* buffer, size_t size, int io_flags);
[[nodiscard]] int exec_setup_stack(lwp* l, exec_state* state);
[[nodiscard]] int copyargs(lwp* l, exec_state* state, ps_strings* strings, vaddr_t* stack,
                           const char* buffer);
void exec_free_emul_arg(exec_state* state);
void emul_find_root(lwp* l, exec_state* state);
[[nodiscard]] int emul_find_interp(lwp* l, exec_state* state, const char* path);
vaddr_t exec_vm_minaddr(vaddr_t address);

// Replaces an interpreter's path, a path-name buffer, by its variant for an ABI if there is one.
int compat_elf_check_interp(exec_state* state, char* interp, const char* abi);
[[nodiscard]] int exec_ecoff_makecmds(lwp* l, exec_state* state);

// Where an ELF probe may ask for the interpreter to go.
inline constexpr vaddr_t ELF_NO_ADDRESS = 0xffffffff;   // anywhere
inline constexpr vaddr_t ELF_LINK_ADDRESS = 0xfffffffe; // where it was linked

void new_vmcmd(vmcmd_set* set, vmcmd_fn* run, vsize_t length, vaddr_t address, vnode* vp, uint32_t offset,
               int prot, unsigned flags = 0);
void kill_vmcmds(vmcmd_set* set);
vmcmd_fn vmcmd_map_pagedvn; // the file's own pages, copied on write
vmcmd_fn vmcmd_map_readvn;  // anonymous memory, filled from the file
vmcmd_fn vmcmd_readvn;
vmcmd_fn vmcmd_map_zero;
