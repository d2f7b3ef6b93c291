// Choosing the root device, its file-system type and the dump device.
#include "kern/device/root.h"

#include "abi/if.h"
#include "abi/nfs.h"
#include "abi/reboot.h"
#include "abi/stat.h"
#include "arch/mips/cpu.h"
#include "kern/debugger/ddb.h"
#include "kern/device/disk.h"
#include "kern/device/wedge.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/security/kauth.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"
#include "kern/tty/cons.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/string.h"

// Settles which device holds the root, what file-system type it has and where dumps go. setroot
// repeats its attempt until accept_root sets root_device. An attempt uses the configured or booted
// device or, once RB_ASKNAME is in boothowto, the operator's answers; both ways store the device
// number in rootdev before accept_root reads it. A name that matches nothing leads to another try
// or another question.
const char* rootspec;
const char* bootspec;
const char* rootfstype = ROOT_FSTYPE_ANY;
const char* dumpspec;
device_t root_device;
dev_t rootdev = DEV_NONE;
dev_t dumpdev = DEV_NONE;
dev_t dumpcdev = DEV_NONE;
[[gnu::weak]] uint32_t md_is_root; // an image with a memory disk has its own

static constexpr int ROOT_WAIT_SECONDS = 20;
static constexpr char LAST_PARTITION = 'a' + DISK_NPARTITIONS - 1;

using console_line = char[128];

// Names

static bool has_partitions(device_t dev)
{
    // Wedges and flash devices are used whole: their names get no partition letter and their
    // numbers come from the unit alone.
    return device_class(dev) == devclass::disk && !device_is_a(dev, "dk") && !device_is_a(dev, "flash");
}

// DEV_NONE when the driver has no block device.
static dev_t block_device(device_t dev, unsigned partition)
{
    const int major = devsw_name2blk(device_xname(dev), nullptr, 0);
    if (major == DEVSW_NO_MAJOR)
        return DEV_NONE;
    return has_partitions(dev) ? disk_makedev(major, device_unit(dev), partition)
                               : makedev(major, device_unit(dev));
}

static void print_disk_name(print_function print, device_t dev, unsigned partition)
{
    print("%s", device_xname(dev));
    if (has_partitions(dev))
        print("%c", 'a' + partition);
}

static const char* getwedgename(const char* text, size_t length)
{
    constexpr char WEDGE[] = "wedge:", NAME[] = "NAME=";
    // sizeof counts the terminator, so something must follow the prefix: "wedge:" alone is 6 long,
    // less than 7, and is no wedge name.
    if (length >= sizeof(WEDGE) && strncmp(text, WEDGE, strlen(WEDGE)) == 0)
        return text + strlen(WEDGE);
    if (length >= sizeof(NAME) && strncasecmp(text, NAME, strlen(NAME)) == 0)
        return text + strlen(NAME);
    return nullptr;
}

// `length` must be at least 1, as the last character is looked at; parsedisk sees to that. A wedge
// name is taken whole, so its last letter is not read as a partition.
static device_t find_named_device(const char* text, size_t length, int* partition)
{
    if (const char* wedge = getwedgename(text, length))
        return dkwedge_find_by_wname(wedge);

    // "sd0b" gives partition 1 and the name "sd0"; "sd0" ends in a digit and leaves the caller's
    // default partition alone.
    if (const char last = text[length - 1]; last >= 'a' && last <= LAST_PARTITION) {
        *partition = last - 'a';
        length--;
    }
    char name[DEVICE_XNAME_SIZE] = "";
    if (length >= sizeof(name))
        return nullptr;
    memcpy(name, text, length);
    return device_find_by_xname(name);
}

// `number` is written only when a disk or an interface is found, so after a failed lookup the
// caller's old value still stands; configured_root relies on that. A device of another class is
// returned too, and accept_root turns it down.
device_t parsedisk(const char* text, size_t length, int partition, dev_t* number)
{
    const device_t dev = length ? find_named_device(text, length, &partition) : nullptr;
    if (dev && device_class(dev) == devclass::disk) {
        *number = block_device(dev, partition);
        if (*number == DEV_NONE)
            panic("parsedisk");
    } else if (dev && device_class(dev) == devclass::network) {
        *number = DEV_NONE;
    }
    return dev;
}

// The device behind a block device number. `name` receives what it would be called; "" for an unknown major.
static device_t find_by_number(dev_t number, char (&name)[2 * DEVICE_XNAME_SIZE])
{
    name[0] = '\0';
    const char* driver = devsw_blk2name(major(number));
    if (!driver)
        return nullptr;
    snprintf(name, sizeof(name), "%s%llu", driver, uint64_t(disk_unit(number)));
    return device_find_by_xname(name);
}

// The dump device

static bool is_swap_wedge(device_t dev)
{
    vnode* vp = device_is_a(dev, "dk") ? opendisk(dev) : nullptr;
    if (!vp)
        return false;

    wedge_info info;
    int error;
    {
        // The request is made with the vnode unlocked. The guard takes the lock again before the
        // close, and vput then gives up lock and reference together.
        vnode_unlock_guard unlocked(vp, VL_EXCLUSIVE);
        error = VOP_IOCTL(vp, DIOCGWEDGEINFO, &info, FREAD, NOCRED);
    }
    (void)VOP_CLOSE(vp, FREAD, NOCRED);
    vput(vp);
    return !error && strcmp(info.partition_type, "swap") == 0;
}

// A partitioned root takes the dumps itself, on its swap partition; for other roots the first
// wedge of type "swap" is looked for.
static device_t default_dump_device(device_t root)
{
    if (has_partitions(root))
        return root;
    for (device_t dev : device_walk(DEVITER_ROOT_FIRST))
        if (is_swap_wedge(dev))
            return dev;
    return nullptr;
}

static device_t configured_dump_device(device_t root)
{
    // With a dumpspec, the device is found from the number already in dumpdev; the text is only
    // compared with "none".
    if (dumpspec) {
        char name[2 * DEVICE_XNAME_SIZE];
        return strcmp(dumpspec, "none") == 0 || dumpdev == DEV_NONE ? nullptr : find_by_number(dumpdev, name);
    }
    const device_t dev = default_dump_device(root);
    if (dev)
        dumpdev = block_device(dev, DISK_SWAP_PARTITION);
    return dev;
}

// Ends the line that names the root. `chosen` is the operator's answer, if there was a question.
static void setroot_dump(device_t root, device_t chosen)
{
    const device_t dev = boothowto & RB_ASKNAME ? chosen : configured_dump_device(root);
    if (dev) {
        aprint_normal(" dumps on ");
        print_disk_name(aprint_normal, dev, disk_part(dumpdev));
    } else {
        // A default, a refused name or an earlier round may have left a number here.
        dumpdev = DEV_NONE;
    }
    dumpcdev = devsw_blk2chr(dumpdev);
    aprint_normal("\n");
}

static void accept_root(device_t root, device_t chosen_dump)
{
    // A refusal leaves root_device null, and that is what makes setroot go on.
    if (!root || (device_class(root) != devclass::disk && device_class(root) != devclass::network)) {
        printf("can't determine root device\n");
        return;
    }
    aprint_normal("root on ");
    print_disk_name(aprint_normal, root, disk_part(rootdev));
    root_device = root;
    setroot_dump(root, chosen_dump);
}

// Asking the operator

// The answers that every question takes. Returns only if it was none of them, or "ddb".
static bool obey_command(const char* answer)
{
    if (strcmp(answer, "halt") == 0)
        kern_reboot(RB_HALT, nullptr);
    if (strcmp(answer, "reboot") == 0)
        kern_reboot(RB_AUTOBOOT, nullptr);
    if (strcmp(answer, "ddb") != 0)
        return false;
    console_debugger();
    return true;
}

static void print_device_choices(bool for_dump)
{
    printf("use one of:");
    for (device_t dev : device_walk(DEVITER_ROOT_FIRST)) {
        if (has_partitions(dev))
            printf(" %s[a-%c]", device_xname(dev), LAST_PARTITION);
        else if (device_class(dev) == devclass::disk || (!for_dump && device_class(dev) == devclass::network))
            printf(" %s", device_xname(dev));
    }
    dkwedge_print_wnames();
    printf("%s ddb halt reboot\n", for_dump ? " none" : "");
}

// An interface names a root, but dumps go to disks only: for a dump it is refused like an unknown name.
static device_t getdisk(const char* text, size_t length, int default_partition, dev_t* number, bool for_dump)
{
    // Null after a command as well as after a bad name: both callers then repeat their question.
    if (obey_command(text))
        return nullptr;
    const device_t dev = parsedisk(text, length, default_partition, number);
    if (!dev || (for_dump && device_class(dev) == devclass::network)) {
        print_device_choices(for_dump);
        return nullptr;
    }
    return dev;
}

// Only shows the default. An empty answer comes back as length 0, and the caller puts the default
// in its place.
static size_t ask_device(const char* question, device_t suggested, int partition, console_line& answer)
{
    printf("%s", question);
    if (suggested) {
        printf(" (default ");
        print_disk_name(printf, suggested, partition);
        printf(")");
    }
    printf(": ");
    return cngetsn(answer, sizeof(answer));
}

static device_t ask_root_device(device_t booted, int booted_partition)
{
    for (console_line answer;;) {
        size_t length = ask_device("root device", booted, booted_partition, answer);
        // The device's name carries no partition letter, so the default handed to getdisk supplies
        // the booted partition.
        if (!length && booted)
            length = strlcpy(answer, device_xname(booted), sizeof(answer));
        // A trailing star makes the swap partition the default: "sd0*" means "sd0" there, while
        // "sd0a*" keeps partition a. If nothing is found, the text without its star goes on to
        // getdisk, which prints the choices.
        if (length && answer[length - 1] == '*') {
            answer[--length] = '\0';
            if (const device_t dev = parsedisk(answer, length, DISK_SWAP_PARTITION, &rootdev))
                return dev;
        }
        if (const device_t dev = getdisk(answer, length, booted_partition, &rootdev, false))
            return dev;
    }
}

static device_t ask_dump_device(device_t root)
{
    const device_t suggested = has_partitions(root) ? root : nullptr;
    for (console_line answer;;) {
        const size_t length = ask_device("dump device", suggested, DISK_SWAP_PARTITION, answer);
        if (!length && suggested)
            dumpdev = block_device(suggested, DISK_SWAP_PARTITION);
        // With nothing to suggest, an empty answer means no dumps, like "none"; setroot_dump then
        // clears dumpdev.
        if (!length)
            return suggested;
        if (strcmp(answer, "none") == 0)
            return nullptr;
        if (const device_t dev = getdisk(answer, length, DISK_SWAP_PARTITION, &dumpdev, true))
            return dev;
    }
}

// The type's own copy of its name, if it can be a root.
static const char* root_capable_type(const char* name)
{
    mutex_guard held(vfs_list_lock);
    const vfsops* type = vfs_list.find([&](vfsops* t) { return t->mountroot && strcmp(t->name, name) == 0; });
    // rootfstype will keep this pointer, so it must not lead into the answer buffer, which is gone
    // once ask_file_system returns.
    return type ? type->name : nullptr;
}

static void print_type_choices()
{
    mutex_guard held(vfs_list_lock);
    printf("use one of: generic");
    for (const vfsops* type : vfs_list)
        if (type->mountroot)
            printf(" %s", type->name);
    printf(" ddb halt reboot\n");
}

static const char* ask_file_system()
{
    constexpr char GENERIC[] = "generic";
    const char* suggested = root_capable_type(rootfstype) ? rootfstype : GENERIC;
    for (console_line answer;;) {
        printf("file system (default %s): ", suggested);
        const char* name = cngetsn(answer, sizeof(answer)) ? answer : suggested;
        if (strcmp(name, GENERIC) == 0)
            return ROOT_FSTYPE_ANY;
        // The result can be ignored: halt and reboot do not come back, and "ddb" goes on to the
        // lookup like any other name, so the question is repeated unless a type is called that.
        obey_command(name);
        if (const char* type = root_capable_type(name))
            return type;
        print_type_choices();
    }
}

static void ask_for_root(device_t booted, int booted_partition)
{
    // The root comes first because the dump question may suggest it; accept_root comes last, so
    // that rootfstype is set before root_device.
    const device_t root = ask_root_device(booted, booted_partition);
    const device_t dump = ask_dump_device(root);
    rootfstype = ask_file_system();
    accept_root(root, dump);
}

// Choosing unaided

static device_t configured_root(device_t booted, int booted_partition)
{
    // booted is not null here: with neither a name nor a booted device, setroot asks instead.
    if (!rootspec) {
        rootdev = block_device(booted, booted_partition);
        return booted;
    }
    if (const device_t dev = parsedisk(rootspec, strlen(rootspec), 0, &rootdev))
        return dev;

    char name[2 * DEVICE_XNAME_SIZE];
    // No device answers to the name, so the number already in rootdev is tried. The messages tell
    // an unknown driver from a device that is not there, or not yet.
    const device_t dev = find_by_number(rootdev, name);
    if (!name[0])
        printf("unknown device major 0x%llx\n", rootdev);
    else if (!dev)
        printf("device %s (0x%llx) not configured\n", name, rootdev);
    return dev;
}

// The memory disk attaches when it is first opened.
static device_t memory_disk()
{
    const int major = devsw_name2blk("md", nullptr, 0);
    if (major == DEVSW_NO_MAJOR ||
        bdev_open(disk_makedev(major, 0, DISK_RAW_PARTITION), FREAD, S_IFBLK, curlwp))
        return nullptr;
    return device_find_by_xname("md0");
}

constinit root_interface_finder root_interface_hook = nullptr;

// A root of type "nfs" that nothing names goes over the first interface that is neither loopback nor
// point-to-point; its name is kept here, since rootspec points at it.
static char network_root_name[IFNAMSIZ];

static const char* first_network_interface()
{
    // Without a hook or an interface rootspec stays null, and setroot falls back on the booted
    // device or the operator.
    if (!root_interface_hook || !root_interface_hook(network_root_name, sizeof network_root_name))
        return nullptr;
    return network_root_name;
}

static bool wants_network_root(device_t booted)
{
    if (rootspec || strcmp(rootfstype, MOUNT_NFS) != 0 ||
        (booted && device_class(booted) == devclass::network))
        return false;
    vfsops* nfs = vfs_getopsbyname(MOUNT_NFS);
    if (!nfs)
        return false;
    vfs_delref(nfs);
    return true;
}

void setroot(device_t booted, int booted_partition)
{
    // A configured name wins over the boot loader's. Without one, rootdev is reset so that
    // configured_root cannot fall back on a number that belongs to no name.
    if (!rootspec) {
        rootspec = bootspec;
        rootdev = DEV_NONE;
    }
    // The memory disk only replaces the booted device; a name in rootspec still goes first.
    if (const device_t md = md_is_root ? memory_disk() : nullptr) {
        booted = md;
        booted_partition = 0;
    }
    if (wants_network_root(booted))
        rootspec = first_network_interface();
    if (!rootspec && !booted)
        boothowto |= RB_ASKNAME;

    // The root may still be attaching, so an unaided choice is retried about once a second. Begun
    // at uptime 5, the deadline is 25, and a failure at 26 turns to the operator. Nothing here
    // clears the flag, so the later rounds all ask.
    const time_t deadline = time_uptime + ROOT_WAIT_SECONDS;
    root_device = nullptr;
    while (!root_device) {
        if (boothowto & RB_ASKNAME) {
            ask_for_root(booted, booted_partition);
            continue;
        }
        accept_root(configured_root(booted, booted_partition), nullptr);
        if (!root_device && time_uptime > deadline)
            boothowto |= RB_ASKNAME;
        else if (!root_device)
            kpause("root", false, hz, nullptr);
    }
}
