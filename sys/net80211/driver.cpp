// What the drivers of every bus share around the stack: the common steps of their interface requests, the
// next frame for the air from the management and send queues, and its encryption in software.
#include <utility>

#include "abi/errno.h"
#include "abi/sockio.h"
#include "net/bpf.h"
#include "net/if_ether.h"
#include "net80211/node.h"
#include "net80211/wlan.h"

static bool up_and_running(const ifnet* ifp)
{
    return (ifp->if_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING);
}

int ieee80211_ioctl_flags(ifnet* ifp, ioctl_word cmd, void* data, int (*init)(ifnet*),
                          void (*stop)(ifnet*, int), void (*update)(ifnet*))
{
    TRY(ifioctl_common(ifp, cmd, data));
    const bool up = ifp->if_flags & IFF_UP, running = ifp->if_flags & IFF_RUNNING;
    if (up && running) {
        if (update)
            update(ifp);
    } else if (up) {
        if (const int error = init(ifp)) {
            ifp->if_flags &= uint16_t(~IFF_UP);
            return error;
        }
    } else if (running) {
        stop(ifp, 1);
    }
    return 0;
}

int ieee80211_ioctl_restart(ieee80211com* ic, ioctl_word cmd, void* data, int (*restart)(ifnet*),
                            void (*retune)(ifnet*))
{
    ifnet* ifp = ic->ic_ifp;
    const int error = ieee80211_ioctl(ic, cmd, data);
    if (error != ENETRESET)
        return error;
    if (!up_and_running(ifp))
        return 0;
    if (retune && cmd == WLANIOC_SET_CHANNEL && ic->ic_opmode == IEEE80211_M_MONITOR) {
        retune(ifp);
        return 0;
    }
    return ic->ic_roaming != IEEE80211_ROAMING_MANUAL ? restart(ifp) : 0;
}

bool ieee80211_tx_classify(ieee80211com* ic, mbuf* m, ieee80211_node* ni)
{
    if (ieee80211_classify(ic, m, ni) == 0)
        return true;
    m_freem(m);
    if_statinc(ic->ic_ifp, if_oerrors);
    return false;
}

mbuf* ieee80211_encap_data(ieee80211com* ic, mbuf* m, ieee80211_node** ni, ieee80211_drops drops)
{
    ifnet* ifp = ic->ic_ifp;
    const auto dropped = [&]() -> mbuf* {
        if (drops == ieee80211_drops::counted)
            if_statinc(ifp, if_oerrors);
        return nullptr;
    };
    if (m->len < int(sizeof(ether_header)) && !(m = m_pullup(m, sizeof(ether_header))))
        return dropped();
    *ni = ieee80211_find_txnode(ic, m->data_as<ether_header>()->ether_dhost);
    if (*ni == nullptr) {
        m_freem(m);
        return dropped();
    }
    if (!ieee80211_tx_classify(ic, m, *ni)) {
        ieee80211_free_node(std::exchange(*ni, nullptr));
        return nullptr;
    }
    bpf_mtap(ifp, m, BPF_TAP_OUT);
    m = ieee80211_encap(ic, m, *ni);
    if (m == nullptr) {
        ieee80211_free_node(std::exchange(*ni, nullptr));
        return dropped();
    }
    if (ic->ic_rawbpf)
        bpf_ops->bpf_mtap(ic->ic_rawbpf, m, BPF_TAP_OUT);
    return m;
}

mbuf* ieee80211_dequeue(ieee80211com* ic, ieee80211_node** ni)
{
    ifnet* ifp = ic->ic_ifp;
    if (mbuf* m = ifq_dequeue(&ic->ic_mgtq)) {
        *ni = ieee80211_frame_node(m);
        m->pkthdr.context = nullptr;
        if (ic->ic_rawbpf)
            bpf_ops->bpf_mtap(ic->ic_rawbpf, m, BPF_TAP_OUT);
        return m;
    }
    while (ic->ic_state == IEEE80211_S_RUN) {
        mbuf* m = ifq_dequeue(&ifp->if_snd);
        if (m == nullptr)
            break;
        if ((m = ieee80211_encap_data(ic, m, ni, ieee80211_drops::counted)) != nullptr)
            return m;
    }
    return nullptr;
}

bool ieee80211_tx_protect(ieee80211com* ic, ieee80211_node* ni, mbuf* m)
{
    if (!(m->data_as<ieee80211_frame>()->i_fc[1] & IEEE80211_FC1_WEP))
        return true;
    if (ieee80211_crypto_encap(ic, ni, m) != nullptr)
        return true;
    m_freem(m);
    return false;
}
