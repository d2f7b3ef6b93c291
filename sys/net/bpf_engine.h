// The filter engine: runs classic filter programs over flat buffers or mbuf chains, and checks them first.
//
// bpf_validate must accept a program before it is run: it proves every jump lands inside the program, every
// scratch index is in range, no division is by a constant 0 and the last instruction returns. Loads past
// the packet reject it without reading there. Nothing here sleeps or locks: taps run it in interrupts.
#pragma once

#include "abi/bpf_insn.h"
#include "lib/base.h"

struct bpf_ctx;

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
