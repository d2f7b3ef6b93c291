// The choice of an implementation.
#include "crypto/aes/aes_impl.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/sysctl/sysctl.h"

// Null until aes_modcmd() has chosen. The functions below call through it without a test, so none
// of them may run before that.
static const aes_impl_ops* aes_impl;
// The machine's own implementation, if aes_md_init() was given one; it is a candidate until its
// self-test passes.
static const aes_impl_ops* aes_md_impl;

// The round count comes back unchanged, so that the public functions can hand it to their callers
// along with the key.
static unsigned set_key(aes_enc_key* enc, const uint8_t* key, unsigned rounds)
{
    aes_impl->setenckey(enc, key, rounds);
    return rounds;
}

static unsigned set_key(aes_dec_key* dec, const uint8_t* key, unsigned rounds)
{
    aes_impl->setdeckey(dec, key, rounds);
    return rounds;
}

unsigned aes_setenckey128(aes_enc_key* enc, const uint8_t* key) { return set_key(enc, key, AES_128_NROUNDS); }
unsigned aes_setenckey192(aes_enc_key* enc, const uint8_t* key) { return set_key(enc, key, AES_192_NROUNDS); }
unsigned aes_setenckey256(aes_enc_key* enc, const uint8_t* key) { return set_key(enc, key, AES_256_NROUNDS); }
unsigned aes_setdeckey128(aes_dec_key* dec, const uint8_t* key) { return set_key(dec, key, AES_128_NROUNDS); }
unsigned aes_setdeckey192(aes_dec_key* dec, const uint8_t* key) { return set_key(dec, key, AES_192_NROUNDS); }
unsigned aes_setdeckey256(aes_dec_key* dec, const uint8_t* key) { return set_key(dec, key, AES_256_NROUNDS); }

void aes_enc(const aes_enc_key* key, const uint8_t* in, uint8_t* out, unsigned rounds)
{
    aes_impl->enc(key, in, out, rounds);
}

void aes_dec(const aes_dec_key* key, const uint8_t* in, uint8_t* out, unsigned rounds)
{
    aes_impl->dec(key, in, out, rounds);
}

void aes_cbc_enc(const aes_enc_key* key, const uint8_t* in, uint8_t* out, size_t length, uint8_t* iv,
                 unsigned rounds)
{
    aes_impl->cbc_enc(key, in, out, length, iv, rounds);
}

void aes_cbc_dec(const aes_dec_key* key, const uint8_t* in, uint8_t* out, size_t length, uint8_t* iv,
                 unsigned rounds)
{
    aes_impl->cbc_dec(key, in, out, length, iv, rounds);
}

void aes_xts_enc(const aes_enc_key* key, const uint8_t* in, uint8_t* out, size_t length, uint8_t* tweak,
                 unsigned rounds)
{
    aes_impl->xts_enc(key, in, out, length, tweak, rounds);
}

void aes_xts_dec(const aes_dec_key* key, const uint8_t* in, uint8_t* out, size_t length, uint8_t* tweak,
                 unsigned rounds)
{
    aes_impl->xts_dec(key, in, out, length, tweak, rounds);
}

void aes_ccm_enc1(const aes_enc_key* key, const uint8_t* in, uint8_t* out, size_t length, uint8_t* authctr,
                  unsigned rounds)
{
    aes_impl->ccm_enc1(key, in, out, length, authctr, rounds);
}

// Takes an encryption key although it decrypts: the counter mode and the CBC-MAC that make up CCM
// both use the forward cipher alone.
void aes_ccm_dec1(const aes_enc_key* key, const uint8_t* in, uint8_t* out, size_t length, uint8_t* authctr,
                  unsigned rounds)
{
    aes_impl->ccm_dec1(key, in, out, length, authctr, rounds);
}

// There is no output buffer, since a MAC yields only the updated `auth`.
void aes_cbcmac_update1(const aes_enc_key* key, const uint8_t* in, size_t length, uint8_t* auth,
                        unsigned rounds)
{
    aes_impl->cbcmac_update1(key, in, length, auth, rounds);
}

// Only notes the candidate. It has to be called before the module's MODULE_CMD_INIT, as the choice
// is made there and not repeated.
void aes_md_init(const aes_impl_ops* impl) { aes_md_impl = impl; }

// The test runs on `impl` directly, so aes_impl changes only after success and a failed candidate
// is never in use.
static bool try_select(const aes_impl_ops* impl)
{
    if (aes_selftest(impl) != 0) {
        aprint_error("aes: self-test failed: %s\n", impl->name);
        return false;
    }
    aes_impl = impl;
    return true;
}

MODULE(MODULE_CLASS_MISC, aes, nullptr);

static int aes_modcmd(module_cmd command, void*)
{
    // Unloading needs no work, and any other command is refused with ENOTTY.
    if (command != MODULE_CMD_INIT)
        return command == MODULE_CMD_FINI ? 0 : ENOTTY;
    // The key schedule is tested before the candidates are.
    if (aes_keysched_selftest() != 0)
        panic("AES is busted");
    // The machine's own implementation is tried first. If there is none or it fails, the && is
    // false and aes_sliced_impl gets its turn; only when that fails as well does the kernel panic.
    if (!(aes_md_impl && try_select(aes_md_impl)) && !try_select(&aes_sliced_impl))
        panic("AES self-tests failed");
    aprint_debug("aes: %s\n", aes_impl->name);
    return 0;
}

static int sysctl_kern_crypto_aes_selected(const sysctl_request& rq)
{
    // The node may be read before the choice is made, so a null pointer has to be handled here.
    return sysctl_reply_string(rq, aes_impl ? aes_impl->name : "");
}

// Makes the node kern.crypto.aes.selected, whose value is worked out at each read.
SYSCTL_SETUP(sysctl_kern_crypto_aes_setup)
{
    sysctl_dir(log, {CTL_KERN})
        .node("crypto", "Kernel cryptography")
        .node("aes", "AES -- Advanced Encryption Standard")
        .computed<char>("selected", "Selected AES implementation", sysctl_kern_crypto_aes_selected);
}
