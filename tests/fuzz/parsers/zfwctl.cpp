// zfwctl's configuration language: any text either fails with a line and a message, or becomes a request
// that packs, whose every program the kernel's validator takes with the filter's coprocessors and memory.
#include <string>

#include "../../../user/zfwctl/zfwctl.h"
#include "abi/zfw.h"
#include "lib/libnv/nv.h"
#include "net/bpf_engine.h"

// The engine reads chains through this; nothing here is a chain.
bool bpf_read_chain(const void*, uint32_t, unsigned, uint8_t*) { return false; }

namespace {

uint32_t no_cop(const bpf_ctx*, bpf_args*, uint32_t) { return 0; }

bool programs_validate(bpf_ctx* ctx, const nvlist* request, const char* key)
{
    if (!nvlist_exists_nvlist_array(request, key))
        return true;
    size_t count;
    const nvlist* const* rules = nvlist_get_nvlist_array(request, key, &count);
    for (size_t i = 0; i < count; i++) {
        if (!nvlist_exists_binary(rules[i], "code"))
            continue;
        size_t size;
        const void* code = nvlist_get_binary(rules[i], "code", &size);
        if (size % sizeof(bpf_insn) ||
            !bpf_validate_ext(ctx, static_cast<const bpf_insn*>(code), int(size / sizeof(bpf_insn))))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const char* bytes, size_t size)
{
    static bpf_ctx* ctx = [] {
        bpf_ctx* made = bpf_create();
        static constexpr bpf_copfunc_t cops[] = {no_cop, no_cop};
        KASSERT(bpf_set_cop(made, cops, 2) == 0);
        KASSERT(bpf_set_extmem(made, ZFW_BPF_MEMWORDS, (1u << ZFW_BPF_MEMWORDS) - 1) == 0);
        return made;
    }();
    const std::string text(bytes, size);
    zfwctl_error error{};
    nvlist* request = zfwctl_parse(text.c_str(), nullptr, &error);
    if (!request) {
        KASSERT(error.message[0] != '\0');
        return 0;
    }
    size_t packed_size;
    void* packed = nvlist_pack(request, &packed_size);
    KASSERT(packed != nullptr);
    free(packed);
    KASSERT(programs_validate(ctx, request, "rules") && programs_validate(ctx, request, "nat"));
    nvlist_destroy(request);
    return 0;
}
