// Channels and rates: frequency and channel-number conversions, the standard rate sets, and the mapping
// between rates and media words.
#include "net80211/wlan.h"

// Converts by plain arithmetic and table lookup, keeping no state of its own; the device structure
// is read only for its channel array, current mode and PHY type, and for logging. The two
// frequency converters undo each other when given the same flags, so a change to one band's
// formula has to be made in both. A channel's mode comes from its flags, and that mode selects
// which media bits join a rate before the table search. Rates are in units of 500 kb/s, so 11
// means 5.5 Mb/s and 108 means 54 Mb/s.
ieee80211_channel ieee80211_channel_anyc = {};

// Indexed by mode number, so the strings must stay in the order of the enumeration; a mode added
// without a string would leave a null pointer here.
const char* const ieee80211_phymode_name[IEEE80211_MODE_MAX] = {"auto", "11a",    "11b",   "11g",
                                                                "FH",   "turboA", "turboG"};
const char* const ieee80211_state_name[IEEE80211_S_MAX] = {"INIT", "SCAN", "AUTH", "ASSOC", "RUN"};

// The first member is the number of rates that follow and must match the list.
const ieee80211_rateset ieee80211_std_rateset_11a = {8, {12, 18, 24, 36, 48, 72, 96, 108}};
const ieee80211_rateset ieee80211_std_rateset_11b = {4, {2, 4, 11, 22}};
// The four 11b rates come first and the OFDM rates after them, so the list as a whole is not in
// ascending order.
const ieee80211_rateset ieee80211_std_rateset_11g = {12, {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108}};

inline constexpr unsigned FREQ_2GHZ_BASE = 2407, FREQ_CHAN14 = 2484, FREQ_2GHZ_HIGH = 2512,
                          FREQ_5GHZ_BASE = 5000;
inline constexpr int CHAN14 = 14; // Japan's channel, off the 5 MHz raster

// The band flags decide first, with 2 GHz winning if both are set; without either, anything below
// 5000 MHz counts as 2 GHz. For example 2412 gives (2412 - 2407) / 5 = 1, and 5180 gives 180 / 5 =
// 36.
int ieee80211_mhz2ieee(unsigned freq, unsigned flags)
{
    auto in_2ghz = [](unsigned f) -> int {
        if (f == FREQ_CHAN14)
            return CHAN14;
        if (f < FREQ_CHAN14)
            return int(f - FREQ_2GHZ_BASE) / 5;
        // Above channel 14 the spacing is 20 MHz, starting with channel 15 at 2512: 2532 gives 15
        // + 20 / 20 = 16.
        return 15 + int(f - FREQ_2GHZ_HIGH) / 20;
    };
    if (flags & IEEE80211_CHAN_2GHZ)
        return in_2ghz(freq);
    if (flags & IEEE80211_CHAN_5GHZ)
        return int(freq - FREQ_5GHZ_BASE) / 5;
    if (freq < FREQ_5GHZ_BASE)
        return in_2ghz(freq);
    return int(freq - FREQ_5GHZ_BASE) / 5;
}

unsigned ieee80211_ieee2mhz(unsigned chan, unsigned flags)
{
    auto in_2ghz = [](unsigned n) {
        if (n == 14)
            return FREQ_CHAN14;
        if (n < 14)
            return FREQ_2GHZ_BASE + 5 * n;
        return FREQ_2GHZ_HIGH + 20 * (n - 15);
    };
    if (flags & IEEE80211_CHAN_2GHZ)
        return in_2ghz(chan);
    if (flags & IEEE80211_CHAN_5GHZ)
        return FREQ_5GHZ_BASE + 5 * chan;
    // Without a band flag the number alone decides: 26 is still 2 GHz, at 2512 + 20 * 11 = 2732
    // MHz, while 27 becomes 5135 MHz.
    if (chan < 27)
        return in_2ghz(chan);
    return FREQ_5GHZ_BASE + 5 * chan;
}

// The channel number is the entry's index in ic_channels, found by pointer subtraction, so a copy
// of an entry held elsewhere is not recognised. Such a pointer, or null, is logged and gives 0.
unsigned ieee80211_chan2ieee(ieee80211com* ic, const ieee80211_channel* c)
{
    if (c >= &ic->ic_channels[0] && c <= &ic->ic_channels[IEEE80211_CHAN_MAX])
        return unsigned(c - ic->ic_channels);
    if (c == IEEE80211_CHAN_ANYC)
        return IEEE80211_CHAN_ANY;
    if (c)
        if_printf(ic->ic_ifp, "invalid channel freq %u flags %x\n", c->ic_freq, c->ic_flags);
    else
        if_printf(ic->ic_ifp, "invalid channel (NULL)\n");
    return 0;
}

// The order of the tests matters: a 5 GHz turbo channel also carries the 5 GHz flag and would come
// out as 11a if that were tested first. The channel must not be null, since its flags are read
// directly.
ieee80211_phymode ieee80211_chan2mode(ieee80211com* ic, const ieee80211_channel* c)
{
    if (ieee80211_chan_has(c, IEEE80211_CHAN_T))
        return IEEE80211_MODE_TURBO_A;
    if (c->ic_flags & IEEE80211_CHAN_5GHZ)
        return IEEE80211_MODE_11A;
    if (ieee80211_chan_has(c, IEEE80211_CHAN_FHSS))
        return IEEE80211_MODE_FH;
    // The flags alone cannot settle the mode of an OFDM or dynamic channel, so the current mode
    // does: turbo G and 11b are kept, and everything else becomes 11g.
    if (c->ic_flags & (IEEE80211_CHAN_OFDM | IEEE80211_CHAN_DYN)) {
        if (ic->ic_curmode == IEEE80211_MODE_TURBO_G)
            return IEEE80211_MODE_TURBO_G;
        if (ic->ic_curmode == IEEE80211_MODE_11B)
            return IEEE80211_MODE_11B;
        return IEEE80211_MODE_11G;
    }
    return IEEE80211_MODE_11B;
}

// Rates (without the basic bit, ORed with the mode's media bits) to media subtypes, searched in order.
struct rate_media {
    int key;
    int subtype;
};
// The mode bits keep equal rates apart: 2 is FH1 under FH but DS1 under 11b and 11g.
static constexpr rate_media rate_to_media[] = {
    {2 | IFM_IEEE80211_FH, IFM_IEEE80211_FH1},       {4 | IFM_IEEE80211_FH, IFM_IEEE80211_FH2},
    {2 | IFM_IEEE80211_11B, IFM_IEEE80211_DS1},      {4 | IFM_IEEE80211_11B, IFM_IEEE80211_DS2},
    {11 | IFM_IEEE80211_11B, IFM_IEEE80211_DS5},     {22 | IFM_IEEE80211_11B, IFM_IEEE80211_DS11},
    {44 | IFM_IEEE80211_11B, IFM_IEEE80211_DS22},    {12 | IFM_IEEE80211_11A, IFM_IEEE80211_OFDM6},
    {18 | IFM_IEEE80211_11A, IFM_IEEE80211_OFDM9},   {24 | IFM_IEEE80211_11A, IFM_IEEE80211_OFDM12},
    {36 | IFM_IEEE80211_11A, IFM_IEEE80211_OFDM18},  {48 | IFM_IEEE80211_11A, IFM_IEEE80211_OFDM24},
    {72 | IFM_IEEE80211_11A, IFM_IEEE80211_OFDM36},  {96 | IFM_IEEE80211_11A, IFM_IEEE80211_OFDM48},
    {108 | IFM_IEEE80211_11A, IFM_IEEE80211_OFDM54}, {2 | IFM_IEEE80211_11G, IFM_IEEE80211_DS1},
    {4 | IFM_IEEE80211_11G, IFM_IEEE80211_DS2},      {11 | IFM_IEEE80211_11G, IFM_IEEE80211_DS5},
    {22 | IFM_IEEE80211_11G, IFM_IEEE80211_DS11},    {12 | IFM_IEEE80211_11G, IFM_IEEE80211_OFDM6},
    {18 | IFM_IEEE80211_11G, IFM_IEEE80211_OFDM9},   {24 | IFM_IEEE80211_11G, IFM_IEEE80211_OFDM12},
    {36 | IFM_IEEE80211_11G, IFM_IEEE80211_OFDM18},  {48 | IFM_IEEE80211_11G, IFM_IEEE80211_OFDM24},
    {72 | IFM_IEEE80211_11G, IFM_IEEE80211_OFDM36},  {96 | IFM_IEEE80211_11G, IFM_IEEE80211_OFDM48},
    {108 | IFM_IEEE80211_11G, IFM_IEEE80211_OFDM54},
};
static_assert(countof(rate_to_media) == 27);

// Media subtypes to rates.
static constexpr int media_to_rate[] = {-1, 0,  0,  2,  4,  4,  11, 22,  2,  44,
                                        12, 18, 24, 36, 48, 72, 96, 108, 144};

// Gives 0 when no row matches, as for rate 44 in 11g mode, which the table lists only under 11b.
int ieee80211_rate2media(ieee80211com* ic, int rate, unsigned mode)
{
    int key = rate & IEEE80211_RATE_VAL;
    switch (mode) {
    case IEEE80211_MODE_11A:
    case IEEE80211_MODE_TURBO_A:
        key |= IFM_IEEE80211_11A;
        break;
    case IEEE80211_MODE_11B:
        key |= IFM_IEEE80211_11B;
        break;
    case IEEE80211_MODE_FH:
        key |= IFM_IEEE80211_FH;
        break;
    case IEEE80211_MODE_AUTO:
        // In auto mode the 11g rows serve for everything but FH, because they hold both the DS and
        // the OFDM rates.
        key |= ic->ic_phytype == IEEE80211_T_FH ? IFM_IEEE80211_FH : IFM_IEEE80211_11G;
        break;
    case IEEE80211_MODE_11G:
    case IEEE80211_MODE_TURBO_G:
        key |= IFM_IEEE80211_11G;
        break;
    default:
        break;
    }
    for (const rate_media& row : rate_to_media)
        if (row.key == key)
            return row.subtype;
    return 0;
}

int ieee80211_media2rate(int word)
{
    const unsigned subtype = IFM_SUBTYPE(word) & IFM_SMASK;
    // The unsigned index needs only the upper bound check. Subtype 0 gives -1, and subtypes beyond
    // the table give 0.
    return subtype < countof(media_to_rate) ? media_to_rate[subtype] : 0;
}
