// The filter's place in the kernel: the control device /dev/zfw, the packet and interface hooks, the
// interface operations over each interface's filter word, the epoch, and the module that makes the one
// instance. The filter starts with its packet handler off; the control device's switch turns it on.
#include "abi/zfw.h"

#include "arch/mips/copy.h"
#include "kern/alloc/kmem.h"
#include "kern/device/devsw.h"
#include "kern/fd/nvlist_ioctl.h"
#include "kern/module/module.h"
#include "kern/proc/lwp.h"
#include "kern/sched/workqueue.h"
#include "kern/security/kauth.h"
#include "kern/sync/pserialize.h"
#include "lib/libnv/nv.h"
#include "net/if.h"
#include "net/pfil.h"
#include "net/zfw/zfw_impl.h"

namespace {

constinit zfw_instance* zfw_kernel_ctx;
// The device is refused while the module is not loaded, and the module stays while the device is open, so
// that no request meets a missing instance. A device is closed once, by its last user.
constinit mutex zfw_dev_lock; // guards the two below
constinit bool zfw_dev_opened;
constinit bool zfw_dev_ready;
constinit pfil_head* zfw_ifnet_head;
constinit pfil_head* zfw_inet_head;
constinit pfil_head* zfw_inet6_head;
constinit bool pfil_registered;
constinit mutex zfw_hook_lock; // serialises changes of the hooks; pfil takes softnet_lock itself

// Interface events only queue a refresh of the interface-address tables: the hooks may run where taking
// the configuration lock would break the order of the network's locks.
constinit workqueue* zfw_ifa_wq;
constinit work zfw_ifa_work;
constinit bool zfw_ifa_queued;
constinit mutex zfw_ifa_lock;

const char* kern_getname(ifnet* ifp) { return ifp->if_xname; }
ifnet* kern_lookup(const char* name) { return ifunit(name); }

void kern_flush(uint32_t value)
{
    pserialize_read_guard reading;
    for (ifnet* ifp : ifnet_pslist)
        ifp->if_pf_kif = reinterpret_cast<void*>(uintptr_t(value));
}

uint32_t kern_getmeta(const ifnet* ifp) { return uint32_t(reinterpret_cast<uintptr_t>(ifp->if_pf_kif)); }
void kern_setmeta(ifnet* ifp, uint32_t value) { ifp->if_pf_kif = reinterpret_cast<void*>(uintptr_t(value)); }

constexpr zfw_ifops kern_ifops = {
    .getname = kern_getname,
    .lookup = kern_lookup,
    .flush = kern_flush,
    .getmeta = kern_getmeta,
    .setmeta = kern_setmeta,
};

void zfw_ifa_refresh(work*, void*)
{
    {
        mutex_guard held(zfw_ifa_lock);
        zfw_ifa_queued = false;
    }
    if (zfw_instance* zfw = zfw_kernel_ctx)
        zfw_ifaddr_syncall(zfw);
}

void queue_refresh()
{
    mutex_guard held(zfw_ifa_lock);
    if (!zfw_ifa_queued && zfw_ifa_wq) {
        zfw_ifa_queued = true;
        workqueue_enqueue(zfw_ifa_wq, &zfw_ifa_work, nullptr);
    }
}

int zfwos_packet_handler(void* arg, mbuf** mp, ifnet* ifp, int di)
{
    return zfwk_packet_handler(static_cast<zfw_instance*>(arg), mp, ifp,
                               di == PFIL_IN ? ZFW_DIR_IN : ZFW_DIR_OUT);
}

void zfw_ifhook(void* arg, unsigned long event, void* data)
{
    zfw_instance* zfw = static_cast<zfw_instance*>(arg);
    ifnet* ifp = static_cast<ifnet*>(data);
    if (event == PFIL_IFNET_ATTACH)
        zfwk_ifmap_attach(zfw, ifp);
    else if (event == PFIL_IFNET_DETACH)
        zfwk_ifmap_detach(zfw, ifp);
    queue_refresh();
}

// Every address change of either family comes here; a refresh costs one name lookup per table.
void zfw_ifaddrhook(void*, unsigned long, void*) { queue_refresh(); }

int zfw_pfil_register(zfw_instance* zfw, bool init)
{
    {
        mutex_guard held(zfw_hook_lock);
        if (!zfw_ifnet_head) {
            zfw_ifnet_head = pfil_head_get(PFIL_TYPE_IFNET, nullptr);
            if (!zfw_ifnet_head)
                return ENOENT;
            TRY(pfil_add_ihook(zfw_ifhook, zfw, PFIL_IFNET, zfw_ifnet_head));
            TRY(pfil_add_ihook(zfw_ifaddrhook, zfw, PFIL_IFADDR, zfw_ifnet_head));
        }
        if (init)
            return 0;
        if (pfil_registered)
            return EEXIST;
        zfw_inet_head = pfil_head_get(PFIL_TYPE_AF, reinterpret_cast<void*>(uintptr_t(AF_INET)));
        zfw_inet6_head = pfil_head_get(PFIL_TYPE_AF, reinterpret_cast<void*>(uintptr_t(AF_INET6)));
        if (!zfw_inet_head && !zfw_inet6_head)
            return ENOENT;
        // Either family's failure leaves neither hooked, so that a later attempt starts clean.
        if (zfw_inet_head)
            TRY(pfil_add_hook(zfwos_packet_handler, zfw, PFIL_ALL, zfw_inet_head));
        if (zfw_inet6_head) {
            if (const int error = pfil_add_hook(zfwos_packet_handler, zfw, PFIL_ALL, zfw_inet6_head)) {
                if (zfw_inet_head)
                    (void)pfil_remove_hook(zfwos_packet_handler, zfw, PFIL_ALL, zfw_inet_head);
                return error;
            }
        }
        pfil_registered = true;
    }
    // The tables are rebuilt with no lock of the hooks held: refreshing takes the configuration lock.
    zfw_ifaddr_syncall(zfw);
    return 0;
}

int zfw_pfil_unregister(zfw_instance* zfw, bool fini)
{
    mutex_guard held(zfw_hook_lock);
    if (fini && zfw_ifnet_head) {
        (void)pfil_remove_ihook(zfw_ifhook, zfw, PFIL_IFNET, zfw_ifnet_head);
        (void)pfil_remove_ihook(zfw_ifaddrhook, zfw, PFIL_IFADDR, zfw_ifnet_head);
        zfw_ifnet_head = nullptr;
    }
    if (pfil_registered) {
        if (zfw_inet_head)
            (void)pfil_remove_hook(zfwos_packet_handler, zfw, PFIL_ALL, zfw_inet_head);
        if (zfw_inet6_head)
            (void)pfil_remove_hook(zfwos_packet_handler, zfw, PFIL_ALL, zfw_inet6_head);
    }
    pfil_registered = false;
    return 0;
}

int authorise(lwp* l)
{
    return kauth_authorize_network(l->cred, KAUTH_NETWORK_FIREWALL, KAUTH_NETWORK_FIREWALL_FILTER) ? EPERM
                                                                                                   : 0;
}

int zfw_dev_open(dev_t, int, int, lwp* l)
{
    TRY(authorise(l));
    mutex_guard held(zfw_dev_lock);
    if (!zfw_dev_ready)
        return ENXIO; // which loads the module where it may be loaded
    zfw_dev_opened = true;
    return 0;
}

int zfw_dev_close(dev_t, int, int, lwp*)
{
    mutex_guard held(zfw_dev_lock);
    zfw_dev_opened = false;
    return 0;
}

int run_nvlist_op(zfw_instance* zfw, ioctl_word cmd, nvlist_ioctl_ref* ref)
{
    nvlist* request = nullptr;
    int error = nvlist_copyin(ref, &request, ZFW_MAX_REQUEST);
    if (error) {
        if (cmd != IOC_ZFW_SAVE)
            return error;
        request = nvlist_create(0); // a save needs no request
    }
    nvlist* reply = nvlist_create(0);
    error = zfwctl_run_op(zfw, cmd, request, reply);
    if (!error)
        error = nvlist_copyout(ref, reply);
    nvlist_destroy(reply);
    nvlist_destroy(request);
    return error;
}

int zfw_dev_ioctl(dev_t, ioctl_word cmd, void* data, int, lwp* l)
{
    TRY(authorise(l));
    zfw_instance* zfw = zfw_kernel_ctx;
    switch (cmd) {
    case IOC_ZFW_STATS: {
        zfw_stats* stats = kmem_new<zfw_stats>(KM_SLEEP);
        zfwk_stats(zfw, stats);
        const uint32_t address = *static_cast<const uint32_t*>(data);
        const int error =
            copyout(stats, user_ptr<void>(reinterpret_cast<void*>(uintptr_t(address))), sizeof *stats);
        kmem_delete(stats);
        return error;
    }
    case IOC_ZFW_TABLE:
        return zfwctl_table(zfw, static_cast<const zfw_table_request*>(data));
    case IOC_ZFW_LOAD:
    case IOC_ZFW_SAVE:
    case IOC_ZFW_RULE:
    case IOC_ZFW_CONN_LOOKUP:
    case IOC_ZFW_TABLE_REPLACE:
        return run_nvlist_op(zfw, cmd, static_cast<nvlist_ioctl_ref*>(data));
    case IOC_ZFW_SWITCH:
        return *static_cast<const int32_t*>(data) ? zfw_pfil_register(zfw, false)
                                                  : zfw_pfil_unregister(zfw, false);
    case IOC_ZFW_VERSION:
        *static_cast<int32_t*>(data) = ZFW_VERSION;
        return 0;
    default:
        return EINVAL;
    }
}

int zfw_dev_read(dev_t, uio*, int) { return ENOTSUP; }
int zfw_dev_poll(dev_t, int, lwp*) { return ENOTSUP; }

int zfw_init()
{
    TRY(zfwk_sysinit(1));
    mutex_init(&zfw_ifa_lock, MUTEX_DEFAULT, IPL_NONE);
    mutex_init(&zfw_hook_lock, MUTEX_DEFAULT, IPL_NONE);
    TRY(workqueue_create(&zfw_ifa_wq, "zfwifa", zfw_ifa_refresh, nullptr, PRI_NONE, IPL_NONE, WQ_MPSAFE));
    zfw_setkernctx(zfwk_create(0, &kern_ifops));
    TRY(zfw_pfil_register(zfw_getkernctx(), true));
    mutex_guard held(zfw_dev_lock);
    zfw_dev_ready = true;
    return 0;
}

int zfw_fini()
{
    {
        mutex_guard held(zfw_dev_lock);
        if (zfw_dev_opened)
            return EBUSY;
        zfw_dev_ready = false;
    }
    zfw_instance* zfw = zfw_kernel_ctx;
    (void)zfw_pfil_unregister(zfw, true);
    workqueue_destroy(std::exchange(zfw_ifa_wq, nullptr));
    zfw_kernel_ctx = nullptr;
    zfwk_destroy(zfw);
    mutex_destroy(&zfw_hook_lock);
    mutex_destroy(&zfw_ifa_lock);
    zfwk_sysfini();
    return 0;
}

} // namespace

bool zfw_active_p() { return pfil_registered; }

bool zfw_autounload_p()
{
    zfw_instance* zfw = zfw_kernel_ctx;
    zfw_config_enter(zfw);
    const bool idle = !pfil_registered && zfw_default_pass(zfw);
    zfw_config_exit(zfw);
    return idle;
}
void zfw_setkernctx(zfw_instance* zfw) { zfw_kernel_ctx = zfw; }
zfw_instance* zfw_getkernctx() { return zfw_kernel_ctx; }

pserialize* zfw_ebr_create() { return pserialize_create(); }
void zfw_ebr_destroy(pserialize* ebr) { pserialize_destroy(ebr); }
int zfw_ebr_enter(pserialize*) { return pserialize_read_enter(); }
void zfw_ebr_exit(pserialize*, int cookie) { pserialize_read_exit(cookie); }
void zfw_ebr_full_sync(pserialize* ebr) { pserialize_perform(ebr); }
bool zfw_ebr_incrit_p(pserialize*) { return pserialize_in_read_section(); }
void zfw_ebr_register(pserialize*) {}
void zfw_ebr_unregister(pserialize*) {}

// The module does the work.
void zfwattach(int) {}

extern const cdevsw zfw_cdevsw = {
    .open = zfw_dev_open,
    .close = zfw_dev_close,
    .read = zfw_dev_read,
    .ioctl = zfw_dev_ioctl,
    .poll = zfw_dev_poll,
    .flags = DEVSW_MPSAFE,
};

MODULE(MODULE_CLASS_MISC, zfw, "bpf");

static int zfw_modcmd(module_cmd command, void*)
{
    switch (command) {
    case MODULE_CMD_INIT:
        return zfw_init();
    case MODULE_CMD_FINI:
        return zfw_fini();
    case MODULE_CMD_AUTOUNLOAD:
        return zfw_autounload_p() ? 0 : EBUSY;
    default:
        return ENOTTY;
    }
}
