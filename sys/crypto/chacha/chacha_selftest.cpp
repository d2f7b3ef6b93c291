/*
 * Checks one ChaCha implementation, passed in as a table of functions, against fixed answers, and
 * returns 0 only when its probe succeeds and every answer matches. The single-block functions are
 * tested first and the XChaCha stream functions after them, and a failure in the first group does
 * not stop the second. Results go through one comparison that prints a mismatch, so a single run
 * can report several failures.
 */
#include "crypto/chacha/chacha.h"
#include "crypto/selftest.h"

static constexpr char core_of_zeros[] =
    "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f0564f879d27ae3c02ce82834acfa8c79"
    "3a629f2ca0de6919610be82f411326be";
static constexpr char core_of_counting[] =
    "65fe1ca67fb85f15a2324ad42ceb6fc8d437e430ef70e3048f93451964b6739b70f72a9313d6a7fca9dbf84e4b222514"
    "aac9cc575811e8927f2c904557652e26";

// The examples of the XChaCha draft.
static constexpr char hchacha_input[] = "000000090000004a0000000031415927";
static constexpr char hchacha_output[] = "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc";
static constexpr char xchacha_nonce[] = "404142434445464748494a4b4c4d4e4f5051525354555658";
// This is 608 bytes of keystream, nine 64-byte blocks and a half. A shorter request must give a
// prefix of it, so one string serves for all the lengths tested.
static constexpr char xchacha_keystream[] =
    "1131ce9a2a20ae0d67c8935c7789fa1025c9e5bb720fb96f11354fb97af0bd9aadec0863ba60cac8582c48f86cdfc48e"
    "dd46a48642c5de62ccf11c7b21bf337d29624b4b1b140ace53740e405b2168540fd7d630c1f536fecd722fc3cddba7f4"
    "cca98cf9e47e5e64d115450f9b125b54449ff76141ca620a1f9cfcab2a1a8a255e766a5266b878846120ea64ad99aa47"
    "9471e63befcbd37cd1c22a221fe462215cf32c74895bf505863ccddd48f62916dc6521f1ec50a5ae08903aa259d9bf60"
    "7cd8026fba548604f1b6072d91bc91243a5b845f7fd171b02edc5a0a84cf28dd241146bc376e3f48df5e7fee1d11048c"
    "190a3d3deb0feb64b42d9c6fdeee290fa0e6ae2c26c0249ea8c181f7e2ffd100cbe5fd3c4f8271d62b15330cb8fdcf00"
    "b3df507ca8c924f7017b7e712d15a2eb5c50484451e54e1b4b995bd8fdd94597bb94d7af0b2c04df10ba0890899ed929"
    "3a0f55b8bafa999264035f1d4fbe7fe0aafa109a62372027e50e10cdfecca12714176576e11b15eb02e1a4ff904a3095"
    "a287b4551f97e7f6488ca1328555abd54fef23e060ff4f92efec546f51dda9f6a84695627ab4cd311a2ff087d9e0cafd"
    "3caaf1f5210513c5bd590ddd8c1b513a57df082d75a04760a0ca3e9db792fc5cf8fa66864de16c73ef10e774cd1bb7f3"
    "dbf3b594201516e53cb55bd414df86bf20f367aef012533be7c72b0485afe09d3636b6784472805515abc8c28157946a"
    "be2de5814431f0677c1ce666d440c90acd5feaaf77a2ca16e6570280f9c5fd2e6be9bd31f9039b881b18c439e1db1cef"
    "89c46465e2ad1aed29155c60fb9fd0e4cd290bf15aff14c4d117c593aa3a723a";

static bool check(const char* label, const uint8_t* result, const char* expected, size_t length)
{
    const bool good = equals_hex(result, expected, length);
    if (!good)
        dump_mismatch(label, result, expected, length);
    return good;
}

static bool block_selftest(const chacha_impl_ops* impl)
{
    static constexpr byte_array<CHACHA_KEY_SIZE> zeros{}, key = counting_bytes<CHACHA_KEY_SIZE>(0);
    uint8_t in[CHACHA_INPUT_SIZE], out[CHACHA_BLOCK_SIZE];
    bytes_from_hex(in, hchacha_input, sizeof in);

    impl->core(out, zeros.data(), zeros.data(), chacha_const32, 12);
    bool good = check("chacha core 1", out, core_of_zeros, CHACHA_BLOCK_SIZE);
    impl->core(out, in, key.data(), chacha_const32, 12);
    good &= check("chacha core 2", out, core_of_counting, CHACHA_BLOCK_SIZE);
    impl->hchacha(out, in, key.data(), chacha_const32, 20);
    // The check stands before `good`, because the other way round && would skip it after an
    // earlier failure.
    return check("hchacha", out, hchacha_output, CHACHA_KEY_SIZE) && good;
}

// Being out of line, it holds its 608-byte buffer on the stack only while it runs, not in the
// caller's frame.
[[gnu::noinline]] static bool xchacha_stream_selftest(const chacha_impl_ops* impl)
{
    static constexpr auto key = counting_bytes<CHACHA_KEY_SIZE>(0x80);
    static constexpr auto text = counting_bytes<63>(0);
    // Most of these end inside a block: 608 is 9 * 64 + 32, 543 is 8 * 64 + 31, and 511 and 63 are
    // one byte short of eight blocks and of one.
    static constexpr size_t lengths[] = {608, 607, 543, 511, 63};
    uint8_t nonce[XCHACHA_NONCE_SIZE], out[sizeof xchacha_keystream / 2];
    bytes_from_hex(nonce, xchacha_nonce, sizeof nonce);

    bool good = true;
    for (size_t length : lengths) {
        // Every length expects the same leading bytes, so without this the previous pass's output
        // could make a call that wrote nothing look right.
        zero(out);
        impl->xchacha_stream(out, length, 0, nonce, key.data(), 20);
        good &= check("xchacha_stream", out, xchacha_keystream, length);
    }
    impl->xchacha_stream_xor(out, text.data(), text.size(), 0, nonce, key.data(), 20);
    // Taking the text out again must leave the bare keystream: byte 5 is 0x20 there, 0x25 once
    // combined with text byte 0x05, and 0x20 again here.
    xor_bytes(out, out, text.data(), text.size());
    return check("xchacha_stream_xor", out, xchacha_keystream, text.size()) && good;
}

int chacha_selftest(const chacha_impl_ops* impl)
{
    // Once the probe refuses, nothing else in the table is called.
    if (impl->probe() != 0)
        return -1;
    const bool blocks = block_selftest(impl), streams = xchacha_stream_selftest(impl);
    return blocks && streams ? 0 : -1;
}
