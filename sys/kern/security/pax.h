// Exploit mitigation, chosen per program at exec from global switches and the program's "PaX" note:
//   MPROTECT   no mapping is writable and executable, or can become so
//   ASLR       the stack, the mmap area and position-independent code move at random
//   Segvguard  a program that keeps crashing may not be run for a while
#pragma once

#include "lib/base.h"

struct exec_state;
struct lwp;
struct proc;
struct vmspace;
struct vnode;
struct pax_segvguard_record; // a vnode holds the head of its list of these

// The policies of an exec state or a process.
inline constexpr uint32_t PAX_ASLR = 0x1;
inline constexpr uint32_t PAX_MPROTECT = 0x2;
inline constexpr uint32_t PAX_SEGVGUARD = 0x4;

// What a program's note asks for.
inline constexpr uint32_t PAX_NOTE_MPROTECT = 0x01;
inline constexpr uint32_t PAX_NOTE_NOMPROTECT = 0x02;
inline constexpr uint32_t PAX_NOTE_SEGVGUARD = 0x04;
inline constexpr uint32_t PAX_NOTE_NOSEGVGUARD = 0x08;
inline constexpr uint32_t PAX_NOTE_ASLR = 0x10;
inline constexpr uint32_t PAX_NOTE_NOASLR = 0x20;

void pax_init();
// Call with 0 for a native program that has no note.
void pax_setup_elf_flags(exec_state*, uint32_t note_flags);
void pax_set_flags(exec_state*, proc*);

// `file` and `line` name the caller in the debug messages.
int pax_mprotect_maxprotect(const char* file, size_t line, lwp*, int active, int extra, int maxprot);
[[nodiscard]] int pax_mprotect_validate(const char* file, size_t line, lwp*, int prot);
// The uvm_map_extract() flag that lets a debugger write the text of this thread's process, or 0.
int pax_mprotect_prot(lwp*);

void pax_aslr_init_vm(lwp*, vmspace*, exec_state*);
void pax_aslr_mmap(lwp*, vaddr_t* address, vaddr_t hint, int mmap_flags);
vaddr_t pax_aslr_offset(vaddr_t alignment);
vaddr_t pax_aslr_exec_offset(exec_state*, vaddr_t alignment);
int64_t pax_aslr_rtld_offset(exec_state*, vaddr_t alignment, bool topdown);
void pax_aslr_stack(exec_state*, size_t* max_stack_size);
size_t pax_aslr_stack_gap(exec_state*);

// Records a crash, or (crashed false) asks whether the program may run: EPERM if not.
[[nodiscard]] int pax_segvguard(lwp*, vnode*, const char* name, bool crashed);
void pax_segvguard_cleanup(vnode*);
