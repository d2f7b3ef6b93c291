// upgt: USB 802.11b/g adapters of the PrismGT family on the GW3887 controller. The adapter runs firmware
// the host loads at every attachment; after that everything travels as checksummed messages on two bulk
// pipes: commands and frames out, received frames and the firmware's answers (EEPROM blocks, transmit-done
// reports) in. Frames to send are parked in pages of the adapter's frame memory and leave from a task; a
// page comes back when the adapter reports its frame done.
//
// Commands sleep: they run in the attach hook, in the two driver tasks (under the adapter lock) and in
// init, never in a completion or a callout.
#include "abi/errno.h"
#include "abi/sockio.h"
#include "arch/mips/intr.h"
#include "dev/firmware/firmware.h"
#include "dev/usb/if_upgtvar.h"
#include "dev/usb/ral_usb.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/socket/mbuf.h"
#include "kern/time/time.h"
#include "lib/atomic.h"
#include "lib/string.h"
#include "net/bpf.h"

#include <optional>

namespace {

constexpr int UPGT_CONFIG_NO = 1;
constexpr int UPGT_IFACE_INDEX = 0;
// upgt_start sets the timer to this when frames are parked, and upgt_page_done clears it when the
// last of them is back.
constexpr int UPGT_TX_WATCHDOG = 5; // seconds
constexpr int UPGT_SEND_QUEUE = 256;
// The time spent on a channel before upgt_next_scan moves the scan on.
constexpr int UPGT_SCAN_MS = 200;
constexpr int UPGT_PHY_OFDM = 2; // the stack numbers PHY types DS, FH, OFDM
// The received length counts these check-sequence bytes, and they are still on the frame when it
// is handed to the stack's input helper.
constexpr unsigned UPGT_FCS_LEN = 4;

constexpr uint32_t UPGT_CAPS = IEEE80211_C_MONITOR | IEEE80211_C_SHPREAMBLE | IEEE80211_C_SHSLOT;
static_assert(UPGT_CAPS == 0x0001c000);

// Device rate code of management frames.
constexpr uint8_t UPGT_RATE_MGMT = 0x10;
constexpr uint32_t UPGT_TX_DESC_TYPE_DATA = 4;
constexpr uint8_t UPGT_TX_DESC_UNKNOWN1 = 2;
// Receive rate index to 802.11 rate, for the capture header only.
constexpr uint8_t upgt_rx_rates_11b[4] = {2, 4, 11, 22};
// Rates are in units of 500 kb/s: index 4 is 12, or 6 Mb/s, and index 11 is 108, or 54 Mb/s.
constexpr uint8_t upgt_rx_rates_11g[12] = {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108};

// First-generation adapters, which are refused, and the supported ones.
constexpr usb_devno upgt_devs_1[] = {{0x06b9, 0x0120}, {0x0707, 0xee06}};
// upgt_match accepts both tables; upgt_attach then turns the first-generation ones away with a
// message.
constexpr usb_devno upgt_devs_2[] = {
    {0x083a, 0x4521}, {0x06b9, 0x0121}, {0x050d, 0x7050}, {0x13b1, 0x000c}, {0x13b1, 0x000a},
    {0x0d8e, 0x3762}, {0x07aa, 0x0020}, {0x413c, 0x8102}, {0x413c, 0x8104}, {0x2001, 0x3704},
    {0x0bf8, 0x1009}, {0x0915, 0x2000}, {0x0915, 0x2002}, {0x09aa, 0x1000}, {0x124a, 0x4025},
    {0x0471, 0x1230}, {0x04dd, 0x90fd}, {0x0707, 0xee13}, {0x0baf, 0x0118}, {0x1435, 0x0427},
    {0x0572, 0x2000}, {0x0572, 0x2002}, {0x0cde, 0x0006}, {0x0cde, 0x0008},
};
static_assert(sizeof upgt_devs_1 / sizeof upgt_devs_1[0] == 2);
static_assert(sizeof upgt_devs_2 / sizeof upgt_devs_2[0] == 24);

const char* xname(const upgt_softc* sc) { return device_xname(sc->sc_dev); }
ifnet* ifp_of(upgt_softc* sc) { return &sc->sc_ec.ec_if; }
// Detach sets the flag, and the tasks, callouts, transmit start and receive completion test it to
// stop early. Relaxed order is enough for a plain stop flag that publishes no other data.
bool dying(const upgt_softc* sc) { return atomic_load_relaxed(&sc->dying); }

int upgt_init(ifnet* ifp);
void upgt_stop(upgt_softc* sc);
void upgt_start(ifnet* ifp);
void upgt_rx_submit(upgt_softc* sc);

// Attach, last stage

int upgt_media_change(ifnet* ifp);
int upgt_ioctl(ifnet* ifp, ioctl_word command, void* data);
void upgt_watchdog(ifnet* ifp);
int upgt_newstate(ieee80211com* ic, ieee80211_state nstate, int arg);
// A new association begins at the first rate of the node's set; the change to RUN later moves it
// to the last.
void upgt_newassoc(ieee80211_node* ni, int) { ni->ni_txrate = 0; }

// Creates the network interface, once the adapter's firmware runs and its EEPROM has been parsed.
// Nothing here can fail, so an adapter has either a complete interface or none.
void upgt_finish_attach(upgt_softc* sc)
{
    ieee80211com* ic = &sc->sc_ic;
    ifnet* ifp = ifp_of(sc);
    usbwifi_ic_init(ic, ifp, UPGT_PHY_OFDM, UPGT_CAPS);
    ral_setup_2ghz(ic, USBWIFI_CHAN_2GHZ);

    usbwifi_ifnet_init(ifp, sc->sc_dev, sc,
                       {.init = upgt_init,
                        .ioctl = upgt_ioctl,
                        .start = upgt_start,
                        .watchdog = upgt_watchdog,
                        .send_queue = UPGT_SEND_QUEUE});

    if_attach(ifp);
    ieee80211_ifattach(ic);
    // The handlers are replaced after ieee80211_ifattach, which installs the stack's defaults. The
    // default state handler is kept in sc_newstate, because upgt_newstate and its task still call
    // it to finish a change.
    ic->ic_newassoc = upgt_newassoc;
    sc->sc_newstate = ic->ic_newstate;
    ic->ic_newstate = upgt_newstate;
    // The media change re-initialises the chip, which sleeps, while the stack holds this lock.
    usbwifi_media_attach(ic, &sc->sc_media_mtx, upgt_media_change);
    usbwifi_tap_attach(ifp, UPGT_RADIOTAP_ATTACH, &sc->sc_drvbpf, &sc->sc_rxtap.head,
                       UPGT_RX_RADIOTAP_PRESENT, &sc->sc_txtap.head, UPGT_TX_RADIOTAP_PRESENT);

    aprint_normal_dev(sc->sc_dev, "address %s\n", ether_sprintf(ic->ic_myaddr));
    ieee80211_announce(ic);
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, sc->sc_dev);
    // Set last: the flag lets received frames through to the stack and tells detach that there is
    // an interface to take down.
    sc->sc_flags |= upgt_flag::device_attached;
}

// Brings the adapter up in strict order and stops at the first failure. Whatever has been acquired
// by then stays in the softc for detach to release.
bool upgt_attach_steps(upgt_softc* sc)
{
    if (!upgt_load_image(sc))
        return false;
    static constexpr uint8_t init_string[] = {0x7e, 0x7e, 0x7e, 0x7e};
    if (!upgt_send_bytes(sc, init_string, sizeof init_string, "could not send device init string"))
        return false;
    usbd_delay_ms(sc->sc_udev, 100);
    if (!upgt_fw_verify(sc))
        return false;
    upgt_mem_init(sc);
    if (!upgt_fw_load(sc))
        return false;
    // The receiver must be running before the EEPROM is read, since the answers arrive on the
    // receive pipe.
    upgt_rx_submit(sc);
    usbd_delay_ms(sc->sc_udev, 100);
    if (!upgt_eeprom_read(sc) || !upgt_eeprom_parse(sc))
        return false;
    return true;
}

// Runs after the root file system is mounted, as the firmware image has to be loaded first. The
// adapter may have been unplugged while this was pending, hence the test for dying.
void upgt_attach_hook(device_t self)
{
    upgt_softc* sc = device_private<upgt_softc>(self);
    if (dying(sc))
        return;
    // On failure the device stays attached without an interface; device_attached remains clear and
    // detach skips the interface part.
    if (!upgt_attach_steps(sc)) {
        printf("%s: %s failed\n", xname(sc), "upgt_attach_hook");
        return;
    }
    upgt_finish_attach(sc);
}

// Transmit

// Gives back a parked frame's page and count; the last one out clears busy and restarts output.
void upgt_page_done(upgt_softc* sc, uint32_t addr)
{
    ifnet* ifp = ifp_of(sc);
    (void)upgt_mem_free(sc, addr);
    // Guards the unsigned-style count against going below zero when a page comes back after the
    // count was reset.
    if (sc->tx_queued > 0)
        sc->tx_queued--;
    if (sc->tx_queued == 0) {
        ifp->if_timer = 0;
        ifp->if_flags &= uint16_t(~IFF_OACTIVE);
        // Output may refill the very slot whose frame just finished. Callers therefore clear that
        // slot's addr before calling here; clearing it afterwards would wipe the page of the new
        // frame.
        upgt_start(ifp);
    }
}

// Drops the slot's mbuf and node reference, either of which may be absent. The page address is
// left alone, because the adapter may still hold the frame.
void upgt_release_slot(upgt_data* data)
{
    if (data->m) {
        m_freem(data->m);
        data->m = nullptr;
    }
    if (data->ni) {
        ieee80211_free_node(data->ni);
        data->ni = nullptr;
    }
}

// Moves queued frames into free slots, gives each a page of adapter memory and leaves the sending
// to upgt_tx_task. A slot without an mbuf may still be waiting for its done report; IFF_OACTIVE
// keeps this function from reusing it while a batch is out.
void upgt_start(ifnet* ifp)
{
    upgt_softc* sc = static_cast<upgt_softc*>(ifp->if_softc);
    ieee80211com* ic = &sc->sc_ic;
    if (dying(sc) || (ifp->if_flags & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING)
        return;
    spl_guard net(IPL_NET);
    for (upgt_data& data : sc->tx_data) {
        if (data.m)
            continue;
        ieee80211_node* ni;
        // Management frames go first and in any state, since authentication and association happen
        // before RUN; data frames wait for RUN.
        mbuf* m = ifq_dequeue(&ic->ic_mgtq);
        if (m) {
            // The management queue carries the node in the packet's context field. The reference
            // passes to the slot and the field is cleared.
            ni = ieee80211_frame_node(m);
            m->pkthdr.context = nullptr;
            if (ic->ic_rawbpf)
                bpf_ops->bpf_mtap(ic->ic_rawbpf, m, BPF_TAP_OUT);
        } else {
            if (ic->ic_state != IEEE80211_S_RUN)
                break;
            m = ifq_dequeue(&ifp->if_snd);
            if (m == nullptr)
                break;
            // The frame was refused and is gone; this slot stays empty for this pass and the next
            // frame goes into the following one.
            if ((m = ieee80211_encap_data(ic, m, &ni, ieee80211_drops::refused_counted)) == nullptr)
                continue;
        }
        // Address 0 means that no page is free, which is also why a slot's addr of 0 can stand for
        // no page held. The frame in hand is dropped and the rest stay queued.
        const uint32_t addr = upgt_mem_alloc(sc);
        if (addr == 0) {
            printf("%s: no free prism memory\n", xname(sc));
            m_freem(m);
            ieee80211_free_node(ni);
            if_statinc(ifp, if_oerrors);
            break;
        }
        data.ni = ni;
        data.m = m;
        data.addr = addr;
        sc->tx_queued++;
    }
    if (sc->tx_queued > 0) {
        // The queue stays closed until the whole batch has come back, and the watchdog runs for
        // the batch as a unit. One run of the task handles all the parked frames, so a run already
        // queued is simply replaced.
        ifp->if_timer = UPGT_TX_WATCHDOG;
        ifp->if_flags |= IFF_OACTIVE;
        usb_rem_task(sc->sc_udev, &sc->sc_task_tx);
        usb_add_task(sc->sc_udev, &sc->sc_task_tx, USB_TASKQ_DRIVER);
    }
}

// Builds the message of a parked frame in its slot's buffer; 0 when it does not fit.
uint32_t upgt_tx_message(upgt_softc* sc, upgt_data* data)
{
    ieee80211com* ic = &sc->sc_ic;
    mbuf* m = data->m;
    const unsigned len = unsigned(m->pkthdr.len);
    // The message is padded to a multiple of four: a descriptor and frame of 101 bytes together
    // make 104. The padding is zeroed by the memset below.
    const unsigned total = (unsigned(sizeof(upgt_tx_desc)) + len + 3) & ~3u;
    if (total > UPGT_BUFSZ)
        return 0;
    memset(data->buf, 0, total);
    auto* txd = reinterpret_cast<upgt_tx_desc*>(data->buf);
    txd->header.dest = data->addr + UPGT_CMD_OFFSET;
    txd->header.h1.flags = UPGT_H1_FLAGS_TX_DATA;
    txd->header.h1.type = UPGT_H1_TYPE_TX_DATA;
    txd->header.h1.len = uint16_t(len);
    // The adapter returns this id in its done report, and upgt_rx_tx_done compares it with
    // data.addr. It must stay the bare page address, without the offset added to dest.
    txd->header.h2.reqid = data->addr;
    txd->header.h2.type = UPGT_H2_TYPE_CHANNEL;
    txd->header.h2.flags = UPGT_H2_FLAGS_TX_ACK_YES;
    const auto* wh = m->data_as<ieee80211_frame>();
    // Management frames use one fixed rate code throughout; other frames take the codes kept in
    // the softc.
    if ((wh->i_fc[0] & IEEE80211_FC0_TYPE_MASK) == IEEE80211_FC0_TYPE_MGT)
        memset(txd->rates, UPGT_RATE_MGMT, sizeof txd->rates);
    else
        memcpy(txd->rates, sc->tx_rate_codes, sizeof txd->rates);
    txd->type = UPGT_TX_DESC_TYPE_DATA;
    txd->unknown1 = UPGT_TX_DESC_UNKNOWN1;
    if (sc->sc_drvbpf) {
        ieee80211_channel* c = ic->ic_curchan;
        ieee80211_radiotap_fill(&sc->sc_txtap.head, 0, 0, c);
        bpf_ops->bpf_mtap2(sc->sc_drvbpf, &sc->sc_txtap, UPGT_RADIOTAP_LEN, m, BPF_TAP_OUT);
    }
    m_copydata(m, 0, int(len), data->buf + sizeof(upgt_tx_desc));
    // The seal covers the finished message, so nothing may be changed in the buffer after it.
    upgt_seal(data->buf, total);
    return total;
}

// A frame that cannot be sent gives back its page, its count and its node, and costs one output error;
// the other parked frames still go.
void upgt_tx_drop(upgt_softc* sc, upgt_data* data)
{
    // The address is saved and the slot emptied first, because upgt_page_done may restart output
    // and fill this slot again.
    const uint32_t addr = data->addr;
    upgt_release_slot(data);
    data->addr = 0;
    if_statinc(ifp_of(sc), if_oerrors);
    upgt_page_done(sc, addr);
}

// Sends the parked frames. The LED and statistics commands sleep, so they take the adapter lock
// before and after the loop, outside the section that raises the interrupt level.
void upgt_tx_task(void* arg)
{
    upgt_softc* sc = static_cast<upgt_softc*>(arg);
    ieee80211com* ic = &sc->sc_ic;
    ifnet* ifp = ifp_of(sc);
    if (dying(sc))
        return;
    {
        mutex_guard held(sc->sc_mtx);
        upgt_set_led(sc, UPGT_LED_BLINK);
    }
    {
        spl_guard net(IPL_NET);
        for (upgt_data& data : sc->tx_data) {
            if (data.m == nullptr)
                continue;
            auto* wh = data.m->data_as<ieee80211_frame>();
            // Frames marked as protected are encrypted here, at the last moment before the copy
            // into the transfer buffer.
            if ((wh->i_fc[1] & IEEE80211_FC1_WEP) && ieee80211_crypto_encap(ic, data.ni, data.m) == nullptr) {
                upgt_tx_drop(sc, &data);
                continue;
            }
            const uint32_t total = upgt_tx_message(sc, &data);
            if (total == 0) {
                upgt_tx_drop(sc, &data);
                continue;
            }
            // The message is a full copy, so the mbuf and node can go before the transfer starts.
            // The slot's addr and its count remain until the adapter reports the frame done; the
            // transfer has no callback, because its completion says nothing about the page.
            upgt_release_slot(&data);
            usbd_setup_xfer(data.xfer, &data, data.buf, total, XFER_FORCE_SHORT, UPGT_USB_TIMEOUT, nullptr);
            const usbd_status error = usbd_transfer(data.xfer);
            if (error != USBD_IN_PROGRESS && error != USBD_NORMAL_COMPLETION) {
                printf("%s: could not transmit TX data URB\n", xname(sc));
                // No done report will come for a transfer that did not start, so the page is
                // returned here. The exchange clears the slot's addr before output can restart.
                const uint32_t addr = std::exchange(data.addr, 0);
                if_statinc(ifp, if_oerrors);
                upgt_page_done(sc, addr);
            }
        }
    }
    mutex_guard held(sc->sc_mtx);
    upgt_get_stats(sc);
}

// Receive

void upgt_rx_cb(usbd_xfer* xfer, void* priv, usbd_status status);

// There is one receive transfer, without a timeout because silence is normal. Its buffer belongs
// to the completion handler until it is submitted again.
void upgt_rx_submit(upgt_softc* sc)
{
    upgt_data* data = &sc->rx_data;
    usbd_setup_xfer(data->xfer, data, data->buf, UPGT_BUFSZ, XFER_SHORT_OK, USBD_NO_TIMEOUT, upgt_rx_cb);
    const usbd_status error = usbd_transfer(data->xfer);
    if (error != USBD_IN_PROGRESS && error != USBD_NORMAL_COMPLETION)
        printf("%s: could not queue RX transfer\n", xname(sc));
}

// An index beyond the table, or a mode other than 11b and 11g, gives 0.
uint8_t upgt_rx_rate(upgt_softc* sc, unsigned index)
{
    const uint16_t mode = sc->sc_ic.ic_curmode;
    if (mode == IEEE80211_MODE_11B && index < sizeof upgt_rx_rates_11b)
        return upgt_rx_rates_11b[index];
    if (mode == IEEE80211_MODE_11G && index < sizeof upgt_rx_rates_11g)
        return upgt_rx_rates_11g[index];
    return 0;
}

// The caller must have checked that count is at least UPGT_RX_FRAME; otherwise the subtraction in
// the length test would wrap.
void upgt_rx_frame(upgt_softc* sc, const uint8_t* buf, uint32_t count)
{
    ieee80211com* ic = &sc->sc_ic;
    ifnet* ifp = ifp_of(sc);
    const unsigned len = load<le16>(buf + UPGT_RX_H1 + 2); // with the check sequence
    // The lower bound leaves a minimal 802.11 header once the check sequence is taken off. The
    // upper bounds keep the copy inside what arrived and inside one mbuf cluster.
    if (len < UPGT_FCS_LEN + sizeof(ieee80211_frame_min) || len > count - UPGT_RX_FRAME || len > MCLBYTES) {
        if_statinc(ifp, if_ierrors);
        return;
    }
    mbuf* m = m_devget(reinterpret_cast<const char*>(buf + UPGT_RX_FRAME), int(len), 0, ifp->if_index);
    if (m == nullptr) {
        if_statinc(ifp, if_ierrors);
        return;
    }
    const uint8_t rate_index = buf[11], signal = buf[12];
    // The capture header is filled before the frame is handed on, and its flag says that the check
    // sequence is still attached.
    if (sc->sc_drvbpf) {
        ieee80211_radiotap_fill(&sc->sc_rxtap.head, UPGT_RADIOTAP_F_FCS, upgt_rx_rate(sc, rate_index),
                                ic->ic_curchan);
        sc->sc_rxtap.tail.antsignal = signal;
    }
    usbwifi_rx_input(ic, m, sc->sc_drvbpf, &sc->sc_rxtap, UPGT_RADIOTAP_LEN, signal, UPGT_FCS_LEN);
}

// Matches a done report to its slot by page address. A report that matches no slot is ignored, so
// a page is not given back twice.
void upgt_rx_tx_done(upgt_softc* sc, const uint8_t* buf)
{
    const uint32_t reqid = load<le32>(buf + 8);
    spl_guard net(IPL_NET);
    for (upgt_data& data : sc->tx_data)
        if (data.addr != 0 && data.addr == reqid) {
            data.addr = 0;
            if_statinc(ifp_of(sc), if_opackets);
            upgt_page_done(sc, reqid);
            return;
        }
}

// An answer must lie within what arrived and within the image.
void upgt_rx_eeprom(upgt_softc* sc, const uint8_t* buf, uint32_t count)
{
    if (count < UPGT_RX_EEPROM_DATA)
        return;
    // Both values are 16 bits wide and held in 32, so the sums in the checks below cannot wrap.
    const unsigned offset = load<le16>(buf + 16), len = load<le16>(buf + 18);
    if (UPGT_RX_EEPROM_DATA + len > count || offset + len > UPGT_EEPROM_SIZE)
        return;
    // The flag is set and the wakeup sent under sc_mtx, so a sleeper that tests eeprom_done under
    // the same lock cannot miss it.
    mutex_guard held(sc->sc_mtx);
    memcpy(sc->eeprom + offset, buf + UPGT_RX_EEPROM_DATA, len);
    sc->eeprom_done = true;
    cv_broadcast(&sc->sc_cv);
}

// A transfer's frame, transmit report or EEPROM block.
void upgt_rx_dispatch(upgt_softc* sc, const uint8_t* buf, uint32_t count)
{
    constexpr unsigned H1_TYPE = UPGT_RX_H1 + 1, H2_TYPE = 12;
    if (count >= UPGT_RX_FRAME &&
        (buf[H1_TYPE] == UPGT_H1_TYPE_RX_DATA || buf[H1_TYPE] == UPGT_H1_TYPE_RX_DATA_MGMT)) {
        // Until the interface is attached there is no stack to take a frame, though EEPROM answers
        // must already get through.
        if (sc->sc_flags & upgt_flag::device_attached)
            upgt_rx_frame(sc, buf, count);
    } else if (count >= 16 && buf[H1_TYPE] == UPGT_H1_TYPE_CTRL) {
        // The 16 bytes checked above cover this type at 12 and the request id at 8 that
        // upgt_rx_tx_done loads; EEPROM answers check their longer layout themselves.
        const uint16_t type = load<le16>(buf + H2_TYPE);
        if (type == UPGT_H2_TYPE_TX_DONE)
            upgt_rx_tx_done(sc, buf);
        else if (type == UPGT_H2_TYPE_EEPROM)
            upgt_rx_eeprom(sc, buf, count);
    }
}

void upgt_rx_cb(usbd_xfer* xfer, void* priv, usbd_status status)
{
    upgt_data* data = static_cast<upgt_data*>(priv);
    upgt_softc* sc = data->sc;
    uint32_t count;
    const usbwifi_rx done = usbwifi_rx_done(xfer, status, sc->sc_rx_pipeh, dying(sc), &count);
    if (done == usbwifi_rx::stop)
        return;
    if (done == usbwifi_rx::data)
        upgt_rx_dispatch(sc, data->buf, count);
    // Submitted again after the dispatch, since the new transfer reuses the buffer just read.
    // Results that carry no data also come here and keep the receiver going; a stop does not.
    upgt_rx_submit(sc);
}

// The state machine, carried out by commands in a task.

void upgt_newstate_task(void* arg)
{
    upgt_softc* sc = static_cast<upgt_softc*>(arg);
    ieee80211com* ic = &sc->sc_ic;
    if (dying(sc))
        return;
    // The request is copied first, because upgt_newstate may store a newer one while the commands
    // below sleep.
    const ieee80211_state state = sc->sc_state;
    const int state_arg = sc->sc_arg;
    {
        mutex_guard held(sc->sc_mtx);
        const unsigned channel = ic->ic_curchan ? ieee80211_chan2ieee(ic, ic->ic_curchan) : 0;
        switch (state) {
        case IEEE80211_S_INIT:
            upgt_set_macfilter(sc, IEEE80211_S_INIT);
            upgt_set_led(sc, UPGT_LED_OFF);
            break;
        case IEEE80211_S_SCAN:
            upgt_set_channel(sc, channel);
            upgt_set_macfilter(sc, IEEE80211_S_SCAN);
            // Each visit to SCAN arms the timer for the next channel, and upgt_newstate stops it
            // at the next change of state.
            callout_schedule(&sc->scan_ch, usbwifi_ticks(UPGT_SCAN_MS));
            break;
        case IEEE80211_S_AUTH:
        case IEEE80211_S_ASSOC:
            upgt_set_channel(sc, channel);
            break;
        case IEEE80211_S_RUN:
            upgt_set_channel(sc, channel);
            // Starts at the last rate in the node's set: with 12 rates, index 11.
            if (ieee80211_node* ni = ic->ic_bss)
                ni->ni_txrate = int(ni->ni_rates.rs_nrates) - 1;
            if (ic->ic_opmode != IEEE80211_M_MONITOR)
                upgt_set_macfilter(sc, IEEE80211_S_RUN);
            upgt_set_led(sc, UPGT_LED_ON);
            break;
        }
    }
    // The adapter has been told and its lock released; now the stack's own handler completes the
    // change.
    spl_guard net(IPL_NET);
    // Unplugged meanwhile: the stop's change to INIT, handed to the stack at once, is the last word.
    if (!dying(sc))
        (void)sc->sc_newstate(ic, state, state_arg);
}

// Records the wanted state and returns 0 at once. ic_state changes later, when the task calls the
// saved handler. A change still queued is taken off, so the newest request replaces it.
int upgt_newstate(ieee80211com* ic, ieee80211_state nstate, int arg)
{
    upgt_softc* sc = static_cast<upgt_softc*>(ic->ic_ifp->if_softc);
    usb_rem_task(sc->sc_udev, &sc->sc_task_newstate);
    callout_stop(&sc->scan_ch);
    if (dying(sc) && nstate == IEEE80211_S_INIT) {
        // The task runs nothing for an adapter that is going, and the detach takes a queued run off, but its
        // stop still takes the stack to INIT, so that a joined station leaves (and those listening to the
        // stack hear of it). The adapter is told nothing.
        spl_guard net(IPL_NET);
        return sc->sc_newstate(ic, nstate, arg);
    }
    // State and argument are stored before the task is queued, as it reads both when it starts.
    sc->sc_state = nstate;
    sc->sc_arg = arg;
    usb_add_task(sc->sc_udev, &sc->sc_task_newstate, USB_TASKQ_DRIVER);
    return 0;
}

void upgt_next_scan(void* arg)
{
    upgt_softc* sc = static_cast<upgt_softc*>(arg);
    if (!dying(sc))
        ral_next_scan(&sc->sc_ic);
}

// Interface entries

void upgt_stop(upgt_softc* sc)
{
    ifnet* ifp = ifp_of(sc);
    usbwifi_stop_held(ifp);
    ifp->if_flags &= uint16_t(~(IFF_RUNNING | IFF_OACTIVE));
    ifp->if_timer = 0;
    ieee80211_new_state(&sc->sc_ic, IEEE80211_S_INIT, -1);
}

// Starts or restarts the interface; a running one is taken to INIT first. The adapter is not
// touched here directly, as tuning and filtering follow from the state change at the end.
int upgt_init(ifnet* ifp)
{
    upgt_softc* sc = static_cast<upgt_softc*>(ifp->if_softc);
    ieee80211com* ic = &sc->sc_ic;
    if (ifp->if_flags & IFF_RUNNING)
        upgt_stop(sc);
    ifp->if_flags |= IFF_RUNNING;
    ifp->if_flags &= uint16_t(~IFF_OACTIVE);
    // The interface address may have been changed since attach, so the stack's copy is refreshed
    // at each start.
    memcpy(ic->ic_myaddr, CLLADDR(ifp->if_sadl), WLAN_ADDR_LEN);
    upgt_setup_rates(sc);
    // The channel the stack was given (a monitor's, or the first to scan) is the one the task tunes to.
    if (ic->ic_ibss_chan)
        ic->ic_curchan = ic->ic_ibss_chan;
    usbwifi_first_state(ic, false);
    return 0;
}

// Fires when a batch of parked frames has not been reported done in time. In INIT there is nothing
// for the stack to time out.
void upgt_watchdog(ifnet* ifp)
{
    upgt_softc* sc = static_cast<upgt_softc*>(ifp->if_softc);
    ieee80211com* ic = &sc->sc_ic;
    if (ic->ic_state == IEEE80211_S_INIT)
        return;
    aprint_error_dev(sc->sc_dev, "watchdog timeout\n");
    ieee80211_watchdog(ic);
}

int upgt_ioctl(ifnet* ifp, ioctl_word command, void* data)
{
    upgt_softc* sc = static_cast<upgt_softc*>(ifp->if_softc);
    spl_guard net(IPL_NET);
    // Flag changes map to init and stop; the lambda only adapts upgt_stop to the expected
    // signature. Other requests go to the shared helper, which is given upgt_init for restarts.
    if (command == SIOCSIFFLAGS)
        return ieee80211_ioctl_flags(
            ifp, command, data, upgt_init,
            [](ifnet* ifp, int) { upgt_stop(static_cast<upgt_softc*>(ifp->if_softc)); }, nullptr);
    return ral_ioctl_rest(&sc->sc_ic, command, data, upgt_init);
}

int upgt_media_change(ifnet* ifp)
{
    const int error = ieee80211_media_change(ifp);
    // ENETRESET says that the settings changed and a restart is needed; other results, 0 included,
    // go back as they are. With the interface down the new settings wait for the next init.
    if (error != ENETRESET)
        return error;
    if (ral_up_and_running(ifp)) {
        upgt_softc* sc = static_cast<upgt_softc*>(ifp->if_softc);
        usbd_delay_ms(sc->sc_udev, 100);
        return upgt_init(ifp);
    }
    return 0;
}

// Attach, first stage, and detach

int upgt_match(device_t, cfdata*, void* aux)
{
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    if (usb_lookup(upgt_devs_1, uaa->uaa_vendor, uaa->uaa_product) ||
        usb_lookup(upgt_devs_2, uaa->uaa_vendor, uaa->uaa_product))
        return UMATCH_VENDOR_PRODUCT;
    return UMATCH_NONE;
}

// Allocates the calibration tables, transfers and locks. A failure returns with the earlier
// allocations in place, and detach frees them by testing the pointers.
bool upgt_alloc_buffers(upgt_softc* sc)
{
    sc->eeprom = static_cast<uint8_t*>(kmem_zalloc(UPGT_EEPROM_SIZE, KM_SLEEP));
    sc->chan_cal3 = static_cast<uint8_t(*)[8]>(kmem_zalloc(sizeof(*sc->chan_cal3) * UPGT_CHANNELS, KM_SLEEP));
    sc->chan_cal4 = static_cast<uint8_t(*)[UPGT_CAL4_RECORDS * 8]>(
        kmem_zalloc(sizeof(*sc->chan_cal4) * UPGT_CHANNELS, KM_SLEEP));
    sc->chan_cal6 =
        static_cast<uint8_t(*)[10]>(kmem_zalloc(sizeof(*sc->chan_cal6) * UPGT_CHANNELS, KM_SLEEP));
    sc->tx_queued = 0;
    for (upgt_data& data : sc->tx_data) {
        data.sc = sc;
        if (usbd_create_xfer(sc->sc_tx_pipeh, UPGT_BUFSZ, XFER_FORCE_SHORT, 0, &data.xfer) != 0) {
            aprint_error_dev(sc->sc_dev, "could not allocate TX xfer\n");
            return false;
        }
        // The buffer belongs to its transfer and goes when that is destroyed; detach does not free
        // it separately.
        data.buf = static_cast<uint8_t*>(usbd_get_buffer(data.xfer));
    }
    sc->rx_data.sc = sc;
    sc->cmd_data.sc = sc;
    // Commands have their own transfer on the transmit pipe, so they queue there together with
    // data frames.
    if (usbd_create_xfer(sc->sc_rx_pipeh, UPGT_BUFSZ, 0, 0, &sc->rx_data.xfer) != 0 ||
        usbd_create_xfer(sc->sc_tx_pipeh, UPGT_BUFSZ, XFER_FORCE_SHORT, 0, &sc->cmd_data.xfer) != 0) {
        aprint_error_dev(sc->sc_dev, "could not allocate RX xfer\n");
        return false;
    }
    sc->rx_data.buf = static_cast<uint8_t*>(usbd_get_buffer(sc->rx_data.xfer));
    sc->cmd_data.buf = static_cast<uint8_t*>(usbd_get_buffer(sc->cmd_data.xfer));
    // Nothing can fail from here on, so an existing command transfer implies that the lock and
    // condition variable exist. Detach relies on this; a new failure point must not come between
    // them.
    cv_init(&sc->sc_cv, "upgteeprom");
    mutex_init(&sc->sc_mtx, MUTEX_DEFAULT, IPL_NONE);
    return true;
}

void upgt_attach(device_t, device_t self, void* aux)
{
    upgt_softc* sc = device_private<upgt_softc>(self);
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    sc->sc_dev = self;
    sc->sc_udev = uaa->uaa_device;
    // Detach returns at once while this is 0. It becomes 1 when the tasks and callouts are
    // initialised, and from there on a failed attach is cleaned up by detach.
    sc->attached = 0;
    sc->sc_rx_no = sc->sc_tx_no = -1;
    usbd_attach_banner(self, sc->sc_udev);

    if (usb_lookup(upgt_devs_1, uaa->uaa_vendor, uaa->uaa_product)) {
        aprint_error_dev(self, "version 1 devices not supported yet\n");
        return;
    }
    if (!usbwifi_set_iface(self, sc->sc_udev, UPGT_CONFIG_NO, UPGT_IFACE_INDEX, &sc->sc_iface))
        return;
    if (!ral_bulk_endpoints(self, sc->sc_iface, "iface ", &sc->sc_rx_no, &sc->sc_tx_no))
        return;

    usb_init_task(&sc->sc_task_newstate, upgt_newstate_task, sc, 0);
    usb_init_task(&sc->sc_task_tx, upgt_tx_task, sc, 0);
    callout_init(&sc->scan_ch, 0);
    callout_setfunc(&sc->scan_ch, upgt_next_scan, sc);
    callout_init(&sc->led_ch, 0);
    callout_setfunc(&sc->led_ch, upgt_set_led_blink, sc);
    sc->attached = 1;

    usbd_status status =
        usbd_open_pipe(sc->sc_iface, uint8_t(sc->sc_tx_no), PIPE_EXCLUSIVE, &sc->sc_tx_pipeh);
    if (status != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "could not open TX pipe: %s\n", usbd_errstr(status));
        return;
    }
    status = usbd_open_pipe(sc->sc_iface, uint8_t(sc->sc_rx_no), PIPE_EXCLUSIVE, &sc->sc_rx_pipeh);
    if (status != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "could not open RX pipe: %s\n", usbd_errstr(status));
        return;
    }
    if (!upgt_alloc_buffers(sc))
        return;
    // The rest of the attach needs the firmware image and waits until the root file system is
    // available.
    config_mountroot(self, upgt_attach_hook);
}

// Undoes whatever part of the attach was reached. The order is to stop new work, halt callouts and
// tasks, abort the pipes, destroy the transfers, close the pipes, and then take down the interface
// and the memory.
int upgt_detach(device_t self, int)
{
    upgt_softc* sc = device_private<upgt_softc>(self);
    ifnet* ifp = ifp_of(sc);
    if (!sc->attached)
        return 0;
    // Set before anything is stopped, so that callouts, tasks and completions which still run see
    // it and do not start new work.
    atomic_store_relaxed(&sc->dying, true);
    {
        // The interface exists once the firmware is in; until then only the tasks and callouts do.
        std::optional<usbwifi_detaching> held;
        if (sc->sc_flags & upgt_flag::device_attached)
            held.emplace(ifp);
        {
            spl_guard net(IPL_NET);
            // With dying set, the change to INIT goes straight to the stack's handler instead of
            // the task.
            if (ifp->if_flags & IFF_RUNNING)
                upgt_stop(sc);
        }
        callout_halt(&sc->scan_ch, nullptr);
        callout_halt(&sc->led_ch, nullptr);
        // A task may sleep in a command queued behind a frame that an unplug cancelled, which stopped the
        // transmit pipe's queue: nothing would ever start or end that command. The abort ends it; the task's
        // later transfers fail at once, and the abort below catches what a detach without an unplug left.
        if (sc->sc_tx_pipeh)
            usbd_abort_pipe(sc->sc_tx_pipeh);
        usbwifi_task_halt(sc->sc_udev, &sc->sc_task_newstate);
        usbwifi_task_halt(sc->sc_udev, &sc->sc_task_tx);
    }
    callout_destroy(&sc->scan_ch);
    callout_destroy(&sc->led_ch);
    if (sc->sc_tx_pipeh)
        usbd_abort_pipe(sc->sc_tx_pipeh);
    if (sc->sc_rx_pipeh)
        usbd_abort_pipe(sc->sc_rx_pipeh);
    {
        spl_guard net(IPL_NET);
        // Slots may still hold frames that were parked but not sent, with their node references.
        // These go while the 802.11 layer still exists.
        for (upgt_data& data : sc->tx_data) {
            upgt_release_slot(&data);
            if (data.xfer)
                usbd_destroy_xfer(data.xfer);
            data = {};
        }
        sc->tx_queued = 0;
    }
    if (sc->rx_data.xfer)
        usbd_destroy_xfer(sc->rx_data.xfer);
    // This transfer is the last thing upgt_alloc_buffers creates before the lock and condition
    // variable, so its presence tells whether they were initialised.
    if (sc->cmd_data.xfer) {
        mutex_destroy(&sc->sc_mtx);
        cv_destroy(&sc->sc_cv);
        usbd_destroy_xfer(sc->cmd_data.xfer);
    }
    // Pipes are closed after their transfers have been destroyed.
    if (sc->sc_tx_pipeh)
        usbd_close_pipe(sc->sc_tx_pipeh);
    if (sc->sc_rx_pipeh)
        usbd_close_pipe(sc->sc_rx_pipeh);
    if (sc->fw)
        firmware_free(sc->fw, sc->fw_size);
    // The media lock was set up together with the interface, so it is destroyed under the same
    // condition, after the users of the interface are gone.
    if (sc->sc_flags & upgt_flag::device_attached) {
        bpf_ops->bpf_detach(ifp);
        ieee80211_ifdetach(&sc->sc_ic);
        if_detach(ifp);
        mutex_destroy(&sc->sc_media_mtx);
    }
    // kmem_free needs the size given at allocation, so these expressions must match those in
    // upgt_alloc_buffers.
    if (sc->eeprom)
        kmem_free(sc->eeprom, UPGT_EEPROM_SIZE);
    if (sc->chan_cal3)
        kmem_free(sc->chan_cal3, sizeof(*sc->chan_cal3) * UPGT_CHANNELS);
    if (sc->chan_cal4)
        kmem_free(sc->chan_cal4, sizeof(*sc->chan_cal4) * UPGT_CHANNELS);
    if (sc->chan_cal6)
        kmem_free(sc->chan_cal6, sizeof(*sc->chan_cal6) * UPGT_CHANNELS);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    sc->attached = 0;
    return 0;
}

// Passes on whether the interface exists, since the adapter can go away before the firmware is in,
// and the dying flag for the helper to set.
int upgt_activate(device_t self, int action)
{
    upgt_softc* sc = device_private<upgt_softc>(self);
    return usbwifi_activate(action, ifp_of(sc), sc->sc_flags & upgt_flag::device_attached, &sc->dying);
}

} // namespace

constinit cfattach upgt_ca =
    usbwifi_cfattach<upgt_softc>("upgt", upgt_match, upgt_attach, upgt_detach, upgt_activate);

// The driver has nothing to do when its module starts or stops.
constexpr auto if_upgt_modcmd = module_library_command;
MODULE_WITH_COMMAND(MODULE_CLASS_DRIVER, if_upgt, "wlan", if_upgt_modcmd);
