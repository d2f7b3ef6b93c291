// wlsim: a software radio for the 802.11 stack, in the test image only. Clones share one air: a frame sent
// on a frequency reaches every other clone tuned to it after its air time, from a callout through a soft
// interrupt, never in the sender's call chain. Unicast frames are acknowledged when a clone with their
// receiver address heard them, else sent again with the retry bit up to the retry limit. While a station of
// an access point dozes, the access point's group traffic waits in the radio and goes after the next beacon,
// which announces it.
//
// debug.wlsim holds the settings: only_2ghz, max_aid, hw_crypto and rate_control (read when a clone is
// created), the loss rates of frames and of acknowledgements in percent, the seed of the losses and of the
// fading, and the signal between clones in dBm (a record written to the air device carries its own) with
// the fading that each frame meets on its way. A receiver hears a frame only when the signal it arrives with
// reaches the sensitivity of the frame's rate.
//
// The signal and the two losses are the defaults of every pair of clones. debug.wlsim.wlsimR.fromS (R the
// receiving clone, S the unit of the sender, 0 to 3) holds what the pair has of its own, taken when a frame
// lands: signal, frame_loss and ack_loss. A pair's signal of 0 and losses of -1 follow the defaults again;
// the node goes with its clone.
#include "wlsim.h"

#include "abi/errno.h"
#include "abi/sockio.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/device/devsw.h"
#include "kern/fd/uio.h"
#include "kern/log/printf.h"
#include "kern/sched/softint.h"
#include "kern/sync/condvar.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "kern/vfs/vnode.h"
#include "lib/cstring.h"
#include "net/bpf.h"
#include "net/if_ether.h"
#include "net80211/amrr.h"
#include "net80211/rssadapt.h"
#include "net80211/wlan.h"

namespace {

constexpr uint32_t WLSIM_CAPS = IEEE80211_C_IBSS | IEEE80211_C_PMGT | IEEE80211_C_HOSTAP |
                                IEEE80211_C_AHDEMO | IEEE80211_C_TXPMGT | IEEE80211_C_SHSLOT |
                                IEEE80211_C_SHPREAMBLE | IEEE80211_C_MONITOR | IEEE80211_C_WPA |
                                IEEE80211_C_WME | IEEE80211_C_TXFRAG;
static_assert(WLSIM_CAPS == 0x4581ef00);
constexpr uint32_t HW_CIPHERS = IEEE80211_C_WEP | IEEE80211_C_TKIP | IEEE80211_C_AES_CCM;
constexpr uint16_t CHAN_2GHZ_FLAGS = IEEE80211_CHAN_CCK | IEEE80211_CHAN_OFDM | IEEE80211_CHAN_2GHZ;
constexpr uint16_t CHAN_5GHZ_FLAGS = IEEE80211_CHAN_A;
constexpr unsigned PASSIVE_CHANNEL = 13;
constexpr unsigned CHANNELS_5GHZ[] = {36, 40, 44, 48};
constexpr int RETRY_LIMIT = 7;
constexpr int DWELL_ACTIVE_MS = 100, DWELL_PASSIVE_MS = 200;
constexpr int DEFAULT_SIGNAL_DBM = -40, RSSI_OFFSET = 100; // -40 dBm is RSSI 60
constexpr uint32_t OUI_LOCAL = 0x025a;
constexpr int PERCENT = 100;

struct wlsim_settings {
    int only_2ghz;
    int max_aid;
    int frame_loss; // percent
    int ack_loss;
    int seed;
    int signal_dbm;
    int fading_db;     // each frame is heard up to this much above or below the signal
    int hw_crypto;     // claim the ciphers and refuse every key slot
    int rate_control;  // of new clones: RATE_FIXED, RATE_AMRR to step by each node's retries, or
                       // RATE_RSSADAPT to choose by the signal each node is heard with
    int bridged;       // the air reaches other machines: unicast counts as acknowledged, and the air device
                       // keeps only what local clones sent
    int remote_ack_ms; // on a bridged air, how long a unicast frame no clone here acknowledged waits for an
                       // acknowledgement from over the bridge; 0: it counts as acknowledged
};
constexpr int RATE_FIXED = 0, RATE_AMRR = 1, RATE_RSSADAPT = 2;
constexpr int MAX_FADING_DB = 20;
constinit wlsim_settings settings = {0, 0, 0, 0, 1, DEFAULT_SIGNAL_DBM, 0, 0, RATE_FIXED, 0, 0};
constexpr int MAX_REMOTE_ACK_MS = 1000;
// What a receiving clone has of its own for frames from a sender, by the sender's unit; senders of other
// units follow the defaults.
constexpr int PAIR_UNITS = 4;
constexpr int PAIR_DEFAULT_SIGNAL = 0, PAIR_DEFAULT_LOSS = -1, PAIR_WEAKEST_DBM = INT8_MIN;
struct wlsim_pair {
    int signal_dbm = PAIR_DEFAULT_SIGNAL;
    int frame_loss = PAIR_DEFAULT_LOSS; // percent
    int ack_loss = PAIR_DEFAULT_LOSS;
};

// While a clone waits for acknowledgements from over the bridge it sends one frame at a time, and keeps at
// most this many waiting behind it.
constexpr unsigned BACKLOG_MAX = 64;

// The weakest signal at which a receiver hears a frame, by rate (500 kb/s): for the OFDM rates the least
// input level 802.11 asks of a receiver; for the DSSS rates 11 Mb/s at its least and the slower ones a
// step each below.
struct sensitivity {
    uint8_t rate;
    int8_t dbm;
};
constexpr sensitivity SENSITIVITIES[] = {
    {2, -82},  {4, -80},  {11, -78}, {22, -76}, {12, -82}, {18, -81},
    {24, -79}, {36, -77}, {48, -74}, {72, -70}, {96, -66}, {108, -65},
};

// Adaptive multi-rate retry: at least one good round before a step up, at most ten after a failed one.
constexpr ieee80211_amrr_params AMRR_PARAMS = {.amrr_min_success_threshold = 1,
                                               .amrr_max_success_threshold = 10};

// The radio's nodes carry their rate control's state.
struct wlsim_node {
    ieee80211_node ni; // first: the node the stack sees
    ieee80211_amrr_state amrr;
    ieee80211_rssadapt_state rssadapt;
};

wlsim_node* wlsim_node_of(ieee80211_node* ni) { return reinterpret_cast<wlsim_node*>(ni); }

struct wlsim_softc;

// A frame in flight: its bytes, who sent it, and when it lands.
struct air_frame {
    wlsim_softc* sender;
    uint16_t freq, chanflags;
    uint8_t rate;
    int8_t signal; // dBm: the clones' setting, or what an injected record's header says
    int retries;
    int rate_index; // in the destination node's rate set, as rate control chose it; -1 when it did not
    uint8_t rssi;   // the RSSI last recorded for the destination when the rate was chosen
    int due;        // tick it lands, or while it awaits an acknowledgement from over the bridge, gives up
    size_t len;
    uint8_t* bytes;
    list_link<air_frame> link;
};

struct wlsim_softc {
    ether_common ec; // first: the interface the stack sees
    ieee80211com ic;
    int unit;
    int rate_control;
    int created; // tick
    void* radiotap;
    int (*parent_newstate)(ieee80211com*, ieee80211_state, int);
    int (*soft_key_alloc)(ieee80211com*, const ieee80211_key*, uint16_t*, uint16_t*); // the stack's
    callout dwell;
    callout beacon_clock; // every beacon interval in RUN: send a beacon, or look for a missed one
    mbuf* beacon;
    ieee80211_beacon_layout beacon_layout;
    if_send_queue after_beacon; // at splnet: group frames held while a station dozes
    int last_beacon;            // tick a station last heard its access point
    unsigned air_pass;          // the air's last pass that held back this clone's later frames
    // At splnet, while the clone sends one frame at a time: the frame on the air or awaiting its
    // acknowledgement from over the bridge, and those behind it.
    air_frame* on_air;
    list<air_frame, &air_frame::link> backlog;
    unsigned backlog_len;
    wlsim_pair heard_from[PAIR_UNITS]; // by the sender's unit
    sysctllog* sysctl_log;
    list_link<wlsim_softc> link;
};

const wlsim_pair* pair_of(const wlsim_softc* sender, const wlsim_softc* receiver)
{
    if (sender == nullptr || sender->unit >= PAIR_UNITS)
        return nullptr;
    return &receiver->heard_from[sender->unit];
}

wlsim_softc* softc_of(ieee80211com* ic)
{
    return reinterpret_cast<wlsim_softc*>(reinterpret_cast<char*>(ic) - offsetof(wlsim_softc, ic));
}

// The air, at splnet.
constinit list<wlsim_softc, &wlsim_softc::link> clones;
constinit list<air_frame, &air_frame::link> in_flight;
constinit list<air_frame, &air_frame::link> awaiting_ack; // from over the bridge
constinit callout air_clock;
constinit softint_handler* air_softint;
constinit uint32_t loss_state;
constinit air_tap_fn air_tap;

uint32_t loss_random()
{
    loss_state = loss_state * 1103515245 + 12345;
    return loss_state >> 8;
}

bool lost(int percent) { return percent > 0 && int(loss_random() % PERCENT) < percent; }

// A pair's settings; null for a frame injected through the air device or a unit outside the table.
const wlsim_pair* pair_of(const wlsim_softc* sender, const wlsim_softc* receiver);

int pair_frame_loss(const wlsim_pair* pair)
{
    return pair && pair->frame_loss != PAIR_DEFAULT_LOSS ? pair->frame_loss : settings.frame_loss;
}

int pair_ack_loss(const wlsim_pair* pair)
{
    return pair && pair->ack_loss != PAIR_DEFAULT_LOSS ? pair->ack_loss : settings.ack_loss;
}

// The signal a frame sets out with towards a receiver: the pair's, or the one it was sent with.
int8_t pair_signal(const wlsim_pair* pair, int8_t sent)
{
    return pair && pair->signal_dbm != PAIR_DEFAULT_SIGNAL ? int8_t(pair->signal_dbm) : sent;
}

// The signal a receiver hears a frame with: the sender's, faded by up to the setting either way.
int8_t faded(int8_t signal)
{
    const int fading = settings.fading_db;
    if (fading <= 0)
        return signal;
    const int heard = signal + int(loss_random() % unsigned(2 * fading + 1)) - fading;
    return int8_t(max(int(INT8_MIN), min(int(INT8_MAX), heard)));
}

// Whether a frame at a rate is heard with a signal; rates the radio does not know are always heard.
bool audible(uint8_t rate, int8_t signal)
{
    for (const sensitivity& s : SENSITIVITIES)
        if (s.rate == rate)
            return signal >= s.dbm;
    return true;
}

int ms_to_ticks(int ms) { return max(1, (ms * hz + 999) / 1000); }

// Air time in microseconds: DSSS rates (500 kb/s units 2, 4, 11, 22) take 192 µs and 8 bits a byte at the
// rate; OFDM takes 20 µs and 4 µs a symbol.
inline constexpr uint8_t LOWEST_CCK_RATE = 2, LOWEST_OFDM_RATE = 12; // 1 and 6 Mb/s

int air_time_us(size_t len, uint8_t rate)
{
    const bool dsss = rate == 2 || rate == 4 || rate == 11 || rate == 22;
    if (dsss)
        return 192 + int(16 * len / rate);
    const unsigned bits_per_symbol = 2u * rate; // rate is in 500 kb/s, a symbol lasts 4 µs
    const unsigned symbols = (16 + 8 * unsigned(len) + 6 + bits_per_symbol - 1) / bits_per_symbol;
    return 20 + 4 * int(symbols);
}

void fill_radiotap(uint8_t* rt, uint16_t freq, uint16_t chanflags, uint8_t rate, int8_t signal)
{
    memset(rt, 0, WLSIM_RADIOTAP_LEN);
    rt[2] = WLSIM_RADIOTAP_LEN;
    rt[4] = WLSIM_RADIOTAP_PRESENT;
    rt[9] = rate;
    ieee80211_put_le16(rt + 10, freq);
    ieee80211_put_le16(rt + 12, chanflags);
    rt[14] = uint8_t(signal);
}

void schedule_air()
{
    if ((!in_flight.empty() || !awaiting_ack.empty()) && !callout_pending(&air_clock))
        callout_schedule(&air_clock, 1);
}

void free_frame(air_frame* f)
{
    kmem_intr_free(f->bytes, max<size_t>(f->len, 1));
    kmem_delete(f);
}

// Acknowledgements come from over the bridge.
bool remote_acks() { return settings.bridged && settings.remote_ack_ms > 0; }

// A clone sends one frame at a time while acknowledgements come from over the bridge, and under signal
// adaptation, which chooses each frame's rate with the outcome of the one before in hand; it then takes
// from its send queue only when nothing of its own is on the air.
bool one_at_a_time(const wlsim_softc* sc) { return remote_acks() || sc->rate_control == RATE_RSSADAPT; }

// Puts a frame on the air, due after its air time; at splnet.
void launch(air_frame* f)
{
    const int us = air_time_us(f->len, f->rate);
    f->due = getticks() + max(1, (us * hz + 999999) / 1000000);
    if (f->sender && one_at_a_time(f->sender))
        f->sender->on_air = f;
    in_flight.push_back(f);
    schedule_air();
}

// A frame is done with: the next of its sender's goes.
void finish(air_frame* f)
{
    wlsim_softc* sc = f->sender;
    const bool was_on_air = sc && sc->on_air == f;
    free_frame(f);
    if (!was_on_air)
        return;
    sc->on_air = nullptr;
    while (!sc->on_air && !sc->backlog.empty()) {
        sc->backlog_len--;
        launch(sc->backlog.pop_front());
    }
    if (!sc->on_air)
        if_schedule_deferred_start(&sc->ec.ec_if);
}

// The rate a frame goes at, and what rate control needs to hear of its outcome.
struct tx_choice {
    uint8_t rate;
    int index = -1;
    uint8_t rssi = 0;
};

// Puts a copy of a frame on the air, due after its air time.
void transmit(wlsim_softc* sc, const uint8_t* frame, size_t len, const tx_choice& choice)
{
    ieee80211_channel* chan = sc->ic.ic_curchan;
    air_frame* f = kmem_new<air_frame>(KM_NOSLEEP);
    uint8_t* bytes = static_cast<uint8_t*>(kmem_intr_alloc(len, KM_NOSLEEP));
    if (f == nullptr || bytes == nullptr) {
        kmem_delete(f);
        if (bytes)
            kmem_intr_free(bytes, len);
        if_statinc(&sc->ec.ec_if, if_oerrors);
        return;
    }
    memcpy(bytes, frame, len);
    f->sender = sc;
    f->freq = chan->ic_freq;
    f->chanflags = chan->ic_flags;
    f->rate = choice.rate;
    f->signal = int8_t(settings.signal_dbm);
    f->retries = 0;
    f->rate_index = choice.index;
    f->rssi = choice.rssi;
    f->bytes = bytes;
    f->len = len;
    spl_guard net(IPL_NET);
    if (sc->on_air || !sc->backlog.empty()) {
        if (sc->backlog_len < BACKLOG_MAX) {
            sc->backlog.push_back(f);
            sc->backlog_len++;
            return;
        }
        free_frame(f);
        if_statinc(&sc->ec.ec_if, if_oerrors);
        return;
    }
    launch(f);
}

bool is_beacon(const uint8_t* frame)
{
    return (frame[0] & (IEEE80211_FC0_TYPE_MASK | IEEE80211_FC0_SUBTYPE_MASK)) ==
           (IEEE80211_FC0_TYPE_MGT | IEEE80211_FC0_SUBTYPE_BEACON);
}

// Beacons and probe responses carry the radio's time in µs since the clone was created.
void stamp_tsf(const wlsim_softc* sc, uint8_t* frame, size_t len)
{
    const uint8_t kind = frame[0] & (IEEE80211_FC0_TYPE_MASK | IEEE80211_FC0_SUBTYPE_MASK);
    if (len < sizeof(ieee80211_frame) + 8 ||
        (kind != (IEEE80211_FC0_TYPE_MGT | IEEE80211_FC0_SUBTYPE_BEACON) &&
         kind != (IEEE80211_FC0_TYPE_MGT | IEEE80211_FC0_SUBTYPE_PROBE_RESP)))
        return;
    uint64_t tsf = uint64_t(getticks() - sc->created) * (1000000 / hz);
    for (size_t i = 0; i < 8; i++, tsf >>= 8)
        frame[sizeof(ieee80211_frame) + i] = uint8_t(tsf);
}

void receive(wlsim_softc* sc, const air_frame* f, int8_t signal)
{
    ifnet* ifp = &sc->ec.ec_if;
    ieee80211com* ic = &sc->ic;
    const bool ack_or_cts =
        f->len == IEEE80211_ACK_LEN && (f->bytes[0] & IEEE80211_FC0_TYPE_MASK) == IEEE80211_FC0_TYPE_CTL;
    if (f->len < IEEE80211_MIN_LEN && !ack_or_cts) {
        if_statinc(ifp, if_ierrors);
        return;
    }
    uint8_t rt[WLSIM_RADIOTAP_LEN];
    fill_radiotap(rt, f->freq, f->chanflags, f->rate, signal);
    mbuf* m = m_devget(reinterpret_cast<const char*>(f->bytes), int(f->len), 0, ifp->if_index);
    if (m == nullptr) {
        if_statinc(ifp, if_ierrors);
        return;
    }
    if (sc->radiotap)
        bpf_mtap2(sc->radiotap, rt, sizeof(rt), m, BPF_TAP_IN);
    if (ack_or_cts) {
        m_freem(m);
        return;
    }
    if (is_beacon(f->bytes) && ic->ic_opmode == IEEE80211_M_STA &&
        ieee80211_addr_eq(f->bytes + offsetof(ieee80211_frame, i_addr3), ic->ic_bss->ni_bssid))
        sc->last_beacon = getticks();
    ieee80211_node* ni = ieee80211_find_rxnode(ic, m->data);
    const int rssi = signal + RSSI_OFFSET;
    if (sc->rate_control == RATE_RSSADAPT &&
        ieee80211_addr_eq(f->bytes + offsetof(ieee80211_frame_min, i_addr2), ni->ni_macaddr))
        ieee80211_rssadapt_input(ic, ni, &wlsim_node_of(ni)->rssadapt, rssi);
    const uint32_t rstamp = uint32_t((getticks() - sc->created) * (1000000 / hz));
    (void)ieee80211_input(ic, m, ni, rssi, rstamp);
    ieee80211_free_node(ni);
}

bool listening(const wlsim_softc* sc, uint16_t freq)
{
    const ifnet* ifp = &sc->ec.ec_if;
    return (ifp->if_flags & IFF_UP) && sc->ic.ic_curchan && sc->ic.ic_curchan->ic_freq == freq;
}

// Tells the sender's rate control how a unicast frame went: sent once, with its retries, or lost for good.
// Signal adaptation hears of each failed attempt and of the success, if any.
void rate_feedback(air_frame* f, bool acknowledged)
{
    wlsim_softc* sc = f->sender;
    if (sc == nullptr || sc->rate_control == RATE_FIXED || f->len < sizeof(ieee80211_frame_min))
        return;
    // A station sends everything through its access point's node, which need not be in its table.
    ieee80211com* ic = &sc->ic;
    ieee80211_node* ni =
        ic->ic_opmode == IEEE80211_M_STA
            ? ieee80211_ref_node(ic->ic_bss)
            : ieee80211_find_node(&ic->ic_sta, f->bytes + offsetof(ieee80211_frame_min, i_addr1));
    if (ni == nullptr)
        return;
    const int failures = f->retries + (acknowledged ? 0 : 1);
    if (sc->rate_control == RATE_AMRR) {
        ieee80211_amrr_state* amn = &wlsim_node_of(ni)->amrr;
        amn->amn_txcnt++;
        amn->amn_retrycnt += failures;
        ieee80211_amrr_choose(&AMRR_PARAMS, ni, amn);
    } else if (f->rate_index >= 0) {
        ieee80211_rssadapt_state* ra = &wlsim_node_of(ni)->rssadapt;
        const ieee80211_rssadapt_txdesc id = {
            .id_len = unsigned(f->len), .id_rateidx = f->rate_index, .id_node = ni, .id_rssi = f->rssi};
        for (int n = 0; n < failures; n++)
            ieee80211_rssadapt_lower_rate(ic, ni, ra, &id);
        if (acknowledged)
            ieee80211_rssadapt_raise_rate(ic, ra, &id);
    }
    ieee80211_free_node(ni);
}

// A sent frame that was acknowledged, or went for the last time, is done with; else it is to go again,
// marked as a retry, with the same sequence control. True when it is to go again.
bool settle(air_frame* f, bool acknowledged)
{
    const bool unicast = !ieee80211_is_multicast(f->bytes + offsetof(ieee80211_frame_min, i_addr1));
    if (acknowledged || f->retries >= RETRY_LIMIT) {
        if (unicast && (f->bytes[0] & IEEE80211_FC0_TYPE_MASK) == IEEE80211_FC0_TYPE_DATA)
            rate_feedback(f, acknowledged);
        finish(f);
        return false;
    }
    f->bytes[1] |= IEEE80211_FC1_RETRY;
    f->retries++;
    f->due = getticks() + 1;
    return true;
}

// An acknowledgement (padded, perhaps, by the bridge's wire).
bool is_ack(const air_frame* f)
{
    return f->len >= IEEE80211_ACK_LEN &&
           (f->bytes[0] & (IEEE80211_FC0_TYPE_MASK | IEEE80211_FC0_SUBTYPE_MASK)) ==
               (IEEE80211_FC0_TYPE_CTL | IEEE80211_FC0_SUBTYPE_ACK);
}

// An acknowledgement from over the bridge settles the frame its receiver address sent.
void remote_acknowledgement(const uint8_t* receiver)
{
    for (air_frame* f : awaiting_ack)
        if (f->sender && ieee80211_addr_eq(f->sender->ic.ic_myaddr, receiver)) {
            awaiting_ack.remove(f);
            (void)settle(f, true);
            return;
        }
}

// Lands a frame: every other clone on its frequency hears it unless it is lost or too weak; a unicast frame
// that its receiver heard is acknowledged (on a bridged air, perhaps from over the bridge), else it goes
// again. True when it is to go again now.
bool land(air_frame* f)
{
    if (air_tap && !(settings.bridged && f->sender == nullptr)) {
        uint8_t rt[WLSIM_RADIOTAP_LEN];
        fill_radiotap(rt, f->freq, f->chanflags, f->rate, f->signal);
        air_tap(rt, f->bytes, f->len);
    }
    const uint8_t* addr1 = f->bytes + offsetof(ieee80211_frame_min, i_addr1);
    const bool unicast = f->len >= IEEE80211_ACK_LEN && !ieee80211_is_multicast(addr1) &&
                         (f->bytes[0] & IEEE80211_FC0_TYPE_MASK) != IEEE80211_FC0_TYPE_CTL;
    const bool remote = f->sender && unicast && remote_acks();
    bool acknowledged = f->sender == nullptr || !unicast || (settings.bridged && !remote);
    for (wlsim_softc* sc : clones.removable()) {
        if (sc == f->sender || !listening(sc, f->freq))
            continue;
        const wlsim_pair* pair = pair_of(f->sender, sc);
        if (lost(pair_frame_loss(pair)))
            continue;
        const int8_t signal = faded(pair_signal(pair, f->signal));
        if (!audible(f->rate, signal))
            continue;
        receive(sc, f, signal);
        if (unicast && ieee80211_addr_eq(addr1, sc->ic.ic_myaddr) && !lost(pair_ack_loss(pair)))
            acknowledged = true;
    }
    if (f->sender == nullptr && is_ack(f))
        remote_acknowledgement(addr1);
    if (!acknowledged && remote) {
        f->due = getticks() + ms_to_ticks(settings.remote_ack_ms);
        awaiting_ack.push_back(f);
        return false;
    }
    return settle(f, acknowledged);
}

// A radio sends one frame at a time: its next one lands only after the one before it, retries included,
// whatever their air times (a short last fragment must not overtake a long first one).
void air_deliver(void*)
{
    const int now = getticks();
    spl_guard net(IPL_NET);
    static constinit unsigned pass;
    pass++; // a frame not yet due holds back the frames its sender sent after it
    auto held_back = [](const air_frame* f) { return f->sender && f->sender->air_pass == pass; };
    auto hold_back = [](const air_frame* f) {
        if (f->sender)
            f->sender->air_pass = pass;
    };
    list<air_frame, &air_frame::link> due, again;
    for (air_frame* f : in_flight.removable()) {
        if (held_back(f))
            continue;
        if (now - f->due < 0) {
            hold_back(f);
            continue;
        }
        in_flight.remove(f);
        due.push_back(f);
    }
    pass++; // from here on only a retry holds back the frames its sender sent after it
    while (air_frame* f = due.pop_front()) {
        if (held_back(f) || land(f)) {
            hold_back(f);
            again.push_back(f);
        }
    }
    // A frame whose acknowledgement from over the bridge did not come goes again; its sender has no other
    // frame on the air.
    for (air_frame* f : awaiting_ack.removable())
        if (now - f->due >= 0) {
            awaiting_ack.remove(f);
            if (settle(f, false))
                again.push_back(f);
        }
    // What goes again precedes what its senders sent later.
    again.append(in_flight);
    in_flight = std::exchange(again, {});
    schedule_air();
}

void air_tick(void*) { softint_schedule(air_softint); }

// Signal adaptation picks the rate of each unicast data frame from its destination's averaged RSSI and
// the frame's length; the node's transmit rate follows, so that the stack reports it too.
tx_choice choose_rate(wlsim_softc* sc, ieee80211_node* ni, const mbuf* m)
{
    const ieee80211_frame* wh = m->data_as<ieee80211_frame>();
    const bool unicast_data = (wh->i_fc[0] & IEEE80211_FC0_TYPE_MASK) == IEEE80211_FC0_TYPE_DATA &&
                              !ieee80211_is_multicast(wh->i_addr1);
    if (sc->rate_control != RATE_RSSADAPT || !unicast_data || sc->ic.ic_fixed_rate >= 0 ||
        ni->ni_rates.rs_nrates == 0)
        return {};
    ieee80211_rssadapt_state* ra = &wlsim_node_of(ni)->rssadapt;
    ni->ni_txrate = ieee80211_rssadapt_choose(ra, &ni->ni_rates, wh, unsigned(m->pkthdr.len), -1,
                                              sc->ec.ec_if.if_xname, 0);
    return {.rate = 0, .index = ni->ni_txrate, .rssi = ni->ni_rssi};
}

// Output: management frames first, then data.
void send_frame(wlsim_softc* sc, ieee80211_node* ni, mbuf* m)
{
    ifnet* ifp = &sc->ec.ec_if;
    ieee80211com* ic = &sc->ic;
    if (m->data_as<ieee80211_frame>()->i_fc[1] & IEEE80211_FC1_WEP) {
        // The radio has no key slots: a key left for the hardware to apply (one given its slot without
        // asking the radio) cannot protect the frame, which is not sent.
        const ieee80211_key* k = ieee80211_crypto_encap(ic, ni, m);
        if (k == nullptr || !(k->wk_flags & IEEE80211_KEY_SWCRYPT)) {
            if_statinc(ifp, if_oerrors);
            m_freem(m);
            return;
        }
    }
    tx_choice choice = choose_rate(sc, ni, m);
    // A node without rates (a mode changed under it) goes at the channel's lowest mandatory rate.
    choice.rate = uint8_t(ieee80211_get_rate(ni));
    if (choice.rate == 0)
        choice.rate = ieee80211_is_chan_5ghz(ic->ic_curchan) ? LOWEST_OFDM_RATE : LOWEST_CCK_RATE;
    uint8_t rt[WLSIM_RADIOTAP_LEN];
    fill_radiotap(rt, ic->ic_curchan->ic_freq, ic->ic_curchan->ic_flags, choice.rate,
                  int8_t(settings.signal_dbm));
    if (sc->radiotap)
        bpf_mtap2(sc->radiotap, rt, sizeof(rt), m, BPF_TAP_OUT);
    if (ic->ic_rawbpf)
        bpf_ops->bpf_mtap(ic->ic_rawbpf, m, BPF_TAP_OUT);
    const int len = m->pkthdr.len;
    kmem_array<uint8_t> bytes(size_t(len), KM_NOSLEEP);
    if (bytes) {
        m_copydata(m, 0, len, bytes.data());
        stamp_tsf(sc, bytes.data(), size_t(len));
        transmit(sc, bytes.data(), size_t(len), choice);
        if_statinc(ifp, if_opackets);
        if_statadd(ifp, if_obytes, uint64_t(len));
    } else {
        if_statinc(ifp, if_oerrors);
    }
    m_freem(m);
}

void hold_for_beacon(wlsim_softc* sc, mbuf* m)
{
    if (ifq_is_full(&sc->after_beacon)) {
        sc->after_beacon.ifq_drops++;
        if_statinc(&sc->ec.ec_if, if_oerrors);
        m_freem(m);
        return;
    }
    ifq_put(&sc->after_beacon, m);
}

void wlsim_start(ifnet* ifp)
{
    wlsim_softc* sc = static_cast<wlsim_softc*>(ifp->if_softc);
    ieee80211com* ic = &sc->ic;
    if (!(ifp->if_flags & IFF_RUNNING) || ic->ic_opmode == IEEE80211_M_MONITOR)
        return;
    for (;;) {
        mbuf* m = ifq_dequeue(&ic->ic_mgtq);
        if (m) {
            ieee80211_node* ni = ieee80211_frame_node(m);
            m->pkthdr.context = nullptr;
            send_frame(sc, ni, m);
            ieee80211_free_node(ni);
            continue;
        }
        if (ic->ic_state != IEEE80211_S_RUN || sc->on_air)
            return;
        m = ifq_dequeue(&ifp->if_snd);
        if (m == nullptr)
            return;
        if (m->len < int(sizeof(ether_header)) && !(m = m_pullup(m, sizeof(ether_header)))) {
            if_statinc(ifp, if_oerrors);
            continue;
        }
        ieee80211_node* ni = ieee80211_find_txnode(ic, m->data_as<ether_header>()->ether_dhost);
        if (ni == nullptr) {
            m_freem(m);
            if_statinc(ifp, if_oerrors);
            continue;
        }
        if (ieee80211_classify(ic, m, ni)) {
            m_freem(m);
            ieee80211_free_node(ni);
            if_statinc(ifp, if_oerrors);
            continue;
        }
        if (ic->ic_opmode == IEEE80211_M_HOSTAP && (ni->ni_flags & IEEE80211_NODE_PWR_MGT) &&
            !(m->flags & MF_PWR_SAV)) {
            ieee80211_pwrsave(ic, ni, m);
            ieee80211_free_node(ni);
            continue;
        }
        // While a station dozes, group traffic waits for the next beacon, which announces it.
        const bool held = ic->ic_opmode == IEEE80211_M_HOSTAP && ic->ic_ps_sta > 0 &&
                          ieee80211_is_multicast(m->data_as<ether_header>()->ether_dhost);
        bpf_mtap(ifp, m, BPF_TAP_OUT);
        m = ieee80211_encap(ic, m, ni);
        if (m == nullptr) {
            ieee80211_free_node(ni);
            if_statinc(ifp, if_oerrors);
            continue;
        }
        while (m) {
            mbuf* next = std::exchange(m->nextpkt, nullptr);
            if (held)
                hold_for_beacon(sc, m);
            else
                send_frame(sc, ni, m);
            m = next;
        }
        ieee80211_free_node(ni);
    }
}

void dwell_done(void* arg)
{
    wlsim_softc* sc = static_cast<wlsim_softc*>(arg);
    spl_guard net(IPL_NET);
    if (sc->ic.ic_state == IEEE80211_S_SCAN)
        (void)ieee80211_next_scan(&sc->ic);
}

int beacon_interval_ticks(const ieee80211com* ic) { return max(1, (ic->ic_bintval * 1024 * hz) / 1000000); }

void drop_beacon(wlsim_softc* sc)
{
    callout_stop(&sc->beacon_clock);
    if (mbuf* m = std::exchange(sc->beacon, nullptr))
        m_freem(m);
    spl_guard net(IPL_NET);
    ifq_purge(&sc->after_beacon);
}

// In RUN an access point or IBSS station sends its beacon; a station counts a beacon miss when its access
// point has been silent for the beacon-miss timeout.
void beacon_tick(void* arg)
{
    wlsim_softc* sc = static_cast<wlsim_softc*>(arg);
    ieee80211com* ic = &sc->ic;
    spl_guard net(IPL_NET);
    if (ic->ic_state != IEEE80211_S_RUN)
        return;
    if (sc->beacon) {
        (void)ieee80211_beacon_update(ic, ic->ic_bss, &sc->beacon_layout, sc->beacon,
                                      sc->after_beacon.ifq_len > 0);
        const int len = sc->beacon->pkthdr.len;
        kmem_array<uint8_t> bytes(size_t(len), KM_NOSLEEP);
        if (bytes) {
            m_copydata(sc->beacon, 0, len, bytes.data());
            stamp_tsf(sc, bytes.data(), size_t(len));
            const uint8_t rate = uint8_t(ic->ic_bss->ni_rates.rs_rates[0] & IEEE80211_RATE_VAL);
            transmit(sc, bytes.data(), size_t(len), {.rate = rate});
        }
        ieee80211_node* bss = ieee80211_ref_node(ic->ic_bss);
        while (mbuf* m = ifq_take(&sc->after_beacon))
            send_frame(sc, bss, m);
        ieee80211_free_node(bss);
    } else if (ic->ic_opmode == IEEE80211_M_STA &&
               getticks() - sc->last_beacon >= max(1, ic->ic_bmisstimeout * hz / 1000)) {
        sc->last_beacon = getticks();
        ieee80211_beacon_miss(ic);
        if (ic->ic_state != IEEE80211_S_RUN)
            return;
    }
    callout_schedule(&sc->beacon_clock, beacon_interval_ticks(ic));
}

void wlsim_newassoc(ieee80211_node* ni, int);

int wlsim_newstate(ieee80211com* ic, ieee80211_state nstate, int arg)
{
    wlsim_softc* sc = softc_of(ic);
    callout_stop(&sc->dwell);
    drop_beacon(sc);
    const int error = sc->parent_newstate(ic, nstate, arg);
    // The stack may have changed state again inside this change (an access point given its channel goes
    // from the scan straight to RUN), and that change set up its own beacon: what follows sets up the state
    // the stack ended in, once.
    callout_stop(&sc->dwell);
    drop_beacon(sc);
    // A station's rate control starts afresh with each association, as an access point's does for each of
    // its stations.
    if (ic->ic_state == IEEE80211_S_RUN && ic->ic_opmode == IEEE80211_M_STA)
        wlsim_newassoc(ic->ic_bss, 1);
    if (ic->ic_state == IEEE80211_S_RUN && (sc->ec.ec_if.if_flags & IFF_RUNNING)) {
        if (ic->ic_opmode == IEEE80211_M_HOSTAP || ic->ic_opmode == IEEE80211_M_IBSS)
            sc->beacon = ieee80211_beacon_alloc(ic, ic->ic_bss, &sc->beacon_layout);
        sc->last_beacon = getticks();
        if (sc->beacon || ic->ic_opmode == IEEE80211_M_STA)
            callout_schedule(&sc->beacon_clock, beacon_interval_ticks(ic));
    }
    if (ic->ic_state == IEEE80211_S_SCAN)
        callout_schedule(
            &sc->dwell,
            ms_to_ticks(ieee80211_is_chan_passive(ic->ic_curchan) ? DWELL_PASSIVE_MS : DWELL_ACTIVE_MS));
    return error;
}

int wlsim_init(ifnet* ifp)
{
    wlsim_softc* sc = static_cast<wlsim_softc*>(ifp->if_softc);
    ieee80211com* ic = &sc->ic;
    // A running radio stops first, so that the stack leaves its state in order.
    if (ic->ic_state != IEEE80211_S_INIT)
        ieee80211_new_state(ic, IEEE80211_S_INIT, -1);
    ifp->if_flags |= IFF_RUNNING;
    ifp->if_timer = 1;
    if (ic->ic_opmode == IEEE80211_M_MONITOR) {
        if (ic->ic_des_chan != IEEE80211_CHAN_ANYC)
            ic->ic_curchan = ic->ic_des_chan;
        ieee80211_new_state(ic, IEEE80211_S_RUN, -1);
    } else {
        ieee80211_new_state(ic, IEEE80211_S_SCAN, -1);
    }
    return 0;
}

void wlsim_stop(ifnet* ifp, int)
{
    wlsim_softc* sc = static_cast<wlsim_softc*>(ifp->if_softc);
    callout_stop(&sc->dwell);
    ieee80211_new_state(&sc->ic, IEEE80211_S_INIT, -1);
    ifp->if_flags &= uint16_t(~IFF_RUNNING);
}

void update_rssadapt(void*, ieee80211_node* ni)
{
    ieee80211_rssadapt_updatestats(&wlsim_node_of(ni)->rssadapt);
}

// Signal adaptation's once-a-second bookkeeping, for each node and a station's access point.
void update_rate_control(ieee80211com* ic)
{
    ieee80211_iterate_nodes(&ic->ic_sta, update_rssadapt, nullptr);
    ieee80211_node* bss = ic->ic_bss;
    if (bss == nullptr)
        return;
    ieee80211_node* listed = ieee80211_find_node(&ic->ic_sta, bss->ni_macaddr);
    if (listed != bss)
        update_rssadapt(nullptr, bss);
    if (listed)
        ieee80211_free_node(listed);
}

void wlsim_watchdog(ifnet* ifp)
{
    wlsim_softc* sc = static_cast<wlsim_softc*>(ifp->if_softc);
    spl_guard net(IPL_NET);
    if (sc->rate_control == RATE_RSSADAPT)
        update_rate_control(&sc->ic);
    ieee80211_watchdog(&sc->ic);
    if (ifp->if_flags & IFF_RUNNING)
        ifp->if_timer = 1;
}

int wlsim_ioctl(ifnet* ifp, ioctl_word command, void* data)
{
    wlsim_softc* sc = static_cast<wlsim_softc*>(ifp->if_softc);
    int error;
    if (command == SIOCSIFFLAGS) {
        error = ifioctl_common(ifp, command, data);
        if (error)
            return error;
        const bool up = ifp->if_flags & IFF_UP, running = ifp->if_flags & IFF_RUNNING;
        if (up && !running)
            return wlsim_init(ifp);
        if (!up && running)
            wlsim_stop(ifp, 0);
        return 0;
    }
    {
        spl_guard net(IPL_NET);
        error = ieee80211_ioctl(&sc->ic, command, data);
    }
    if (error == ENETRESET) {
        error = 0;
        if ((ifp->if_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING))
            (void)wlsim_init(ifp);
    }
    return error;
}

int wlsim_media_change(ifnet* ifp)
{
    const int error = ieee80211_media_change(ifp);
    if (error == ENETRESET && (ifp->if_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING))
        return wlsim_init(ifp);
    return error == ENETRESET ? 0 : error;
}

// Hardware that claims the ciphers but has no key slot: it refuses every key the hardware would protect,
// and the stack sets that key up again as a software key, which takes its index as without the switch.
int refuse_key_alloc(ieee80211com* ic, const ieee80211_key* k, uint16_t* keyix, uint16_t* rxkeyix)
{
    if (!(k->wk_flags & IEEE80211_KEY_SWCRYPT))
        return 0;
    return softc_of(ic)->soft_key_alloc(ic, k, keyix, rxkeyix);
}

void setup_channels(ieee80211com* ic)
{
    for (unsigned n = 1; n <= 14; n++) {
        ieee80211_channel* c = &ic->ic_channels[n];
        c->ic_flags = CHAN_2GHZ_FLAGS | (n == PASSIVE_CHANNEL ? IEEE80211_CHAN_PASSIVE : 0);
        c->ic_freq = uint16_t(ieee80211_ieee2mhz(n, IEEE80211_CHAN_2GHZ));
    }
    if (!settings.only_2ghz)
        for (unsigned n : CHANNELS_5GHZ) {
            ieee80211_channel* c = &ic->ic_channels[n];
            c->ic_flags = CHAN_5GHZ_FLAGS;
            c->ic_freq = uint16_t(ieee80211_ieee2mhz(n, IEEE80211_CHAN_5GHZ));
        }
    if (!settings.only_2ghz)
        ic->ic_sup_rates[IEEE80211_MODE_11A] = ieee80211_std_rateset_11a;
    ic->ic_sup_rates[IEEE80211_MODE_11B] = ieee80211_std_rateset_11b;
    ic->ic_sup_rates[IEEE80211_MODE_11G] = ieee80211_std_rateset_11g;
}

// An integer setting that takes values from low to high only.
int sysctl_bounded(const sysctl_request& rq, int* setting, int low, int high)
{
    int value = *setting;
    TRY(sysctl_exchange(rq, &value));
    if (rq.is_write()) {
        if (value < low || value > high)
            return EINVAL;
        *setting = value;
    }
    return 0;
}

int sysctl_pair_signal(const sysctl_request& rq)
{
    return sysctl_bounded(rq, static_cast<int*>(rq.node->sysctl_data), PAIR_WEAKEST_DBM, PAIR_DEFAULT_SIGNAL);
}

int sysctl_pair_loss(const sysctl_request& rq)
{
    return sysctl_bounded(rq, static_cast<int*>(rq.node->sysctl_data), PAIR_DEFAULT_LOSS, PERCENT);
}

// debug.wlsim.wlsimR.fromS for every other unit S of the table.
void pair_sysctls(wlsim_softc* sc)
{
    constexpr uint32_t RW = SYSCTL_F_READWRITE;
    const sysctl_dir clone = sysctl_dir(&sc->sysctl_log, {CTL_DEBUG})
                                 .node("wlsim", "the software radio")
                                 .node(sc->ec.ec_if.if_xname, "what the clone hears from each other clone");
    for (int from = 0; from < PAIR_UNITS; from++) {
        if (from == sc->unit)
            continue;
        wlsim_pair* pair = &sc->heard_from[from];
        const char name[] = {'f', 'r', 'o', 'm', char('0' + from), '\0'};
        const sysctl_dir dir = clone.node(name, nullptr);
        dir.leaf(SYSCTL_TYPE_INT, "signal", "the signal heard, dBm (0: the default)", &pair->signal_dbm,
                 sizeof(int), {.flags = RW, .handler = sysctl_pair_signal});
        dir.leaf(SYSCTL_TYPE_INT, "frame_loss", "frames lost, in percent (-1: the default)",
                 &pair->frame_loss, sizeof(int), {.flags = RW, .handler = sysctl_pair_loss});
        dir.leaf(SYSCTL_TYPE_INT, "ack_loss", "acknowledgements lost, in percent (-1: the default)",
                 &pair->ack_loss, sizeof(int), {.flags = RW, .handler = sysctl_pair_loss});
    }
}

int wlsim_clone_create(if_clone*, int unit);
ieee80211_node* wlsim_node_alloc(ieee80211_node_table*)
{
    return static_cast<ieee80211_node*>(kmem_intr_zalloc(sizeof(wlsim_node), KM_NOSLEEP));
}

void wlsim_node_free(ieee80211_node* ni)
{
    ni->ni_ic->ic_node_cleanup(ni);
    ieee80211_freeie(&ni->ni_wpa_ie);
    ieee80211_freeie(&ni->ni_wme_ie);
    kmem_intr_free(ni, sizeof(wlsim_node));
}

// A node that (re)associates starts its rate control afresh: retries at the lowest rate, signal
// adaptation with nothing learnt.
void wlsim_newassoc(ieee80211_node* ni, int)
{
    wlsim_node* wn = wlsim_node_of(ni);
    ieee80211_amrr_node_init(&AMRR_PARAMS, &wn->amrr);
    wn->rssadapt = {};
    const wlsim_softc* sc = static_cast<const wlsim_softc*>(ni->ni_ic->ic_ifp->if_softc);
    if (sc->rate_control == RATE_AMRR)
        ni->ni_txrate = 0;
}

int wlsim_clone_destroy(ifnet* ifp);
constinit if_clone wlsim_cloner = {
    .ifc_name = "wlsim", .ifc_create = wlsim_clone_create, .ifc_destroy = wlsim_clone_destroy};

int wlsim_clone_create(if_clone*, int unit)
{
    wlsim_softc* sc = kmem_new<wlsim_softc>();
    ifnet* ifp = &sc->ec.ec_if;
    ieee80211com* ic = &sc->ic;
    sc->unit = unit;
    sc->created = getticks();
    ifp->if_softc = sc;
    ifp->if_type = IFT_ETHER;
    if_initname(ifp, wlsim_cloner.ifc_name, unit);
    ifp->if_flags = IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
    ifp->if_ioctl = wlsim_ioctl;
    ifp->if_start = wlsim_start;
    ifp->if_init = wlsim_init;
    ifp->if_stop = wlsim_stop;
    ifp->if_watchdog = wlsim_watchdog;
    ifp->if_snd.ifq_maxlen = ifqmaxlen;
    sc->after_beacon.ifq_maxlen = ifqmaxlen;

    ic->ic_ifp = ifp;
    ic->ic_myaddr[0] = OUI_LOCAL >> 8;
    ic->ic_myaddr[1] = uint8_t(OUI_LOCAL);
    if (ifnet* lance = ifunit("le0"); lance && lance->if_sadl)
        memcpy(ic->ic_myaddr + 2, CLLADDR(lance->if_sadl) + 3, 3);
    ic->ic_myaddr[5] = uint8_t(unit);
    ic->ic_phytype = 0;
    ic->ic_opmode = IEEE80211_M_STA;
    ic->ic_caps = WLSIM_CAPS | (settings.hw_crypto ? HW_CIPHERS : 0);
    setup_channels(ic);

    if_attach(ifp);
    if_deferred_start_init(ifp, nullptr);
    ieee80211_ifattach(ic);
    if (settings.max_aid > 0)
        ic->ic_max_aid = uint16_t(settings.max_aid);
    sc->soft_key_alloc = ic->ic_crypto.cs_key_alloc;
    if (settings.hw_crypto)
        ic->ic_crypto.cs_key_alloc = refuse_key_alloc;
    sc->parent_newstate = ic->ic_newstate;
    ic->ic_newstate = wlsim_newstate;
    ic->ic_node_alloc = wlsim_node_alloc;
    ic->ic_node_free = wlsim_node_free;
    ic->ic_newassoc = wlsim_newassoc;
    sc->rate_control = settings.rate_control;
    ieee80211_media_init(ic, wlsim_media_change, ieee80211_media_status);
    bpf_ops->bpf_attach(ifp, DLT_IEEE802_11_RADIO, WLSIM_RADIOTAP_LEN, &sc->radiotap);
    callout_init(&sc->dwell, 0);
    callout_setfunc(&sc->dwell, dwell_done, sc);
    callout_init(&sc->beacon_clock, 0);
    callout_setfunc(&sc->beacon_clock, beacon_tick, sc);
    {
        spl_guard net(IPL_NET);
        clones.push_back(sc);
    }
    pair_sysctls(sc);
    if_printf(ifp, "address %s\n", ether_sprintf(ic->ic_myaddr));
    return 0;
}

int wlsim_clone_destroy(ifnet* ifp)
{
    wlsim_softc* sc = static_cast<wlsim_softc*>(ifp->if_softc);
    if (ifp->if_flags & IFF_RUNNING)
        wlsim_stop(ifp, 0);
    callout_halt(&sc->dwell, nullptr);
    callout_destroy(&sc->dwell);
    callout_halt(&sc->beacon_clock, nullptr);
    callout_destroy(&sc->beacon_clock);
    if (sc->beacon)
        m_freem(sc->beacon);
    {
        spl_guard net(IPL_NET);
        ifq_purge(&sc->after_beacon);
        clones.remove(sc);
        for (air_frame* f : in_flight)
            if (f->sender == sc)
                f->sender = nullptr;
        for (air_frame* f : awaiting_ack.removable())
            if (f->sender == sc) {
                awaiting_ack.remove(f);
                free_frame(f);
            }
        while (air_frame* f = sc->backlog.pop_front())
            free_frame(f);
    }
    sysctl_teardown(&sc->sysctl_log);
    ieee80211_ifdetach(&sc->ic);
    if_detach(ifp);
    kmem_delete(sc);
    return 0;
}

} // namespace

void wlsim_inject(const uint8_t* record, size_t len)
{
    if (len < WLSIM_RADIOTAP_LEN)
        return;
    const size_t frame_len = len - WLSIM_RADIOTAP_LEN;
    air_frame* f = kmem_new<air_frame>(KM_NOSLEEP);
    uint8_t* bytes = static_cast<uint8_t*>(kmem_intr_alloc(max<size_t>(frame_len, 1), KM_NOSLEEP));
    if (f == nullptr || bytes == nullptr) {
        kmem_delete(f);
        if (bytes)
            kmem_intr_free(bytes, max<size_t>(frame_len, 1));
        return;
    }
    memcpy(bytes, record + WLSIM_RADIOTAP_LEN, frame_len);
    f->bytes = bytes;
    f->len = frame_len;
    f->sender = nullptr;
    f->freq = ieee80211_le16(record + 10);
    f->chanflags = ieee80211_le16(record + 12);
    f->rate = record[9];
    f->signal = int8_t(record[14]);
    f->retries = RETRY_LIMIT; // an injected frame is never acknowledged
    f->due = getticks() + 1;
    spl_guard net(IPL_NET);
    in_flight.push_back(f);
    schedule_air();
}

void wlsim_set_air_tap(air_tap_fn tap)
{
    spl_guard net(IPL_NET);
    air_tap = tap;
}

void wlsim_set_loss(int frames, int acknowledgements)
{
    spl_guard net(IPL_NET);
    settings.frame_loss = frames;
    settings.ack_loss = acknowledgements;
}

// The air device: while open, the last AIR_RING frames of the air wait to be read, one record a read; a
// write injects a record.
namespace {

constexpr unsigned AIR_RING = 256;
constexpr size_t AIR_RECORD_MAX = WLSIM_RADIOTAP_LEN + IEEE80211_MAX_LEN;

struct air_record {
    size_t len;
    uint8_t* bytes;
};

constinit mutex air_lock = {}; // a spin mutex at IPL_NET: guards the ring
constinit condvar air_readable = {};
constinit air_record air_ring[AIR_RING];
constinit unsigned air_head, air_count;
constinit bool air_open;
constinit int air_dropped;
constinit int air_major = DEVSW_NO_MAJOR;

void air_record_free(air_record* r)
{
    kmem_intr_free(r->bytes, r->len);
    *r = {};
}

void air_keep(const uint8_t* radiotap, const uint8_t* frame, size_t len)
{
    const size_t total = WLSIM_RADIOTAP_LEN + len;
    uint8_t* bytes = static_cast<uint8_t*>(kmem_intr_alloc(total, KM_NOSLEEP));
    if (bytes == nullptr) {
        air_dropped++;
        return;
    }
    memcpy(bytes, radiotap, WLSIM_RADIOTAP_LEN);
    memcpy(bytes + WLSIM_RADIOTAP_LEN, frame, len);
    spin_guard held(air_lock);
    if (air_count == AIR_RING) {
        air_record_free(&air_ring[air_head]);
        air_head = (air_head + 1) % AIR_RING;
        air_count--;
        air_dropped++;
    }
    air_ring[(air_head + air_count) % AIR_RING] = {total, bytes};
    air_count++;
    cv_wakeup_all(&air_readable);
}

int air_dev_open(dev_t, int, int, lwp*)
{
    spin_guard held(air_lock);
    if (air_open)
        return EBUSY;
    air_open = true;
    air_tap = air_keep;
    return 0;
}

int air_dev_close(dev_t, int, int, lwp*)
{
    spin_guard held(air_lock);
    air_tap = nullptr;
    air_open = false;
    while (air_count) {
        air_record_free(&air_ring[air_head]);
        air_head = (air_head + 1) % AIR_RING;
        air_count--;
    }
    return 0;
}

int air_dev_read(dev_t, uio* io, int ioflags)
{
    air_record r;
    {
        spin_guard held(air_lock);
        while (air_count == 0) {
            if (ioflags & VIO_NDELAY)
                return EWOULDBLOCK;
            TRY(cv_wait_sig(&air_readable, &air_lock));
        }
        r = air_ring[air_head];
        air_ring[air_head] = {};
        air_head = (air_head + 1) % AIR_RING;
        air_count--;
    }
    const int error = uiomove(r.bytes, min(r.len, io->resid), io);
    air_record_free(&r);
    return error;
}

int air_dev_write(dev_t, uio* io, int)
{
    if (io->resid < WLSIM_RADIOTAP_LEN || io->resid > AIR_RECORD_MAX)
        return EINVAL;
    kmem_array<uint8_t> record{io->resid};
    const size_t len = io->resid;
    TRY(uiomove(record.data(), len, io));
    wlsim_inject(record.data(), len);
    return 0;
}

constexpr cdevsw wlsimair_cdevsw = {
    .open = air_dev_open,
    .close = air_dev_close,
    .read = air_dev_read,
    .write = air_dev_write,
};

} // namespace

void wlsimattach(int)
{
    mutex_init(&air_lock, MUTEX_DEFAULT, IPL_NET);
    cv_init(&air_readable, "wlsimair");
    int no_block_major = DEVSW_NO_MAJOR;
    if (devsw_attach("wlsimair", nullptr, &no_block_major, &wlsimair_cdevsw, &air_major) != 0)
        printf("wlsim: no character major for the air device\n");
    loss_state = uint32_t(settings.seed);
    callout_init(&air_clock, 0);
    callout_setfunc(&air_clock, air_tick, nullptr);
    air_softint = softint_establish(SOFTINT_NET, air_deliver, nullptr);
    if_clone_attach(&wlsim_cloner);
}

static int sysctl_seed(const sysctl_request& rq)
{
    int seed = settings.seed;
    TRY(sysctl_exchange(rq, &seed));
    if (rq.is_write()) {
        spl_guard net(IPL_NET);
        settings.seed = seed;
        loss_state = uint32_t(seed);
    }
    return 0;
}

static int sysctl_percent(const sysctl_request& rq)
{
    return sysctl_bounded(rq, static_cast<int*>(rq.node->sysctl_data), 0, PERCENT);
}

static int sysctl_fading(const sysctl_request& rq)
{
    return sysctl_bounded(rq, &settings.fading_db, 0, MAX_FADING_DB);
}

static int sysctl_remote_ack(const sysctl_request& rq)
{
    return sysctl_bounded(rq, &settings.remote_ack_ms, 0, MAX_REMOTE_ACK_MS);
}

static int sysctl_rate_control(const sysctl_request& rq)
{
    return sysctl_bounded(rq, &settings.rate_control, RATE_FIXED, RATE_RSSADAPT);
}

SYSCTL_SETUP(wlsim_sysctl_setup)
{
    constexpr uint32_t RW = SYSCTL_F_READWRITE;
    const sysctl_dir dir = sysctl_dir(log, {CTL_DEBUG}).node("wlsim", "the software radio");
    dir.value("only_2ghz", "new clones have only the 2 GHz channels", &settings.only_2ghz, {.flags = RW});
    dir.value("max_aid", "the maximum association id of new clones (0: the stack's)", &settings.max_aid,
              {.flags = RW});
    dir.leaf(SYSCTL_TYPE_INT, "frame_loss", "frames lost, in percent", &settings.frame_loss, sizeof(int),
             {.flags = RW, .handler = sysctl_percent});
    dir.leaf(SYSCTL_TYPE_INT, "ack_loss", "acknowledgements lost, in percent", &settings.ack_loss,
             sizeof(int), {.flags = RW, .handler = sysctl_percent});
    dir.computed<int>("seed", "the seed of the losses", sysctl_seed, {.flags = RW});
    dir.value("signal", "the signal between clones, dBm", &settings.signal_dbm, {.flags = RW});
    dir.leaf(SYSCTL_TYPE_INT, "fading", "each frame is heard up to this many dB above or below its signal",
             &settings.fading_db, sizeof(int), {.flags = RW, .handler = sysctl_fading});
    dir.value("hw_crypto", "new clones claim the ciphers and have no key slots", &settings.hw_crypto,
              {.flags = RW});
    dir.leaf(SYSCTL_TYPE_INT, "rate_control",
             "rate control of new clones: 0 fixed, 1 adaptive multi-rate retry, 2 signal adaptation",
             &settings.rate_control, sizeof(int), {.flags = RW, .handler = sysctl_rate_control});
    dir.value("bridged", "the air reaches other machines through a bridge", &settings.bridged, {.flags = RW});
    dir.leaf(SYSCTL_TYPE_INT, "remote_ack_ms",
             "on a bridged air, how long a frame waits for an acknowledgement from over the bridge (0: none)",
             &settings.remote_ack_ms, sizeof(int), {.flags = RW, .handler = sysctl_remote_ack});
    dir.value("air_major", "the character major of the air device", &air_major);
    dir.value("air_dropped", "frames the air device dropped for want of room", &air_dropped);
}
