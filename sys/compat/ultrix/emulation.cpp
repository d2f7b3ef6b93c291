// Ultrix programs: any ECOFF file that no other format takes.
#include "abi/ecoff.h"
#include "arch/mips/process.h"
#include "kern/exec/coredump.h"
#include "kern/exec/emul.h"
#include "kern/exec/exec.h"
#include "kern/exec/sysent.h"
#include "kern/module/module.h"
#include "kern/signal/signal.h"
#include "uvm/uvm.h"

extern struct sysent ultrix_sysent[SYS_NSYSENT];
extern const uint32_t ultrix_sysent_nomodbits[SYS_NSYSENT / 32];

// emul_ultrix below carries the address of this pointer, not its value, so a later change here is
// seen through the table.
static uvm_object* emul_ultrix_object;

static constinit emul emul_ultrix = {
    .name = "ultrix",
    .root = "/emul/ultrix",
    .flags = EMUL_KEEPS_REGISTERS, // its programs were built for a kernel that gave them back
    .calls = ultrix_sysent,
    .nomodule_bits = ultrix_sysent_nomodbits,
    .sendsig = sendsig_sigcontext,
    .trapsignal = trapsignal,
    .sigcode = ultrix_sigcode,
    .sigcode_end = ultrix_esigcode,
    .sigobject = &emul_ultrix_object,
    .setregs = setregs,
    .syscall_intern = syscall_intern,
    .default_mapaddr = uvm_default_mapaddr,
};

// Looks at neither argument and reports no error, so this entry turns no file away. That is why
// .priority below is EXEC_PRIO_LAST: tried earlier, it would claim ECOFF files that belong to
// another format.
static int ultrix_exec_ecoff_probe(lwp*, exec_state*) { return 0; }

static constexpr execsw ultrix_execsw = {
    .header_size = sizeof(ecoff_exechdr),
    .makecmds = exec_ecoff_makecmds,
    .ecoff_probe = ultrix_exec_ecoff_probe,
    .emul = &emul_ultrix,
    .priority = EXEC_PRIO_LAST,
    .copyargs = copyargs,
    .setregs = cpu_exec_ecoff_setregs,
    .coredump = coredump_zorvik,
    .setup_stack = exec_setup_stack,
};

// The last argument names the modules that have to be in place before this one starts.
MODULE(MODULE_CLASS_EXEC, compat_ultrix, "compat_13,exec_ecoff");

static int compat_ultrix_modcmd(module_cmd command, void*)
{
    // Every command goes through, so the answer to an unknown one is exec_format_modcmd()'s too.
    return exec_format_modcmd(command, &ultrix_execsw);
}
