// Rule programs: classic filter byte code over the IP header, run by the capture layer's engine with three
// memory words the filter fills from the packet cache and two coprocessor calls, one that refreshes the
// words and one that tests an address against a table of the active configuration.
#include "kern/socket/mbuf.h"
#include "net/bpf_engine.h"
#include "net/zfw/zfw_impl.h"

static constinit bpf_ctx* zfw_bpf_ctx;

static void fill_words(const zfw_cache* cache, uint32_t* mem)
{
    mem[ZFW_BPF_MW_IPVER] = cache->alen == ZFW_IP4_ALEN ? 4 : cache->alen == ZFW_IP6_ALEN ? 6 : 0;
    mem[ZFW_BPF_MW_L4OFF] = cache->hlen;
    mem[ZFW_BPF_MW_L4PROTO] = cache->proto;
}

static uint32_t zfw_cop_l3(const bpf_ctx*, bpf_args* args, uint32_t)
{
    fill_words(static_cast<const zfw_cache*>(args->arg), args->mem);
    return args->mem[ZFW_BPF_MW_IPVER];
}

// Runs inside the handler's read section, which keeps the active table set alive.
static uint32_t zfw_cop_table(const bpf_ctx*, bpf_args* args, uint32_t accumulator)
{
    const zfw_cache* cache = static_cast<const zfw_cache*>(args->arg);
    if (!(cache->info & (ZFW_CACHE_IP4 | ZFW_CACHE_IP6)))
        return 0;
    zfw_table* table = zfw_tableset_getbyid(zfw_config_tableset(cache->zfw), accumulator & ~ZFW_BPF_SRC);
    if (!table)
        return 0;
    const uint8_t* addr = accumulator & ZFW_BPF_SRC ? cache->src : cache->dst;
    return zfw_table_lookup(table, cache->alen, addr) == 0;
}

static constexpr bpf_copfunc_t zfw_bpfcop[] = {zfw_cop_l3, zfw_cop_table};
static_assert(sizeof zfw_bpfcop / sizeof zfw_bpfcop[0] == ZFW_BPFCOP_TABLE + 1);

void zfw_bpf_sysinit()
{
    zfw_bpf_ctx = bpf_create();
    if (bpf_set_cop(zfw_bpf_ctx, zfw_bpfcop, sizeof zfw_bpfcop / sizeof zfw_bpfcop[0]) ||
        bpf_set_extmem(zfw_bpf_ctx, ZFW_BPF_MEMWORDS, (1u << ZFW_BPF_MEMWORDS) - 1))
        panic("zfw: byte-code context refused its coprocessors");
}

void zfw_bpf_sysfini()
{
    bpf_destroy(zfw_bpf_ctx);
    zfw_bpf_ctx = nullptr;
}

void zfw_bpf_prepare(zfw_cache* cache, bpf_args* args, uint32_t* memwords)
{
    mbuf* m = nbuf_head_mbuf(cache->nb);
    *args = {.pkt = reinterpret_cast<const uint8_t*>(m),
             .wirelen = size_t(mbuf_chain_length(m)),
             .buflen = 0,
             .mem = memwords,
             .arg = cache};
    fill_words(cache, memwords);
}

uint32_t zfw_bpf_filter(bpf_args* args, const void* code, void* jcode)
{
    if (jcode)
        return reinterpret_cast<bpfjit_func_t>(jcode)(zfw_bpf_ctx, args);
    return bpf_filter_ext(zfw_bpf_ctx, static_cast<const bpf_insn*>(code), args);
}

bool zfw_bpf_validate(const void* code, size_t length)
{
    return length % sizeof(bpf_insn) == 0 &&
           bpf_validate_ext(zfw_bpf_ctx, static_cast<const bpf_insn*>(code), int(length / sizeof(bpf_insn)));
}

void* zfw_bpf_compile(void* code, size_t length)
{
    return reinterpret_cast<void*>(bpf_jit_generate(zfw_bpf_ctx, code, length));
}
