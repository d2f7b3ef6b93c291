// gif: a cloned point-to-point interface that tunnels IPv4 and IPv6 inside IPv4 or IPv6, between a local
// and a remote outer address.
//
// Locking: the tunnel's configuration is a variant that is never changed once published; configuration
// builds a new one and swaps it in. The data path reads the pointer in a pserialize read section on the
// interface's object and pins the variant with a psref of class "gifvar". Configuration holds the
// encapsulation lock (encap_lock_enter), then gif_lock; the list of all interfaces has its own mutex, taken
// inside gif_lock.
#pragma once

#include "kern/sync/mutex.h"
#include "kern/sync/psref.h"
#include "lib/list.h"
#include "net/if.h"

struct encap_entry;
struct gif_softc;

struct gif_variant {
    gif_softc* gv_softc;
    sockaddr* gv_psrc; // local, owned; null without a tunnel
    sockaddr* gv_pdst; // remote, owned
    encap_entry* gv_encap_cookie4;
    encap_entry* gv_encap_cookie6;
    int (*gv_output)(gif_variant* var, int family, mbuf* m); // of the outer family
    psref_target gv_psref;
};

inline constexpr int GIF_PMTU_SYSDEFAULT = -1; // take net.inet6.ip6.gifpmtu
inline constexpr int GIF_PMTU_MINMTU = 0;      // fragment IPv6 outer packets at 1280 bytes
inline constexpr int GIF_PMTU_OUTERMTU = 1;    // to the outer path's MTU

struct gif_softc {
    ifnet gif_if; // first: the interface and the record share an address
    percpu* gif_ro_percpu;
    gif_variant* gif_var;
    mutex gif_lock;
    pserialize* gif_psz;
    int gif_pmtu; // GIF_PMTU_*
    list_link<gif_softc> gif_list;
};

inline constexpr uint32_t GIF_MTU = 1280;
inline constexpr uint32_t GIF_MTU_MIN = 1280;
inline constexpr uint32_t GIF_MTU_MAX = 8192;

extern int ip6_gif_hlim;
extern int ip6_gif_pmtu;
extern psref_class* gv_psref_class;

// The variant of the interface pinned in *ref, or null (the read section is the caller's concern only here).
gif_variant* gif_getref_variant(gif_softc* sc, psref* ref);
void gif_putref_variant(gif_variant* var, psref* ref);

// The variant pinned for a scope.
struct gif_variant_ref : noncopyable {
    gif_variant* var;
    psref ref;
    explicit gif_variant_ref(gif_softc* sc) : var(gif_getref_variant(sc, &ref)) {}
    ~gif_variant_ref() { gif_putref_variant(var, &ref); }
    bool configured() const { return var->gv_psrc && var->gv_pdst; }
};

// A decapsulated packet for the stack, of inner family AF_INET or AF_INET6.
void gif_input(mbuf* m, int family, ifnet* ifp);
