// Packet capture and the filter engine.
//
// Interfaces reach capture only through bpf_ops: a stub table until the capture device attaches, then its
// own. The inline helpers below are what drivers call; they cost one test while nobody listens. Taps run in
// the caller's context, including a driver's interrupt, and never sleep.
//
// The engine runs classic filter programs over flat buffers or mbuf chains. bpf_validate must accept a
// program before it is run: it proves every jump lands inside the program, every scratch index is in range,
// no division by a constant 0 and a return at the end. Loads past the packet reject it without reading.
#pragma once

#include "abi/bpf.h"
#include "net/if.h"

struct bpf_ctx;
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

// The engine. bpf_filter answers 0 to reject, else how many bytes to keep; buflen 0 says the packet is an
// mbuf chain of wirelen bytes.
unsigned bpf_filter(const bpf_insn* program, const uint8_t* packet, unsigned wirelen, unsigned buflen);
[[nodiscard]] bool bpf_validate(const bpf_insn* program, int count);

// Contexts give programs coprocessor functions (BPF_MISC|BPF_COP with the index in k, BPF_COPX with it in
// X) and up to BPF_MAX_MEMWORDS scratch words, some of them filled in by the caller.
struct bpf_args {
    const uint8_t* pkt; // or, with buflen 0, the mbuf chain
    size_t wirelen;
    size_t buflen;
    uint32_t* mem; // the external scratch words, or null
    void* arg;
};

using bpf_copfunc_t = uint32_t (*)(const bpf_ctx* ctx, bpf_args* args, uint32_t accumulator);
using bpfjit_func_t = unsigned (*)(const bpf_ctx* ctx, bpf_args* args);

bpf_ctx* bpf_create();
void bpf_destroy(bpf_ctx* ctx);
[[nodiscard]] int bpf_set_cop(bpf_ctx* ctx, const bpf_copfunc_t* functions, size_t count);
[[nodiscard]] int bpf_set_extmem(bpf_ctx* ctx, size_t words, uint32_t preset_mask);
uint32_t bpf_filter_ext(const bpf_ctx* ctx, const bpf_insn* program, bpf_args* args);
[[nodiscard]] bool bpf_validate_ext(const bpf_ctx* ctx, const bpf_insn* program, int count);
bpfjit_func_t bpf_jit_generate(bpf_ctx* ctx, void* code, size_t size); // null: there is no compiler
void bpf_jit_freecode(bpfjit_func_t function);
