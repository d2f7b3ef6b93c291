// urtw: Realtek RTL8187 and RTL8187B USB wireless adapters with an RTL8225 radio. No firmware: everything
// is a vendor request on the default pipe. Frames leave on the normal-priority bulk pipe behind a 12- or
// 32-byte descriptor from one of 16 slots, and come in one to a transfer followed by a 16- or 20-byte
// trailer. State changes, channel changes and the LED run on the USB task, since register access sleeps.
#include "abi/bpf.h"
#include "abi/errno.h"
#include "abi/sockio.h"
#include "arch/mips/intr.h"
#include "dev/usb/if_urtwvar.h"
#include "dev/usb/ral_usb.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/time/time.h"
#include "lib/atomic.h"
#include "lib/string.h"
#include "net/bpf.h"

namespace {

// No WEP bit: the chip is given no keys, so the stack must encrypt and decrypt itself. With the bit the
// stack left protected frames to the chip, and they went out in the clear.
constexpr uint32_t URTW_CAPS =
    IEEE80211_C_TXPMGT | IEEE80211_C_SHSLOT | IEEE80211_C_SHPREAMBLE | IEEE80211_C_MONITOR | IEEE80211_C_WPA;
static_assert(URTW_CAPS == 0x0181e000);
constexpr uint32_t URTW_RX_PRESENT = 0x2a, URTW_TX_PRESENT = 0x0a;
constexpr uint32_t URTW_TX_TIMEOUT = 10000;
constexpr int URTW_SEND_QUEUE = 256;
constexpr int URTW_TX_WATCHDOG = 5; // seconds
constexpr int URTW_SCAN_MS = 200;
constexpr int URTW_PHY_OFDM = IEEE80211_T_FH + 1; // the PHY type after frequency hopping

struct urtw_type {
    usb_devno dev;
    uint16_t flags;
};
static_assert(sizeof(urtw_type) == 6);

constexpr urtw_type urtw_devs[] = {
    {{0x0b05, 0x171d}, URTW_VER_8187},  {{0x1371, 0x9401}, URTW_VER_8187},
    {{0x1737, 0x0073}, URTW_VER_8187},  {{0x0789, 0x010c}, URTW_VER_8187},
    {{0x0846, 0x6a00}, URTW_VER_8187},  {{0x0bda, 0x8187}, URTW_VER_8187},
    {{0x0df6, 0x000d}, URTW_VER_8187},  {{0x114b, 0x0150}, URTW_VER_8187},
    {{0x0769, 0x11f2}, URTW_VER_8187},  {{0x050d, 0x705e}, URTW_VER_8187B},
    {{0x0846, 0x4260}, URTW_VER_8187B}, {{0x0bda, 0x8189}, URTW_VER_8187B},
    {{0x0bda, 0x8197}, URTW_VER_8187B}, {{0x0bda, 0x8198}, URTW_VER_8187B},
    {{0x0df6, 0x0028}, URTW_VER_8187B},
};
static_assert(sizeof urtw_devs / sizeof urtw_devs[0] == 15);

struct urtw_rate {
    uint8_t rate, index;
};
constexpr urtw_rate urtw_ratetable[12] = {{2, 0},  {4, 1},  {11, 2}, {12, 4}, {18, 5},  {22, 3},
                                          {24, 6}, {36, 7}, {48, 8}, {72, 9}, {96, 10}, {108, 11}};

const char* xname(urtw_softc* sc) { return device_xname(sc->sc_dev); }
ifnet* ifp_of(urtw_softc* sc) { return &sc->sc_ec.ec_if; }
bool dying(const urtw_softc* sc) { return atomic_load_relaxed(&sc->dying); }

void urtw_start(ifnet* ifp);

} // namespace

uint8_t urtw_rate2idx(unsigned rate)
{
    for (const urtw_rate& r : urtw_ratetable)
        if (r.rate == rate)
            return r.index;
    return 3;
}

unsigned urtw_idx2rate(unsigned index)
{
    for (const urtw_rate& r : urtw_ratetable)
        if (r.index == index)
            return r.rate;
    return 2;
}

// Pipes and transfer lists

namespace {

void urtw_rxeof(usbd_xfer* xfer, void* priv, usbd_status status);
void urtw_txeof_normal(usbd_xfer* xfer, void* priv, usbd_status status);

void close_pipes(urtw_softc* sc)
{
    usbwifi_close_pipe(&sc->tx_low_pipe);
    usbwifi_close_pipe(&sc->tx_normal_pipe);
    usbwifi_close_pipe(&sc->rx_pipe);
}

} // namespace

int urtw_open_pipes(urtw_softc* sc)
{
    const bool b = urtw_is_b(sc);
    struct {
        uint8_t address;
        usbd_pipe** pipe;
        const char* message;
    } const pipes[] = {
        {uint8_t(b ? 0x06 : 0x02), &sc->tx_low_pipe, "%s: could not open Tx low pipe: %s\n"},
        {uint8_t(b ? 0x07 : 0x03), &sc->tx_normal_pipe, "%s: could not open Tx normal pipe: %s\n"},
        {uint8_t(b ? 0x83 : 0x81), &sc->rx_pipe, "%s: could not open Rx pipe: %s\n"}};
    for (const auto& p : pipes) {
        const usbd_status status = usbd_open_pipe(sc->sc_iface, p.address, PIPE_EXCLUSIVE, p.pipe);
        if (status != USBD_NORMAL_COMPLETION) {
            printf(p.message, xname(sc), usbd_errstr(status));
            close_pipes(sc);
            return int(status);
        }
    }
    return 0;
}

int urtw_alloc_rx_data_list(urtw_softc* sc)
{
    sc->rx_data.sc = sc;
    return usbwifi_rx_slot_open(sc->rx_data, sc->rx_pipe, URTW_RX_BUFSZ, xname(sc));
}

int urtw_alloc_tx_data_list(urtw_softc* sc)
{
    for (auto* list : {&sc->tx_low, &sc->tx_normal}) {
        usbd_pipe* pipe = list == &sc->tx_low ? sc->tx_low_pipe : sc->tx_normal_pipe;
        for (urtw_tx_data& d : *list) {
            d.sc = sc;
            if (const int error =
                    usbwifi_slot_open(d, pipe, URTW_TX_BUFSZ, XFER_FORCE_SHORT, xname(sc), "tx xfer")) {
                usbwifi_slots_close(sc->tx_low);
                usbwifi_slots_close(sc->tx_normal);
                return error;
            }
            if (reinterpret_cast<uintptr_t>(d.buf) & 3)
                printf("%s: warn: unaligned buffer %p\n", xname(sc), static_cast<void*>(d.buf));
        }
    }
    return 0;
}

usbd_status urtw_rx_submit(urtw_softc* sc)
{
    urtw_rx_data* d = &sc->rx_data;
    usbd_setup_xfer(d->xfer, d, d->buf, URTW_RX_BUFSZ, XFER_SHORT_OK, USBD_NO_TIMEOUT, urtw_rxeof);
    return usbd_transfer(d->xfer);
}

void urtw_stop(ifnet* ifp, int)
{
    urtw_softc* sc = static_cast<urtw_softc*>(ifp->if_softc);
    ieee80211_new_state(&sc->sc_ic, IEEE80211_S_INIT, -1);
    usbwifi_stopped(ifp, &sc->tx_timer);
    callout_stop(&sc->scan_to);
    callout_stop(&sc->led_ch);
    uint8_t cmd;
    if (urtw_write16_c(sc, 0x3c, 0) == 0 && urtw_read8_c(sc, 0x37, &cmd) == 0)
        (void)urtw_write8_c(sc, 0x37, cmd & uint8_t(~0x0c));
    for (usbd_pipe* pipe : {sc->rx_pipe, sc->tx_low_pipe, sc->tx_normal_pipe})
        if (pipe)
            usbd_abort_pipe(pipe);
}

namespace {

// Transmit

// A failed transfer gives its slot back as a successful one does, so that output goes on.
void urtw_txeof_normal(usbd_xfer*, void* priv, usbd_status status)
{
    urtw_tx_data* d = static_cast<urtw_tx_data*>(priv);
    urtw_softc* sc = d->sc;
    usbwifi_txeof(xname(sc), ifp_of(sc), sc->tx_normal_pipe, status, *d, &sc->tx_in_flight, &sc->tx_timer,
                  dying(sc));
}

// The slot's node reference is taken only once the transfer is on its way; the slot index moves on only
// then, so that a failed submission never leaves the index past a slot that carries nothing.
int urtw_tx_start(urtw_softc* sc, ieee80211_node* ni, mbuf* m)
{
    ieee80211com* ic = &sc->sc_ic;
    if (!ieee80211_tx_protect(ic, ni, m))
        return ENOBUFS;
    auto* wh = m->data_as<ieee80211_frame>();
    if (sc->sc_drvbpf) {
        ieee80211_radiotap_fill(&sc->txtap.head, 0, 0, ic->ic_bss ? ic->ic_bss->ni_chan : ic->ic_curchan);
        bpf_ops->bpf_mtap2(sc->sc_drvbpf, &sc->txtap, URTW_RADIOTAP_LEN, m, BPF_TAP_OUT);
    }
    const bool b = urtw_is_b(sc);
    const unsigned header = b ? URTW_TX_HDR_8187B : URTW_TX_HDR_8187;
    const unsigned len = unsigned(m->pkthdr.len);
    if (header + len + 1 > URTW_TX_BUFSZ || len > 0xfff) {
        // Larger than the transfer buffer: dropped rather than copied past it.
        m_freem(m);
        return EMSGSIZE;
    }
    urtw_tx_data* d = &sc->tx_normal[sc->next_tx_slot];
    memset(d->buf, 0, header);
    d->buf[0] = uint8_t(len);
    d->buf[1] = uint8_t(((len >> 8) & 0x0f) | 0x80);
    d->buf[2] = (wh->i_fc[1] & IEEE80211_FC1_MORE_FRAG) ? 0x02 : 0;
    uint8_t rate = sc->unicast_rate;
    if (ieee80211_is_multicast(wh->i_addr1)) {
        rate = urtw_rate2idx(ni->ni_rates.rs_nrates ? ni->ni_rates.rs_rates[0] : 0);
    } else if (ic->ic_fixed_rate != -1) {
        // The fixed rate is an index into the BSS rate set.
        const ieee80211_rateset* rs = &ic->ic_bss->ni_rates;
        if (ic->ic_fixed_rate < int(rs->rs_nrates))
            rate = urtw_rate2idx(rs->rs_rates[ic->ic_fixed_rate] & IEEE80211_RATE_VAL);
    }
    d->buf[3] = rate;
    if (b) {
        d->buf[21] = 0x0b;
    } else {
        d->buf[8] = 0x73;
        d->buf[9] = 0x0b;
    }
    m_copydata(m, 0, int(len), d->buf + header);
    m_freem(m);
    unsigned xferlen = header + len;
    if (xferlen % 64 == 0)
        xferlen++;
    usbd_setup_xfer(d->xfer, d, d->buf, xferlen, XFER_FORCE_SHORT, URTW_TX_TIMEOUT, urtw_txeof_normal);
    const usbd_status status = usbd_transfer(d->xfer);
    if (status != USBD_IN_PROGRESS && status != USBD_NORMAL_COMPLETION) {
        printf("%s: could not send frame: %s\n", xname(sc), usbd_errstr(status));
        return EIO;
    }
    d->ni = ni;
    sc->next_tx_slot = (sc->next_tx_slot + 1) % URTW_TX_SLOTS;
    if (const int error = urtw_led_ctl(sc, URTW_LED_CTL_TX))
        printf("%s: could not control LED (%d)\n", xname(sc), error);
    sc->tx_in_flight++;
    return 0;
}

bool urtw_tx_full(void* arg) { return static_cast<urtw_softc*>(arg)->tx_in_flight >= URTW_TX_SLOTS; }

int urtw_tx_send(void* arg, mbuf* m, ieee80211_node* ni, bool)
{
    return urtw_tx_start(static_cast<urtw_softc*>(arg), ni, m);
}

constexpr usbwifi_output urtw_output = {.full = urtw_tx_full, .send = urtw_tx_send, .mgt_errors = false};

void urtw_start(ifnet* ifp)
{
    urtw_softc* sc = static_cast<urtw_softc*>(ifp->if_softc);
    if (!dying(sc))
        usbwifi_start(&sc->sc_ic, urtw_output, sc, &sc->tx_timer, URTW_TX_WATCHDOG);
}

// Receive

int signal_of(urtw_softc* sc, const uint8_t* t, unsigned index)
{
    if (urtw_is_b(sc))
        return int8_t(14 - (t[14] >> 1));
    const int a = t[6] >> 1;
    const unsigned rate = urtw_idx2rate(index);
    bool found = false;
    for (const urtw_rate& r : urtw_ratetable)
        found |= r.index == index;
    if (!found || rate == 2 || rate == 4 || rate == 11 || rate == 22)
        return a > 90 ? 0 : (95 - max(a, 30)) * 100 / 65;
    return (90 - max(25, min(a, 90))) * 100 / 65;
}

// One frame before its trailer, handed up; false when it was bad or no fresh buffer was to be had.
bool urtw_rx_frame(urtw_softc* sc, urtw_rx_data* d, uint32_t n)
{
    ieee80211com* ic = &sc->sc_ic;
    ifnet* ifp = ifp_of(sc);
    const unsigned trailer = urtw_is_b(sc) ? URTW_RX_TRAILER_8187B : URTW_RX_TRAILER_8187;
    if (n < trailer || n > URTW_RX_BUFSZ)
        return false;
    const uint8_t* t = d->buf + n - trailer;
    const unsigned len = t[0] | (t[1] & 0x0f) << 8;
    const unsigned index = t[2] >> 4;
    // The frame must lie before its trailer: a length past the trailer's start would hand on its bytes.
    if (len > n - trailer || len < 4)
        return false;
    const int signal = signal_of(sc, t, index);
    mbuf* m = usbwifi_rx_swap(*d, xname(sc));
    if (m == nullptr)
        return false;
    m->pkthdr.rcvif = ifp->if_index;
    m->pkthdr.len = m->len = int(len - 4);
    if (sc->sc_drvbpf) {
        ieee80211_radiotap_fill(&sc->rxtap.head, 0, 0, ic->ic_curchan);
        sc->rxtap.tail.dbm_antsignal = int8_t(signal);
    }
    const auto* wh = m->data_as<ieee80211_frame>();
    if ((wh->i_fc[0] & IEEE80211_FC0_TYPE_MASK) == IEEE80211_FC0_TYPE_DATA && index != 0)
        sc->unicast_rate = uint8_t(index);
    usbwifi_rx_input(ic, m, sc->sc_drvbpf, &sc->rxtap, URTW_RADIOTAP_LEN, signal);
    return true;
}

// A failed transfer is an input error too. A transfer that fills the whole buffer holds the head of a frame
// longer than the buffer (or of one that ends right there, which an empty packet follows), and the next
// transfer its rest: neither ends in the frame's trailer, so both go, as one input error, instead of being
// read as frames whose length, rate and header are whatever bytes stand there.
void urtw_rxeof(usbd_xfer* xfer, void* priv, usbd_status status)
{
    urtw_rx_data* d = static_cast<urtw_rx_data*>(priv);
    urtw_softc* sc = d->sc;
    uint32_t n;
    const usbwifi_rx done = usbwifi_rx_done(xfer, status, sc->rx_pipe, false, &n);
    if (done == usbwifi_rx::stop)
        return;
    const bool rest = std::exchange(sc->rx_unit_continues, done == usbwifi_rx::data && n == URTW_RX_BUFSZ);
    if (done == usbwifi_rx::again || (!rest && (n == URTW_RX_BUFSZ || !urtw_rx_frame(sc, d, n))))
        if_statinc(ifp_of(sc), if_ierrors);
    (void)urtw_rx_submit(sc);
}

// State changes

void urtw_next_scan(void* arg)
{
    urtw_softc* sc = static_cast<urtw_softc*>(arg);
    if (!dying(sc))
        ral_next_scan(&sc->sc_ic);
}

int enter_run(urtw_softc* sc)
{
    ieee80211com* ic = &sc->sc_ic;
    urtw_set_chan(sc, ic->ic_curchan);
    const uint8_t* bssid = ic->ic_bss->ni_bssid;
    if (const int e = urtw_write32_c(
            sc, 0x2e, uint32_t(bssid[0] | bssid[1] << 8 | bssid[2] << 16 | uint32_t(bssid[3]) << 24)))
        return e;
    if (const int e = urtw_write16_c(sc, 0x32, uint16_t(bssid[4] | bssid[5] << 8)))
        return e;
    if (const int e = urtw_update_msr(sc))
        return e;
    for (auto [reg, value] :
         {std::pair<uint8_t, uint16_t>{0x72, 2}, {0x76, 100}, {0x70, 100}, {0x74, 0x03ff}})
        if (const int e = urtw_write16_c(sc, reg, value))
            return e;
    if (const int e = urtw_led_ctl(sc, URTW_LED_CTL_LINK))
        printf("%s: could not control LED (%d)\n", xname(sc), e);
    return 0;
}

void urtw_task(void* arg)
{
    urtw_softc* sc = static_cast<urtw_softc*>(arg);
    ieee80211com* ic = &sc->sc_ic;
    if (dying(sc))
        return;
    const ieee80211_state state = sc->requested_state;
    switch (state) {
    case IEEE80211_S_INIT:
        if (ic->ic_state == IEEE80211_S_RUN)
            (void)urtw_led_off(sc);
        break;
    case IEEE80211_S_SCAN:
        urtw_set_chan(sc, ic->ic_curchan);
        if (!dying(sc))
            callout_schedule(&sc->scan_to, usbwifi_ticks(URTW_SCAN_MS));
        break;
    case IEEE80211_S_AUTH:
    case IEEE80211_S_ASSOC:
        urtw_set_chan(sc, ic->ic_curchan);
        break;
    case IEEE80211_S_RUN:
        if (enter_run(sc) != 0)
            return;
        break;
    }
    spl_guard net(IPL_NET);
    // Unplugged meanwhile: the stop's change to INIT, handed to the stack at once, is the last word.
    if (!dying(sc))
        (void)sc->saved_newstate(ic, state, sc->requested_arg);
}

int urtw_newstate(ieee80211com* ic, ieee80211_state nstate, int arg)
{
    urtw_softc* sc = urtw_of(ic);
    usb_rem_task(sc->sc_udev, &sc->task);
    callout_stop(&sc->scan_to);
    if (dying(sc) && nstate == IEEE80211_S_INIT) {
        // The task runs nothing for an adapter that is going, and the detach takes a queued run off, but its
        // stop still takes the stack to INIT, so that a joined station leaves (and those listening to the
        // stack hear of it). The adapter is told nothing.
        spl_guard net(IPL_NET);
        return sc->saved_newstate(ic, nstate, arg);
    }
    sc->requested_state = nstate;
    sc->requested_arg = arg;
    usb_add_task(sc->sc_udev, &sc->task, USB_TASKQ_DRIVER);
    return 0;
}

// Interface entries

int init_of(ifnet* ifp)
{
    urtw_softc* sc = static_cast<urtw_softc*>(ifp->if_softc);
    return urtw_is_b(sc) ? urtw_8187b_init(ifp) : urtw_init(ifp);
}

int urtw_ioctl(ifnet* ifp, ioctl_word command, void* data)
{
    urtw_softc* sc = static_cast<urtw_softc*>(ifp->if_softc);
    if (dying(sc))
        return ENXIO;
    spl_guard net(IPL_NET);
    return usbwifi_ioctl(&sc->sc_ic, command, data, nullptr);
}

int urtw_media_change(ifnet* ifp) { return usbwifi_media_change(ifp, init_of); }

void urtw_watchdog(ifnet* ifp)
{
    urtw_softc* sc = static_cast<urtw_softc*>(ifp->if_softc);
    ral_watchdog(ifp, &sc->sc_ic, sc->sc_dev, &sc->tx_timer);
}

// Attach and detach

int read_eeprom(urtw_softc* sc)
{
    ieee80211com* ic = &sc->sc_ic;
    uint32_t w;
    for (unsigned k = 0; k < 3; k++) {
        if (const int e = urtw_eprom_read32(sc, 0x07 + k, &w))
            return e;
        ic->ic_myaddr[2 * k] = uint8_t(w);
        ic->ic_myaddr[2 * k + 1] = uint8_t(w >> 8);
    }
    if (const int e = urtw_eprom_read32(sc, 0x05, &w))
        return e;
    sc->cck_power_base = w & 0x0f;
    sc->ofdm_power_base = (w >> 4) & 0x0f;
    // Words of two channels each: CCK and OFDM of the odd one, then of the even one.
    const auto pair = [sc](uint32_t word, unsigned first) {
        sc->cck_power[first] = word & 0x0f;
        sc->ofdm_power[first] = (word >> 4) & 0x0f;
        sc->cck_power[first + 1] = (word >> 8) & 0x0f;
        sc->ofdm_power[first + 1] = (word >> 12) & 0x0f;
    };
    const std::pair<uint32_t, unsigned> words[] = {{0x16, 1}, {0x17, 3}, {0x18, 5}, {0x3d, 7}, {0x3e, 9}};
    for (auto [address, first] : words) {
        if (const int e = urtw_eprom_read32(sc, address, &w))
            return e;
        pair(w, first);
    }
    if (urtw_is_b(sc)) {
        if (const int e = urtw_eprom_read32(sc, 0x1b, &w))
            return e;
        sc->cck_power[11] = w & 0x0f;
        sc->ofdm_power[11] = (w >> 4) & 0x0f;
        if (const int e = urtw_eprom_read32(sc, 0x0a, &w))
            return e;
        sc->cck_power[12] = w & 0x0f;
        sc->ofdm_power[12] = (w >> 4) & 0x0f;
    } else {
        if (const int e = urtw_eprom_read32(sc, 0x1b, &w))
            return e;
        pair(w, 11);
    }
    if (const int e = urtw_eprom_read32(sc, 0x1c, &w))
        return e;
    pair(w, 13);
    if (const int e = urtw_eprom_read32(sc, 0x3f, &w))
        return e;
    sc->led_mode = uint8_t(w & 0xff);
    return 0;
}

void urtw_attach_hook(device_t self) { urtw_load_tables(device_xname(self)); }

void urtw_attach(device_t, device_t self, void* aux)
{
    urtw_softc* sc = device_private<urtw_softc>(self);
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    ieee80211com* ic = &sc->sc_ic;
    ifnet* ifp = ifp_of(sc);
    sc->sc_dev = self;
    sc->sc_udev = uaa->uaa_device;
    sc->variant_flags = uint8_t(usb_lookup(urtw_devs, uaa->uaa_vendor, uaa->uaa_product)->flags);
    sc->attached = 0;
    aprint_naive("\n");
    aprint_normal(": ");

    const auto fail = [sc]() {
        aprint_error(": %s failed!\n", "urtw_attach");
        atomic_store_relaxed(&sc->dying, uint8_t(1));
    };
    if (sc->variant_flags & URTW_VER_8187) {
        uint32_t v;
        if (urtw_read32_c(sc, 0x40, &v))
            return fail();
        const uint32_t rev = v & 0x0e000000;
        if (rev == 0x0a000000) {
            sc->variant_flags |= URTW_VER_8187_D;
            aprint_normal("RTL8187 rev D");
        } else if (rev == 0x0c000000) {
            sc->variant_flags = URTW_VER_8187B | URTW_VER_8187B_B;
            aprint_normal("RTL8187B rev B (early)");
        } else {
            sc->variant_flags |= URTW_VER_8187_OTHER;
            aprint_normal("RTL8187 rev 0x%02x", rev >> 25);
        }
    } else {
        uint8_t v;
        if (urtw_read8_c(sc, 0xe1, &v))
            return fail();
        if (v == 1) {
            sc->variant_flags |= URTW_VER_8187B_D;
            aprint_normal("RTL8187B rev D");
        } else if (v == 2) {
            sc->variant_flags |= URTW_VER_8187B_E;
            aprint_normal("RTL8187B rev E");
        } else {
            sc->variant_flags |= URTW_VER_8187B_B;
            if (v == 0)
                aprint_normal("RTL8187B rev B");
            else
                aprint_normal("RTL8187B rev 0x%02x", v);
        }
    }
    uint32_t rcr;
    if (urtw_read32_c(sc, 0x44, &rcr))
        return fail();
    sc->eeprom_type = (rcr & 0x40) ? 1 : 0;

    bool v2 = true;
    if (sc->variant_flags & URTW_VER_8187) {
        unsigned chip = 0;
        if (urtw_get_rfchip(sc, &v2, &chip) != 0) {
            aprint_error(": unsupported RF chip %d", int(chip));
            return fail();
        }
        aprint_normal(v2 ? ", RFv2" : ", RFv1");
    }
    urtw_set_radio_ops(sc, v2);
    if (read_eeprom(sc) != 0)
        return fail();

    sc->unicast_rate = 3;
    sc->data_retry_limit = sc->rts_retry_limit = 7;
    usb_init_task(&sc->task, urtw_task, sc, 0);
    usb_init_task(&sc->led_task, urtw_ledusbtask, sc, 0);
    callout_init(&sc->scan_to, 0);
    callout_setfunc(&sc->scan_to, urtw_next_scan, sc);
    callout_init(&sc->led_ch, 0);
    callout_setfunc(&sc->led_ch, urtw_ledtask, sc);

    usbwifi_ic_init(ic, ifp, URTW_PHY_OFDM, URTW_CAPS);
    ral_setup_2ghz(ic, USBWIFI_CHAN_2GHZ);

    usbwifi_ifnet_init(ifp, self, sc,
                       {.init = urtw_is_b(sc) ? urtw_8187b_init : urtw_init,
                        .stop = urtw_stop,
                        .ioctl = urtw_ioctl,
                        .start = urtw_start,
                        .watchdog = urtw_watchdog,
                        .send_queue = URTW_SEND_QUEUE});

    if_attach(ifp);
    ieee80211_ifattach(ic);
    sc->saved_newstate = ic->ic_newstate;
    ic->ic_newstate = urtw_newstate;
    ieee80211_media_init(ic, urtw_media_change, ieee80211_media_status);
    usbwifi_tap_attach(ifp, URTW_RADIOTAP_ATTACH, &sc->sc_drvbpf, &sc->rxtap.head, URTW_RX_PRESENT,
                       &sc->txtap.head, URTW_TX_PRESENT);

    aprint_normal(", address %s\n", ether_sprintf(ic->ic_myaddr));
    ieee80211_announce(ic);
    sc->attached = 1;
    config_mountroot(self, urtw_attach_hook);
}

int urtw_detach(device_t self, int)
{
    urtw_softc* sc = device_private<urtw_softc>(self);
    ifnet* ifp = ifp_of(sc);
    atomic_store_relaxed(&sc->dying, uint8_t(1));
    if (!sc->attached)
        return 0;
    {
        // Stopped here, before the waits, and not again by the interface's detach: its change to INIT
        // would queue the task once more, after the wait.
        usbwifi_detaching held(ifp);
        spl_guard usb(IPL_VM);
        urtw_stop(ifp, 1);
        callout_halt(&sc->scan_to, nullptr);
        callout_halt(&sc->led_ch, nullptr);
        // The stack's timers change the state, and so queue the task again, while it runs.
        usbwifi_task_halt(sc->sc_udev, &sc->task);
        usbwifi_task_halt(sc->sc_udev, &sc->led_task);
    }
    spl_guard usb(IPL_VM);
    callout_destroy(&sc->scan_to);
    callout_destroy(&sc->led_ch);
    bpf_ops->bpf_detach(ifp);
    usbwifi_detach80211(&sc->sc_ic, nullptr);
    for (usbd_pipe* pipe : {sc->tx_low_pipe, sc->tx_normal_pipe, sc->rx_pipe})
        if (pipe)
            usbd_abort_pipe(pipe);
    usbwifi_slots_close(sc->tx_low);
    usbwifi_slots_close(sc->tx_normal);
    usbwifi_slot_close(sc->rx_data);
    close_pipes(sc);
    sc->attached = 0;
    return 0;
}

int urtw_activate(device_t self, int action)
{
    urtw_softc* sc = device_private<urtw_softc>(self);
    if (action == CFACT_DEACTIVATE)
        atomic_store_relaxed(&sc->dying, uint8_t(1));
    return 0;
}

} // namespace

constexpr auto urtw_match = usbwifi_match<urtw_devs>;

constinit cfattach urtw_ca =
    usbwifi_cfattach<urtw_softc>("urtw", urtw_match, urtw_attach, urtw_detach, urtw_activate);

// The driver has nothing to do when its module starts or stops.
constexpr auto if_urtw_modcmd = module_library_command;
MODULE_WITH_COMMAND(MODULE_CLASS_DRIVER, if_urtw, "wlan", if_urtw_modcmd);
