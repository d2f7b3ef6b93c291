// The radiotap headers' common steps (see radiotap.h).
#include "net80211/radiotap.h"
#include "lib/string.h"
#include "net80211/wlan.h"

// Clears a capture record and fills in its leading fields; the init step must come before the
// fill, because its memset wipes all len bytes of the record.
void ieee80211_radiotap_init(ieee80211_radiotap_hdr* hdr, unsigned len, uint32_t present)
{
    memset(hdr, 0, len);
    hdr->len = uint16_t(len);
    hdr->present = present;
}

void ieee80211_radiotap_fill(ieee80211_radiotap_head* head, uint8_t flags, uint8_t rate,
                             const ieee80211_channel* c)
{
    head->flags = flags;
    head->rate = rate;
    head->chan_freq = c ? c->ic_freq : 0;
    head->chan_flags = c ? c->ic_flags : 0;
}
