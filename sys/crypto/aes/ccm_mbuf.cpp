// AES-CCM over packets in place, and the module whose start runs the self-test.
#include "crypto/aes/ccm.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/socket/mbuf.h"
#include "lib/string.h"

// Calls the action on each buffer's share of the range, in chain order. Buffers that lie before
// the range give pieces of zero length, which the action must accept: with offset 10 and buffers
// of 4 and 20 bytes, the first call gets 0 bytes and the second starts at byte 6. The chain must
// hold offset + length bytes, because the loop ends on the length alone and does not look for a
// null next.
template <typename Action>
static void for_each_piece(mbuf* m, size_t offset, size_t length, Action action)
{
    for (; length > 0; m = m->next) {
        const size_t skipped = min<size_t>(offset, m->len), n = min<size_t>(m->len - skipped, length);
        action(m->data + skipped, n);
        offset -= skipped;
        length -= n;
    }
}

void aes_ccm_enc_mbuf(aes_ccm_state* state, mbuf* chain, size_t offset, size_t length, uint8_t* tag)
{
    // The state keeps its position within a cipher block between calls, so buffers may end
    // anywhere in a block.
    for_each_piece(chain, offset, length,
                   [state](char* text, size_t n) { aes_ccm_enc(state, text, text, n); });
    aes_ccm_tag(state, tag);
}

bool aes_ccm_dec_mbuf(aes_ccm_state* state, mbuf* chain, size_t offset, size_t length, const uint8_t* tag)
{
    for_each_piece(chain, offset, length,
                   [state](char* text, size_t n) { aes_ccm_dec(state, text, text, n); });
    if (aes_ccm_verify(state, tag))
        return true;
    // The plaintext is already in the packet when the tag is checked, so a mismatch means walking
    // the same range again to erase it.
    for_each_piece(chain, offset, length, [](char* text, size_t n) { memset(text, 0, n); });
    return false;
}

MODULE(MODULE_CLASS_MISC, aes_ccm, "aes");

static int aes_ccm_modcmd(module_cmd command, void*)
{
    if (command != MODULE_CMD_INIT)
        return command == MODULE_CMD_FINI ? 0 : ENOTTY;
    if (aes_ccm_selftest() != 0)
        return EIO;
    aprint_debug("aes_ccm: self-test passed\n");
    return 0;
}
