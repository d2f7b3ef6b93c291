// ECOFF executables. The native probe accepts none; the Ultrix emulation registers the format with its own.

#include "abi/ecoff.h"

#include "arch/mips/options.h"
#include "arch/mips/process.h"
#include "kern/exec/coredump.h"
#include "kern/exec/exec.h"
#include "kern/vfs/vnode_file.h"
#include "kern/vfs/vnode_ops.h"
#include "uvm/types.h"

// Turns the headers of an ECOFF file into commands that load it. exec_ecoff_makecmds checks the
// headers, lets the format's probe decide, and picks a layout by the magic number in the optional
// header. The layout's function queues text and data and returns where the data end, which add_bss
// needs to place the zeroed memory; the stack is queued last.
static constexpr vm_prot_t TEXT_PROTECTION = VM_PROT_READ | VM_PROT_EXECUTE;

static vsize_t segment_alignment(const ecoff_aouthdr& aout)
{
    constexpr uint16_t FIRST_VERSION_ALIGNING_TO_16 = 23;
    return aout.magic == ECOFF_ZMAGIC ? PAGE_SIZE : aout.vstamp < FIRST_VERSION_ALIGNING_TO_16 ? 8 : 16;
}

// Of a file whose text does not begin with the headers.
static uint32_t text_offset(const ecoff_exechdr* header)
{
    // With 76 bytes of headers and three section headers of 40 bytes, the sum is 196, and the text
    // starts at 200 or 208, for an alignment of 8 or 16.
    return roundup2(sizeof(*header) + header->file.f_nscns * ECOFF_SECTION_HEADER_SIZE,
                    segment_alignment(header->aout));
}

// These return where the mapped data end.

static vaddr_t exec_ecoff_prep_omagic(exec_state* state, const ecoff_exechdr* header)
{
    const vsize_t size = header->aout.tsize + header->aout.dsize;
    new_vmcmd(&state->commands, vmcmd_map_readvn, size, state->text_addr, state->vp, text_offset(header),
              VM_PROT_ALL);
    return state->text_addr + size;
}

static vaddr_t exec_ecoff_prep_nmagic(exec_state* state, const ecoff_exechdr* header)
{
    const ecoff_aouthdr& aout = header->aout;
    const uint32_t offset = text_offset(header);
    // Replaces the address set by exec_ecoff_makecmds. Starting on a fresh page lets the data be
    // writable while the text is not.
    state->data_addr = round_page(aout.data_start);
    new_vmcmd(&state->commands, vmcmd_map_readvn, aout.tsize, state->text_addr, state->vp, offset,
              TEXT_PROTECTION);
    new_vmcmd(&state->commands, vmcmd_map_readvn, aout.dsize, state->data_addr, state->vp,
              offset + aout.tsize, VM_PROT_ALL);
    return state->data_addr + aout.dsize;
}

static vaddr_t exec_ecoff_prep_zmagic(exec_state* state, const ecoff_exechdr* header)
{
    const ecoff_aouthdr& aout = header->aout;
    new_vmcmd(&state->commands, vmcmd_map_pagedvn, aout.tsize, state->text_addr, state->vp, 0,
              TEXT_PROTECTION);
    // vmcmd_map_pagedvn refuses partial pages when it runs, so a file whose text or data size is
    // not a multiple of the page size gets through here but fails then.
    new_vmcmd(&state->commands, vmcmd_map_pagedvn, aout.dsize, state->data_addr, state->vp,
              round_page(aout.tsize), VM_PROT_ALL);
    return state->data_addr + aout.dsize;
}

static void add_bss(exec_state* state, const ecoff_aouthdr& aout, vaddr_t data_end)
{
    vaddr_t start = roundup2(aout.bss_start, segment_alignment(aout));
    const vaddr_t end = start + aout.bsize;
    // The rest of the data's last page is mapped already, and zero.
    if (trunc_page(start) == trunc_page(data_end) &&
        aout.dsize + (aout.magic == ECOFF_OMAGIC ? aout.tsize : 0) != 0)
        start = round_page(data_end);
    // If data and bss meet at 0x10003230 and the bss takes 0x2000 bytes, it ends at 0x10005230.
    // With 4096-byte pages only 0x10004000 onwards is queued. A bss that fits in the data's last
    // page queues nothing.
    if (start < end)
        new_vmcmd(&state->commands, vmcmd_map_zero, end - start, start, nullptr, 0, VM_PROT_ALL);
}

static bool runs_here(uint16_t magic)
{
    return magic == ECOFF_MAGIC_MIPS1 || (magic == ECOFF_MAGIC_MIPS3 && cpu_is_mips3());
}

int exec_ecoff_makecmds(lwp* l, exec_state* state)
{
    const auto* header = static_cast<const ecoff_exechdr*>(state->header);
    if (state->header_valid < sizeof(*header) || !runs_here(header->file.f_magic))
        return ENOEXEC;
    TRY(state->format->ecoff_probe(l, state));
    // A probe may queue commands of its own. The function then stops, so such a probe has to
    // arrange the stack as well.
    if (state->commands.used != 0)
        return 0;

    const ecoff_aouthdr& aout = header->aout;
    state->text_addr = roundup2(aout.text_start, segment_alignment(aout));
    state->text_size = aout.tsize;
    state->data_addr = roundup2(aout.data_start, segment_alignment(aout));
    state->entry = aout.entry;
    if (__builtin_add_overflow(aout.dsize, aout.bsize, &state->data_size))
        return ENOMEM;

    switch (aout.magic) {
    case ECOFF_OMAGIC:
        add_bss(state, aout, exec_ecoff_prep_omagic(state, header));
        break;
    case ECOFF_NMAGIC:
        add_bss(state, aout, exec_ecoff_prep_nmagic(state, header));
        break;
    case ECOFF_ZMAGIC:
        // Only this layout keeps taking pages from the file while the program runs; the other two
        // copy it into memory.
        TRY(vn_marktext(state->vp));
        add_bss(state, aout, exec_ecoff_prep_zmagic(state, header));
        break;
    default:
        return ENOEXEC;
    }
    return state->format->setup_stack(l, state);
}

// The probe and the stack setup are reached through such a record, so another record can reuse
// exec_ecoff_makecmds with a different probe.
static constexpr execsw exec_ecoff_execsw = {
    .header_size = sizeof(ecoff_exechdr),
    .makecmds = exec_ecoff_makecmds,
    .ecoff_probe = cpu_exec_ecoff_probe,
    .emul = &emul_zorvik,
    .copyargs = copyargs,
    .setregs = cpu_exec_ecoff_setregs,
    .coredump = coredump_zorvik,
    .setup_stack = exec_setup_stack,
};

MODULE(MODULE_CLASS_EXEC, exec_ecoff, nullptr);

static int exec_ecoff_modcmd(module_cmd command, void*)
{
    return exec_format_modcmd(command, &exec_ecoff_execsw);
}
