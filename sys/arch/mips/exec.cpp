// What the program formats and the core dumpers ask of the processor.
#include "kern/exec/exec.h"
#include "abi/ecoff.h"
#include "abi/elf.h"
#include "arch/mips/frame.h"
#include "arch/mips/options.h"
#include "arch/mips/process.h"
#include "kern/exec/coredump.h"
#include "kern/proc/proc.h"

namespace {

// In an ELF header's flags.
constexpr unsigned ELF_ARCH_SHIFT = 28;
enum : uint32_t {
    ELF_ARCH_1,
    ELF_ARCH_2,
    ELF_ARCH_3,
    ELF_ARCH_4,
    ELF_ARCH_5,
    ELF_ARCH_32,
    ELF_ARCH_64,
    ELF_ARCH_32R2,
    ELF_ARCH_64R2
};
constexpr uint32_t ELF_ABI_MASK = 0xf020;
constexpr uint32_t ELF_ABI_UNMARKED = 0;
constexpr uint32_t ELF_ABI_O32 = 0x1000;

constexpr uint32_t CORE_MACHINE = 0x8b;

// Both kinds of processor here are older than MIPS IV.
bool can_run(uint32_t elf_arch)
{
    if (elf_arch == ELF_ARCH_2 || elf_arch == ELF_ARCH_3)
        return mips_options.cpu_arch == CPU_ARCH_MIPS3;
    return elf_arch == ELF_ARCH_1 || elf_arch > ELF_ARCH_64R2;
}

} // namespace

int mips_zorvik_elf32_probe(lwp* l, exec_state* state, const elf32_header* header, char* interpreter,
                            vaddr_t* position)
{
    const uint32_t abi = header->flags & ELF_ABI_MASK;
    if (!can_run(header->flags >> ELF_ARCH_SHIFT) || (abi != ELF_ABI_UNMARKED && abi != ELF_ABI_O32))
        return ENOEXEC;
    if (abi == ELF_ABI_UNMARKED)
        *position = ELF_LINK_ADDRESS;
    l->process->md.abi = MIPS_ABI_O32;
    compat_elf_check_interp(state, interpreter, "o32");
    return 0;
}

int cpu_exec_ecoff_probe(lwp*, exec_state*) { return ENOEXEC; }

void cpu_exec_ecoff_setregs(lwp* l, exec_state* state, vaddr_t)
{
    l->md.frame->regs[REG_GP] = static_cast<const ecoff_exechdr*>(state->header)->aout.gp_value;
}

void coredump_elf32_setup(lwp* l, elf32_header* header)
{
    if (mips_options.cpu_arch == CPU_ARCH_MIPS3)
        header->flags |= ELF_ARCH_3 << ELF_ARCH_SHIFT;
    if (l->process->md.abi == MIPS_ABI_O32)
        header->flags |= ELF_ABI_O32;
}

int cpu_coredump(lwp* l, coredump_iostate* io, core_header* header)
{
    struct {
        core_segment segment;
        trap_frame frame;
        fpreg fpregs;
    } record;
    constexpr uint32_t state_size = sizeof(record) - sizeof(record.segment);
    static_assert(state_size == 292);

    if (!io) {
        header->magic = core_magic_word(0, CORE_MACHINE, CORE_MAGIC);
        header->header_size = sizeof(core_header);
        header->segment_header_size = sizeof(core_segment);
        header->cpu_size = state_size;
        header->segment_count++;
        return 0;
    }
    size_t fp_size = sizeof(record.fpregs);
    record.segment = {core_magic_word(CORE_CPU, CORE_MACHINE, CORE_SEGMENT_MAGIC), 0, state_size, 0};
    TRY(user_frame_complete(l));
    record.frame = *l->md.frame;
    process_read_fpregs(l, &record.fpregs, &fp_size);
    return coredump_write_hook.call_or(ENOSYS, io, UIO_SYSSPACE, &record, sizeof(record));
}
