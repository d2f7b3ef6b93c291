// The top level of the tree, and the nodes that say what system and what machine this is.
#include "abi/disklabel.h"
#include "kern/device/configuration.h"
#include "kern/log/printf.h"
#include "kern/sched/cpu.h"
#include "kern/sysctl/identity.h"
#include "kern/sysctl/tree.h"
#include "kern/tty/cons_magic.h"
#include "lib/string.h"
#include "uvm/uvm.h"

static constexpr size_t CNMAGIC_TEXT_SIZE = 128;
static constexpr int LITTLE_ENDIAN_ORDER = 1234;

char hostname[MAXHOSTNAMELEN], domainname[MAXHOSTNAMELEN];
// Lengths without the terminating null. A write through the nodes below refreshes both; code that
// fills the arrays in another way has to set them itself.
int hostnamelen, domainnamelen;

const char* kernel_version()
{
    // Built by the first call and kept, so the pointer stays valid for the node that publishes it.
    // An empty first byte means not built yet.
    static char version[160];
    if (!version[0])
        snprintf(version, sizeof(version), "%s %s (%s) #0: %s %s\n\tsys/arch/%s/conf/%s\n", ostype, osrelease,
                 kernel_ident, __DATE__, __TIME__, MACHINE, kernel_ident);
    return version;
}

// Has to run before the setup functions below, which hang their nodes on kern and hw by number.
void sysctl_basenode_init()
{
    const sysctl_dir root;
    root.node("kern", "High kernel", {CTL_KERN});
    root.node("vm", "Virtual memory", {CTL_VM});
    root.node("vfs", "Filesystem", {CTL_VFS});
    root.node("net", "Networking", {CTL_NET});
    root.node("debug", "Debugging", {CTL_DEBUG});
    root.node("hw", "Generic CPU, I/O", {CTL_HW});
    root.node("machdep", "Machine dependent", {CTL_MACHDEP});
    root.node("user", "User-level", {CTL_USER});
    root.node("ddb", "In-kernel debugger", {CTL_DDB});
    root.node("proc", "Per-process", {CTL_PROC});
    root.node("vendor", "Vendor specific", {CTL_VENDOR, SYSCTL_F_READWRITE});
    root.node("emul", "Emulation settings", {CTL_EMUL});
    root.node("security", "Security", {CTL_SECURITY});
}

static int sysctl_setlen(const sysctl_request& rq)
{
    // Stores the new name first, so that the lengths are measured on the new text; a failure
    // returns here and leaves them alone. Both are recomputed, so one handler serves both nodes.
    TRY(sysctl_lookup(rq));
    hostnamelen = strlen(hostname);
    domainnamelen = strlen(domainname);
    return 0;
}

SYSCTL_SETUP(sysctl_kernbase_setup)
{
    const sysctl_dir kern(log, {CTL_KERN});
    kern.value("ostype", "Operating system type", &ostype, {KERN_OSTYPE});
    kern.value("osrelease", "Operating system release", &osrelease, {KERN_OSRELEASE});
    kern.constant("osrevision", "Operating system revision", OS_REVISION, {KERN_OSREVISION});
    kern.string("version", "Kernel version", kernel_version(), 0, {KERN_VERSION});
    kern.value("hostname", "System hostname", &hostname, {KERN_HOSTNAME, SYSCTL_F_READWRITE, sysctl_setlen});
    kern.value("domainname", "YP domain name", &domainname,
               {KERN_DOMAINNAME, SYSCTL_F_READWRITE, sysctl_setlen});
    kern.constant("rawpartition", "Raw partition of a disk", DISK_RAW_PARTITION, {KERN_RAWPARTITION});
}

// Sizes from 2 GiB up to the limit come out negative but keep their 32 bits: 3 GiB is 3221225472,
// returned as -1073741824, which reads correctly as unsigned. 4 GiB no longer fits and gives -1.
static int narrow_size(uint64_t bytes) { return bytes > UINT32_MAX ? -1 : int(bytes); }

static int sysctl_hw_usermem(const sysctl_request& rq)
{
    // Widened before the multiplication, which could overflow 32 bits. Computed at each request,
    // because the wired count changes. The node's number selects the variable whose type matches
    // the one it was registered with.
    uint64_t bytes = uint64_t(physmem - uvmexp.wired) * PAGE_SIZE;
    int narrow = narrow_size(bytes);
    return rq.node->sysctl_number == HW_USERMEM ? sysctl_exchange(rq, &narrow) : sysctl_exchange(rq, &bytes);
}

static int sysctl_hw_cnmagic(const sysctl_request& rq)
{
    char magic[CNMAGIC_TEXT_SIZE] = "";
    // The current sequence is fetched for a read, for a size query without a buffer, and for a
    // write that also wants the old value. A plain write skips this, so it does not depend on the
    // fetch. The console changes only after the exchange has succeeded.
    if (rq.oldp || !rq.is_write())
        TRY(cn_get_magic(magic, sizeof(magic)));
    TRY(sysctl_exchange(rq, &magic));
    return rq.is_write() ? cn_set_magic(magic) : 0;
}

SYSCTL_SETUP(sysctl_hwbase_setup)
{
    const uint64_t memory = uint64_t(physmem) * PAGE_SIZE;
    const sysctl_dir hw(log, {CTL_HW});
    hw.value("machine", "Machine class", &MACHINE, {HW_MACHINE});
    hw.string("model", "Machine model", cpu_getmodel(), 0, {HW_MODEL});
    hw.value("ncpu", "Number of CPUs configured", &ncpu, {HW_NCPU});
    hw.constant("byteorder", "System byte order", LITTLE_ENDIAN_ORDER, {HW_BYTEORDER});
    hw.constant("physmem", "Bytes of physical memory", narrow_size(memory), {HW_PHYSMEM});
    hw.constant("pagesize", "Software page size", PAGE_SIZE, {HW_PAGESIZE});
    hw.value("machine_arch", "Machine CPU class", &MACHINE_ARCH, {HW_MACHINE_ARCH});
    hw.constant("alignbytes", "Alignment constraint for all possible data types", ALIGNBYTES,
                {HW_ALIGNBYTES});
    hw.constant("physmem64", "Bytes of physical memory", memory, {HW_PHYSMEM64});
    hw.value("ncpuonline", "Number of CPUs online", &ncpuonline, {HW_NCPUONLINE});
}

SYSCTL_SETUP(sysctl_hw_misc_setup)
{
    const sysctl_dir hw(log, {CTL_HW});
    hw.computed<int>("usermem", "Bytes of non-kernel memory", sysctl_hw_usermem, {HW_USERMEM});
    hw.computed<uint64_t>("usermem64", "Bytes of non-kernel memory", sysctl_hw_usermem, {HW_USERMEM64});
    // No storage stands behind this node, as the handler works on a local buffer of the same size.
    hw.string("cnmagic", "Console magic key sequence", nullptr, CNMAGIC_TEXT_SIZE,
              {HW_CNMAGIC, SYSCTL_F_READWRITE | SYSCTL_F_HEX, sysctl_hw_cnmagic});
}
