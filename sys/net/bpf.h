// Packet capture, as interfaces see it.
//
// Interfaces reach capture only through bpf_ops: a stub table until the capture device attaches, then its
// own. The inline helpers below are what drivers call; they cost one test while nobody listens. Taps run in
// the caller's context, including a driver's interrupt, and never sleep. The filter engine is in
// bpf_engine.h.
#pragma once

#include "abi/bpf.h"
#include "net/bpf_engine.h"
#include "net/if.h"

struct mbuf;

struct bpf_ops {
    void (*bpf_attach)(ifnet* ifp, unsigned dlt, unsigned hdrlen, void** attachment);
    void (*bpf_detach)(ifnet* ifp);
    void (*bpf_change_type)(ifnet* ifp, unsigned dlt, unsigned hdrlen);
    void (*bpf_mtap)(void* attachment, mbuf* m, int direction);
    void (*bpf_mtap2)(void* attachment, const void* header, unsigned hdrlen, mbuf* m, int direction);
    void (*bpf_mtap_sl_in)(ifnet* ifp, const uint8_t* header, mbuf** m); // may consume the packet
    void (*bpf_mtap_sl_out)(ifnet* ifp, const uint8_t* header, mbuf* m); // frees the copy
};
extern const struct bpf_ops* bpf_ops;

// Directions of a tap.
inline constexpr int BPF_TAP_IN = 0;
inline constexpr int BPF_TAP_OUT = 2;

void bpf_setops();                                // the stub table, at start-up
void bpf_ops_handover(const struct bpf_ops* ops); // the capture device's, when it attaches
void bpfilterattach(int count);

inline void bpf_attach(ifnet* ifp, unsigned dlt, unsigned hdrlen)
{
    bpf_ops->bpf_attach(ifp, dlt, hdrlen, &ifp->if_bpf);
}
inline void bpf_detach(ifnet* ifp) { bpf_ops->bpf_detach(ifp); }
inline void bpf_change_type(ifnet* ifp, unsigned dlt, unsigned hdrlen)
{
    bpf_ops->bpf_change_type(ifp, dlt, hdrlen);
}

inline void bpf_mtap(ifnet* ifp, mbuf* m, int direction)
{
    if (ifp->if_bpf == nullptr)
        return;
    if (ifp->if_bpf_mtap)
        ifp->if_bpf_mtap(ifp->if_bpf, m, direction);
    else
        bpf_ops->bpf_mtap(ifp->if_bpf, m, direction);
}

inline void bpf_mtap2(void* attachment, const void* header, unsigned hdrlen, mbuf* m, int direction)
{
    bpf_ops->bpf_mtap2(attachment, header, hdrlen, m, direction);
}

// For DLT_NULL: the packet behind its family as a host-order word.
void bpf_mtap_af(ifnet* ifp, uint32_t family, mbuf* m, int direction);
