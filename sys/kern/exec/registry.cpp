// The registry of executable formats, the emulations' signal trampolines, and the argument buffers.

#include "arch/mips/pmap.h"
#include "arch/mips/process.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/exec/exec.h"
#include "kern/exec/sysent.h"
#include "kern/log/printf.h"
#include "kern/proc/proc.h"
#include "kern/signal/signal.h"
#include "lib/string.h"
#include "uvm/km.h"
#include "uvm/pager.h"
#include "uvm/uvm.h"

// Keeps the list of executable formats in the order they are tried, with the trampoline object
// each one's emulation needs and the largest header size among them. exec_add() and exec_remove()
// hold exec_lock as writer while they change the list, the object references and that size, so the
// three stay in step. The argument buffers are separate: exec_init() builds their pool over a
// submap of its own and has to run before a buffer is taken.
constinit emul emul_zorvik = {
    .name = "zorvik",
    .flags = EMUL_HAS_SYS___SYSCALL,
    .calls = sysent,
    .nomodule_bits = sysent_nomodbits,
    .sendsig = sendsig,
    .trapsignal = trapsignal,
    .setregs = setregs,
    .syscall_intern = syscall_intern,
    .default_mapaddr = uvm_default_mapaddr,
    .ucontext_size = sizeof(ucontext_t),
    .startlwp = startlwp,
};

static constexpr size_t MIN_HEADER_SIZE = 4;

constinit rwlock exec_lock{};
constinit list<exec_format, &exec_format::link> ex_head;
size_t exec_maxhdrsz = MIN_HEADER_SIZE;

// Argument buffers are pageable, so only the pages that are written cost memory.

int maxexec = 16;
constinit pool exec_pool{};
static vm_map* exec_map;

static void* exec_pool_alloc(pool*, int)
{
    return reinterpret_cast<void*>(uvm_km_alloc(exec_map, ARG_MAX, 0, UVM_KMF_PAGEABLE | UVM_KMF_WAITVA));
}

static void exec_pool_free(pool*, void* buffer)
{
    uvm_km_free(exec_map, reinterpret_cast<vaddr_t>(buffer), ARG_MAX, UVM_KMF_PAGEABLE);
}

void exec_init()
{
    static constexpr pool_allocator exec_palloc = {exec_pool_alloc, exec_pool_free, ARG_MAX};

    vaddr_t start = 0, end = 0;
    // The submap has room for exactly maxexec buffers, and the pool's hard limit below is the same
    // number.
    exec_map = uvm_km_suballoc(kernel_map, &start, &end, maxexec * ARG_MAX, VM_MAP_PAGEABLE, false, nullptr);
    pool_init(&exec_pool, ARG_MAX, 0, 0, PR_UNALIGNEDPAGES | PR_OPAQUEITEMS, "execargs", &exec_palloc,
              IPL_NONE);
    pool_sethardlimit(&exec_pool, maxexec, nullptr, 0);
}

// Trampolines. The emulation's variable holds one reference for each format that uses the object.

int exec_sigcode_alloc(const emul* e)
{
    const size_t size = e ? e->sigcode_end - e->sigcode : 0;
    if (size == 0 || !e->sigobject)
        return 0;
    // The object exists already, so a further format of the same emulation only adds its
    // reference.
    if (*e->sigobject) {
        uao_reference(*e->sigobject);
        return 0;
    }

    uvm_object* object = uao_create(round_page(size), 0);
    vaddr_t address = vm_map_min(kernel_map);
    if (int error = uvm_map(kernel_map, &address, round_page(size), object, 0, 0,
                            uvm_mapflag(VM_PROT_RW, VM_PROT_RW, UVM_INH_SHARE, UVM_ADV_RANDOM, 0))) {
        printf("sigcode kernel mapping failed %d\n", error);
        uao_detach(object);
        return error;
    }
    // The mapping has taken over the creator's reference and gives it up when unmapped below. This
    // second one belongs to the variable; without it the object would vanish with the mapping.
    uao_reference(object);
    memcpy(reinterpret_cast<void*>(address), e->sigcode, size);
    pmap_procwr(&proc0, address, size);
    uvm_unmap(kernel_map, address, address + round_page(size));
    *e->sigobject = object;
    return 0;
}

void exec_sigcode_free(const emul* e)
{
    uvm_object* object = e && e->sigobject ? *e->sigobject : nullptr;
    if (!object)
        return;
    // The variable is cleared before the last reference goes, so that a later exec_sigcode_alloc()
    // creates a new object and does not touch a freed one.
    if (object->refs == 1)
        *e->sigobject = nullptr;
    uao_detach(object);
}

// Formats. All with exec_lock as writer.

static int trial_order(const execsw* sw)
{
    return sw->priority == EXEC_PRIO_FIRST ? 0 : sw->priority == EXEC_PRIO_ANY ? 1 : 2;
}

static void measure_headers()
{
    // Starting again from the minimum lets the size shrink when the format with the largest header
    // is removed.
    exec_maxhdrsz = MIN_HEADER_SIZE;
    for (const exec_format* format : ex_head)
        exec_maxhdrsz = max(exec_maxhdrsz, format->sw->header_size);
}

static bool is_registered(const execsw* sw)
{
    // Formats are the same if their functions and emulation match, wherever the execsw lies. A
    // different priority or header size does not make a new format.
    return ex_head.find([&](const exec_format* format) {
        const execsw* other = format->sw;
        return other->makecmds == sw->makecmds && other->elf_probe == sw->elf_probe &&
               other->ecoff_probe == sw->ecoff_probe && other->emul == sw->emul;
    });
}

static void unregister(const execsw* formats, size_t count)
{
    for (exec_format* format : ex_head.removable()) {
        if (format->sw < formats || format->sw >= formats + count)
            continue;
        exec_sigcode_free(format->sw->emul);
        ex_head.remove(format);
        kmem_delete(format);
    }
    measure_headers();
}

int exec_add(const execsw* formats, size_t count)
{
    rw_guard held(exec_lock, RW_WRITER);
    // All entries are checked before one is added, so EEXIST leaves the list as it was.
    for (size_t i = 0; i < count; i++)
        if (is_registered(&formats[i]))
            return EEXIST;

    for (const execsw* sw = formats; sw < formats + count; sw++) {
        if (int error = exec_sigcode_alloc(sw->emul)) {
            // The failing entry is not yet in the list, so this takes out just the ones added
            // before it.
            unregister(formats, count);
            return error;
        }
        auto* format = kmem_new<exec_format>();
        // Only the pointer is kept, so the caller's array must outlive the registration.
        format->sw = sw;
        // The new format goes before the first with a higher trial order. With orders 0, 1, 2
        // listed, another 1 lands between the old 1 and the 2, so equals stay in order of
        // registration.
        ex_head.insert_before(
            ex_head.find([&](const exec_format* other) { return trial_order(other->sw) > trial_order(sw); }),
            format);
    }
    measure_headers();
    return 0;
}

int exec_remove(const execsw* formats, size_t count)
{
    rw_guard held(exec_lock, RW_WRITER);
    {
        // p->execsw points into the registered array, so a range test finds users of the whole
        // batch. Zombies count too.
        const auto uses_one = [&](const proc* p) {
            return p->execsw >= formats && p->execsw < formats + count;
        };
        mutex_guard tree(proc_lock);
        if (allproc.find(uses_one) || zombproc.find(uses_one))
            return EBUSY;
    }
    unregister(formats, count);
    return 0;
}

int exec_format_modcmd(module_cmd command, const execsw* format)
{
    switch (command) {
    case MODULE_CMD_INIT:
        return exec_add(format, 1);
    case MODULE_CMD_FINI:
        return exec_remove(format, 1);
    default:
        return ENOTTY;
    }
}
