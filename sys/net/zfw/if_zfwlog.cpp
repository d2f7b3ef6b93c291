// The logging interfaces zfwlogN: they carry nothing, but their capture listeners see every packet the
// filter's log extension hands them, behind its header, with link type 117. They are built in as the
// module "if_zfwlog", which needs no other.
#include "abi/sockio.h"
#include "abi/zfw.h"
#include "kern/alloc/kmem.h"
#include "kern/module/module.h"
#include "kern/socket/mbuf.h"
#include "lib/list.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/zfw/zfw_impl.h"

namespace {

// Provides cloned interfaces that serve as capture points. Creating one attaches it to the network
// stack and to bpf, then puts its softc on a list. zfwlog_tap() finds an interface by index and
// passes the header and packet to its listeners, while sending through the interface is refused.
// Destroying one takes the softc off the list before zfwlog_free() releases it, and unloading the
// module does the same for those still listed.
struct zfwlog_softc {
    mutex lock; // serialises the ioctls
    ifnet* ifp;
    list_link<zfwlog_softc> link;
};

constinit mutex zfwlog_list_lock;
constinit list<zfwlog_softc, &zfwlog_softc::link> zfwlog_softcs;

int zfwlog_clone_create(if_clone* cloner, int unit);
int zfwlog_clone_destroy(ifnet* ifp);

if_clone zfwlog_cloner = {
    .ifc_name = "zfwlog",
    .ifc_create = zfwlog_clone_create,
    .ifc_destroy = zfwlog_clone_destroy,
};

int zfwlog_output(ifnet*, mbuf* m, const sockaddr*, const rtentry*)
{
    // An output function owns the packet even when it fails, so it is freed before the error is
    // returned.
    m_freem(m);
    return EOPNOTSUPP;
}

int zfwlog_ioctl(ifnet* ifp, ioctl_word command, void* data)
{
    zfwlog_softc* sc = static_cast<zfwlog_softc*>(ifp->if_softc);
    mutex_guard held(sc->lock);
    if (command == SIOCINITIFADDR) {
        ifp->if_flags |= IFF_UP | IFF_RUNNING;
        return 0;
    }
    return ifioctl_common(ifp, command, data);
}

int zfwlog_clone_create(if_clone*, int unit)
{
    zfwlog_softc* sc = kmem_new<zfwlog_softc>(KM_SLEEP);
    mutex_init(&sc->lock, MUTEX_DEFAULT, IPL_NONE);
    ifnet* ifp = if_alloc(IFT_OTHER);
    if_initname(ifp, zfwlog_cloner.ifc_name, unit);
    ifp->if_softc = sc;
    ifp->if_extflags = IFEF_MPSAFE;
    ifp->if_ioctl = zfwlog_ioctl;
    ifp->if_output = zfwlog_output;
    ifp->if_dlt = DLT_NULL;
    sc->ifp = ifp;
    if_attach(ifp);
    if_alloc_sadl(ifp);
    // bpf gets a link type of its own here, independent of if_dlt, and the fixed size of the
    // header that precedes the packet.
    bpf_attach(ifp, ZFW_DLT_LOG, sizeof(zfw_log_header));
    mutex_guard held(zfwlog_list_lock);
    zfwlog_softcs.push_front(sc);
    return 0;
}

// Once off the list.
void zfwlog_free(zfwlog_softc* sc)
{
    // Detaching comes first because it waits for references to the interface, such as the one
    // zfwlog_tap() holds, to be released.
    if_detach(sc->ifp);
    if_free(sc->ifp);
    mutex_destroy(&sc->lock);
    kmem_delete(sc);
}

int zfwlog_clone_destroy(ifnet* ifp)
{
    zfwlog_softc* sc = static_cast<zfwlog_softc*>(ifp->if_softc);
    {
        mutex_guard held(zfwlog_list_lock);
        // Unlinked under the lock but freed after it is released, so that detaching the interface
        // never runs with the list locked.
        zfwlog_softcs.remove(sc);
    }
    zfwlog_free(sc);
    return 0;
}

} // namespace

bool zfwlog_tap(unsigned index, const void* header, size_t length, mbuf* m)
{
    psref ref;
    ifnet* ifp = if_get_byindex(index, &ref);
    if (!ifp)
        return false;
    // The index may name an interface of another kind, which the output function tells apart.
    // Nothing is counted or captured for such a one, yet the result is still true: false means
    // that no interface has the index.
    if (ifp->if_output == zfwlog_output) {
        // Counted even when nobody listens, and by the packet's own length, without the header.
        if_statadd2(ifp, if_opackets, 1, if_obytes, uint64_t(m->pkthdr.len));
        if (ifp->if_bpf)
            bpf_mtap2(ifp->if_bpf, header, unsigned(length), m, BPF_TAP_OUT);
    }
    if_put(ifp, &ref);
    return true;
}

MODULE(MODULE_CLASS_DRIVER, if_zfwlog, nullptr);

static int if_zfwlog_modcmd(module_cmd command, void*)
{
    switch (command) {
    case MODULE_CMD_INIT:
        mutex_init(&zfwlog_list_lock, MUTEX_DEFAULT, IPL_NONE);
        if_clone_attach(&zfwlog_cloner);
        return 0;
    case MODULE_CMD_FINI:
        for (;;) {
            zfwlog_softc* sc;
            {
                mutex_guard held(zfwlog_list_lock);
                // The lock is retaken for every softc, and the loop ends when the list yields
                // null.
                sc = zfwlog_softcs.pop_front();
            }
            if (!sc)
                break;
            zfwlog_free(sc);
        }
        if_clone_detach(&zfwlog_cloner);
        return 0;
    case MODULE_CMD_AUTOUNLOAD:
        // Refuses automatic unloading; an explicit unload takes the case above.
        return EBUSY;
    default:
        return ENOTTY;
    }
}
