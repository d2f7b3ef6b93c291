// Debug messages of the receive paths, printed when the instance's debug mask has one of the bits.
#pragma once

#include "net80211/wlan.h"

#define INPUT_DISCARD(ic, bits, wh, type, ...)                                                               \
    do {                                                                                                     \
        if (ieee80211_msg(ic, bits))                                                                         \
            ieee80211_discard_frame(ic, wh, type, __VA_ARGS__);                                              \
    } while (0)
#define INPUT_DISCARD_IE(ic, bits, wh, type, ...)                                                            \
    do {                                                                                                     \
        if (ieee80211_msg(ic, bits))                                                                         \
            ieee80211_discard_ie(ic, wh, type, __VA_ARGS__);                                                 \
    } while (0)
#define INPUT_DISCARD_MAC(ic, bits, mac, type, ...)                                                          \
    do {                                                                                                     \
        if (ieee80211_msg(ic, bits))                                                                         \
            ieee80211_discard_mac(ic, mac, type, __VA_ARGS__);                                               \
    } while (0)
#define INPUT_NOTE(ic, bits, ...)                                                                            \
    do {                                                                                                     \
        if (ieee80211_msg(ic, bits))                                                                         \
            ieee80211_note(ic, __VA_ARGS__);                                                                 \
    } while (0)
#define INPUT_NOTE_MAC(ic, bits, mac, ...)                                                                   \
    do {                                                                                                     \
        if (ieee80211_msg(ic, bits))                                                                         \
            ieee80211_note_mac(ic, mac, __VA_ARGS__);                                                        \
    } while (0)
