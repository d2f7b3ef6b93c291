// The choice of an implementation.
#include "crypto/chacha/chacha.h"

#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/sysctl/sysctl.h"

// Starts as the portable implementation and is never null, so the functions below work even before
// the module starts.
static const chacha_impl_ops* chacha_impl = &chacha_ref_impl;
static const chacha_impl_ops* chacha_md_impl;

// Like the wrappers after it, this reads the pointer on every call. A change of implementation
// between two calls does no harm, since each call is given its whole key, nonce and position.
void chacha_core(uint8_t* out, const uint8_t* in, const uint8_t* key, const uint8_t* constant,
                 unsigned rounds)
{
    chacha_impl->core(out, in, key, constant, rounds);
}

void hchacha(uint8_t* out, const uint8_t* in, const uint8_t* key, const uint8_t* constant, unsigned rounds)
{
    chacha_impl->hchacha(out, in, key, constant, rounds);
}

void chacha_stream(uint8_t* out, size_t length, uint32_t block, const uint8_t* nonce, const uint8_t* key,
                   unsigned rounds)
{
    chacha_impl->stream(out, length, block, nonce, key, rounds);
}

void chacha_stream_xor(uint8_t* out, const uint8_t* in, size_t length, uint32_t block, const uint8_t* nonce,
                       const uint8_t* key, unsigned rounds)
{
    chacha_impl->stream_xor(out, in, length, block, nonce, key, rounds);
}

void xchacha_stream(uint8_t* out, size_t length, uint32_t block, const uint8_t* nonce, const uint8_t* key,
                    unsigned rounds)
{
    chacha_impl->xchacha_stream(out, length, block, nonce, key, rounds);
}

void xchacha_stream_xor(uint8_t* out, const uint8_t* in, size_t length, uint32_t block, const uint8_t* nonce,
                        const uint8_t* key, unsigned rounds)
{
    chacha_impl->xchacha_stream_xor(out, in, length, block, nonce, key, rounds);
}

// Only records the offer, which has no effect until the module starts and tests it. A second offer
// before that replaces the first.
void chacha_md_init(const chacha_impl_ops* impl) { chacha_md_impl = impl; }

MODULE(MODULE_CLASS_MISC, chacha, nullptr);

static int chacha_modcmd(module_cmd command, void*)
{
    if (command != MODULE_CMD_INIT)
        return command == MODULE_CMD_FINI ? 0 : ENOTTY;
    // The offer is taken only after it passes the self-test. A failure is logged but does not keep
    // the module from starting, because the portable implementation stays in place.
    if (chacha_md_impl) {
        if (chacha_selftest(chacha_md_impl) == 0)
            chacha_impl = chacha_md_impl;
        else
            aprint_error("chacha: self-test failed: %s\n", chacha_md_impl->name);
    }
    aprint_debug("chacha: %s\n", chacha_impl->name);
    return 0;
}

// Looks the name up at each request, so the answer follows the choice made at module start.
static int sysctl_kern_crypto_chacha_selected(const sysctl_request& rq)
{
    return sysctl_reply_string(rq, chacha_impl->name);
}

SYSCTL_SETUP(sysctl_kern_crypto_chacha_setup)
{
    sysctl_dir(log, {CTL_KERN})
        .node("crypto", "Kernel cryptography")
        .node("chacha", "ChaCha")
        .computed<char>("selected", "Selected ChaCha implementation", sysctl_kern_crypto_chacha_selected);
}
