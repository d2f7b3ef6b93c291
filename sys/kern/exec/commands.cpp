// The commands that build a new address space, and the stack that every format gives its programs.

#include "arch/mips/pmap.h"
#include "kern/alloc/kmem.h"
#include "kern/exec/exec.h"
#include "kern/log/evcnt.h"
#include "kern/proc/resource.h"
#include "kern/security/pax.h"
#include "kern/vfs/vnode_file.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/string.h"
#include "uvm/uvm.h"

// Builds a program's address space in two stages. First new_vmcmd queues commands in a growing
// set, where each command holds its own reference to its vnode until kill_vmcmds drops it. Later a
// command's function maps or fills one range in the vmspace that the LWP's process has at that
// moment. The functions that create mappings go through map_privately for the range checks, and
// exec_setup_stack queues the stack as commands of the same kind.
static EVCNT_DEFINE(vmcmd_calls, EVCNT_TYPE_MISC, "vmcmd", "calls");
static EVCNT_DEFINE(vmcmd_extends, EVCNT_TYPE_MISC, "vmcmd", "extends");
static EVCNT_DEFINE(vmcmd_kills, EVCNT_TYPE_MISC, "vmcmd", "kills");

// Command sets.

static void vmcmdset_extend(vmcmd_set* set)
{
    constexpr unsigned FIRST_CAPACITY = 9; // enough for most programs

    // Grows from 9 entries to 18, 36 and so on.
    const unsigned capacity = set->capacity == 0 ? FIRST_CAPACITY : 2 * set->capacity;
    vmcmd* commands = kmem_new_array<vmcmd>(capacity);
    if (set->commands) {
        vmcmd_extends.count++;
        memcpy(commands, set->commands, set->used * sizeof(vmcmd));
        kmem_delete_array(set->commands, set->capacity);
    }
    *set = {capacity, set->used, commands};
}

void new_vmcmd(vmcmd_set* set, vmcmd_fn* run, vsize_t length, vaddr_t address, vnode* vp, uint32_t offset,
               int prot, unsigned flags)
{
    vmcmd_calls.count++;
    if (set->used == set->capacity)
        vmcmdset_extend(set);
    // The set owns this reference, so the vnode outlasts the caller's own while the command waits
    // to run.
    if (vp)
        vref(vp);
    set->commands[set->used++] = {run, length, address, vp, offset, prot, flags};
}

void kill_vmcmds(vmcmd_set* set)
{
    if (!set->commands)
        return;
    vmcmd_kills.count++;
    for (const vmcmd& command : *set)
        if (command.vp)
            vrele(command.vp);
    kmem_delete_array(set->commands, set->capacity);
    *set = {};
}

// The commands.

// The most that the address-space policy lets a mapping with this protection ever have.
static int permitted_maximum(lwp* l, vm_prot_t prot, vm_prot_t* maximum)
{
    *maximum = pax_mprotect_maxprotect(__FILE__, __LINE__, l, prot, VM_PROT_NONE, VM_PROT_ALL);
    return prot & ~*maximum ? EACCES : pax_mprotect_validate(__FILE__, __LINE__, l, prot);
}

static int map_privately(lwp* l, const vmcmd* command, uvm_object* object, vm_prot_t prot, vm_prot_t maximum,
                         uvm_flag_t options)
{
    vaddr_t address = command->address;
    const vsize_t size = round_page(command->length);
    // Rounding up can wrap: with 4096-byte pages, a 32-bit length of 0xfffff001 becomes 0. The
    // address is tested before it is subtracted, so the subtraction cannot wrap.
    if (size < command->length || address >= VM_MAXUSER_ADDRESS || size > VM_MAXUSER_ADDRESS - address)
        return ENOMEM;
    return uvm_map(&l->process->vmspace->map, &address, size, object,
                   object ? command->offset : UVM_UNKNOWN_OFFSET, 0,
                   uvm_mapflag(prot, maximum, UVM_INH_COPY, UVM_ADV_NORMAL,
                               UVM_FLAG_FIXED | UVM_FLAG_COPYONW | options));
}

// An address of 0x401230 with offset 0x230 becomes 0x401000 with offset 0, and the length grows by
// 0x230. An offset smaller than the slack wraps to a huge value.
static void extend_to_page_start(vmcmd* command)
{
    const vsize_t slack = command->address & PAGE_MASK;
    command->address -= slack;
    command->offset -= slack;
    command->length += slack;
}

int vmcmd_map_pagedvn(lwp* l, vmcmd* command)
{
    if (command->length == 0)
        return 0;
    // The file's own pages are mapped, so a piece that starts or ends inside a page cannot be
    // expressed.
    if ((command->offset | command->address | command->length) & PAGE_MASK)
        return EINVAL;
    vm_prot_t maximum;
    TRY(permitted_maximum(l, command->prot, &maximum));

    vnode* vp = command->vp;
    TRY(VOP_MMAP(vp, command->prot, l->cred));
    if (!(vp->vflag & VF_MAPPED)) {
        vn_lock(vp, VL_EXCLUSIVE | VL_RETRY);
        vp->vflag |= VF_MAPPED;
        VOP_UNLOCK(vp);
    }
    vref(vp); // the mapping's
    const int error = map_privately(l, command, &vp->uobj, command->prot, maximum, 0);
    if (error != 0)
        vrele(vp);
    return error;
}

int vmcmd_map_readvn(lwp* l, vmcmd* command)
{
    if (command->length == 0)
        return 0;
    // What precedes the piece in its first page comes from the file too, as far as the file has any.
    vmcmd pages = *command;
    extend_to_page_start(&pages);
    // Every permission is given at first so that the read can store into the pages; vmcmd_readvn
    // narrows them afterwards.
    TRY(map_privately(l, &pages, nullptr, VM_PROT_ALL, VM_PROT_ALL, UVM_FLAG_OVERLAY));
    // With offset 0x100 and a slack of 0x230 the extended offset has wrapped and is the larger, so
    // only the piece itself is read.
    return vmcmd_readvn(l, pages.offset <= command->offset ? &pages : command);
}

int vmcmd_readvn(lwp* l, vmcmd* command)
{
    proc* p = l->process;
    TRY(vn_rdwr(UIO_READ, command->vp, reinterpret_cast<void*>(command->address), command->length,
                command->offset, UIO_USERSPACE, VIO_UNIT, l->cred, nullptr, l));
    vm_prot_t maximum;
    TRY(permitted_maximum(l, command->prot, &maximum));
    if (command->prot & VM_PROT_EXECUTE)
        pmap_procwr(p, command->address, command->length);

    const vaddr_t start = trunc_page(command->address), end = round_page(command->address + command->length);
    // The maximum goes first, and lowering it also cuts the current protection down to it. The
    // second call is therefore needed only when prot is less than the maximum.
    if (maximum != VM_PROT_ALL)
        TRY(uvm_map_protect(&p->vmspace->map, start, end, maximum, true));
    return command->prot == maximum ? 0 : uvm_map_protect(&p->vmspace->map, start, end, command->prot, false);
}

int vmcmd_map_zero(lwp* l, vmcmd* command)
{
    if (command->length == 0)
        return 0;
    extend_to_page_start(command);
    vm_prot_t maximum;
    TRY(permitted_maximum(l, command->prot, &maximum));
    if (command->flags & VMCMD_STACK) {
        // Reserve and usable stack both carry the flag, so issize counts the two together; the
        // guard is left out.
        l->process->vmspace->issize += atop(round_page(command->length));
        // The reserve becomes stack when the limit is raised.
        maximum |= VM_PROT_RW;
    }
    return map_privately(l, command, nullptr, command->prot, maximum, 0);
}

// For the formats.

int exec_read(lwp* l, vnode* vp, uint32_t offset, void* buffer, size_t size, int io_flags)
{
    size_t unread;
    TRY(vn_rdwr(UIO_READ, vp, buffer, size, offset, UIO_SYSSPACE, io_flags, l->cred, &unread, nullptr));
    return unread == 0 ? 0 : ENOEXEC;
}

// From the top down: as much stack as the limit allows, the rest of the largest stack in reserve, and a
// guard.
int exec_setup_stack(lwp* l, exec_state* state)
{
    constexpr size_t LARGEST_STACK = 32 * 1024 * 1024;

    size_t largest = LARGEST_STACK;
    // The names follow the stack's growth: stack_min_addr is its top, where it begins, and
    // stack_max_addr the lowest address it may reach. Both bounds are worked out after
    // pax_aslr_stack, which can change the top and the size.
    state->stack_min_addr = USRSTACK;
    pax_aslr_stack(state, &largest);
    state->stack_size = min<rlim_t>(proc_limit(l->process, RLIMIT_STACK), largest);
    state->stack_max_addr = state->stack_min_addr - largest;

    const auto add = [&](vaddr_t start, vsize_t size, vm_prot_t prot, unsigned flags) {
        if (size != 0)
            new_vmcmd(&state->commands, vmcmd_map_zero, size, start, nullptr, 0, prot, flags);
    };
    add(state->stack_max_addr - user_stack_guard_size, user_stack_guard_size, VM_PROT_NONE, 0);
    // With 32 MB at most and a limit of 8 MB, 24 MB of reserve lie below 8 MB of stack. A limit of
    // 32 MB or more leaves no reserve, and nothing is queued for it.
    add(state->stack_max_addr, largest - state->stack_size, VM_PROT_NONE, VMCMD_STACK);
    add(state->stack_min_addr - state->stack_size, state->stack_size, VM_PROT_RW, VMCMD_STACK);
    return 0;
}
