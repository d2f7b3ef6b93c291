// urtwn: Realtek RTL8188C/RTL8192C, RTL8188E and RTL8192E USB wireless adapters, run in 802.11b and g.
// The chip's 8051 gets its firmware at every interface start, after the power-on and the transmit page
// set-up; everything else is a vendor request on the default pipe (urtwn_chip.cpp). This file holds the
// device table, attach and detach, and the interface's entries.
#include "abi/bpf.h"
#include "abi/errno.h"
#include "abi/ieee80211.h"
#include "abi/random.h"
#include "abi/sockio.h"
#include "arch/mips/intr.h"
#include "dev/usb/if_urtwnreg.h"
#include "dev/usb/if_urtwnvar.h"
#include "dev/usb/ral_usb.h"
#include "kern/alloc/kmem.h"
#include "kern/device/pmf.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "lib/string.h"
#include "net/bpf.h"

namespace {

constexpr uint32_t URTWN_CAPS = IEEE80211_C_IBSS | IEEE80211_C_HOSTAP | IEEE80211_C_MONITOR |
                                IEEE80211_C_SHPREAMBLE | IEEE80211_C_SHSLOT | IEEE80211_C_WME |
                                IEEE80211_C_WPA;
constexpr int URTWN_PHY_OFDM = IEEE80211_T_FH + 1; // the PHY type after frequency hopping
constexpr int URTWN_CONFIG_NO = 1, URTWN_IFACE_INDEX = 0;
constexpr int URTWN_MATCH = 13;
constexpr uint32_t URTWN_RX_PRESENT = 0x2e, URTWN_TX_PRESENT = 0x0a;
constexpr int URTWN_SEND_QUEUE = 256;
constexpr uint32_t URTWN_RND_FLAGS = RNDSRC_COLLECT_TIME | RNDSRC_COLLECT_VALUE | RNDSRC_ESTIMATE_TIME;
static_assert(URTWN_RND_FLAGS == 0x7000);
constexpr uint16_t UF_DEVICE_REMOTE_WAKEUP_INDEX = 2; // as the chip's makers ask at attach

// Interface init.
constexpr uint8_t R92C_RX_DRVINFO_SZ_VALUE = 4; // the receive PHY status, in 8-byte units
constexpr uint16_t R92C_RX_DRVINFO_SZ = 0x060f, R92C_MACID = 0x0610, R92C_RRSR = 0x0440,
                   R92C_SPEC_SIFS = 0x0428, R92C_RL = 0x042a, R92C_FWHW_TXQ_CTRL = 0x0420,
                   R92C_DARFRC = 0x0430, R92C_RARFRC = 0x0438, R92C_TRXDMA_CTRL_BYTE = 0x010c,
                   R92C_RXDMA_AGG_PG_TH = 0x0280, R88E_RXDMA_AGG_PG_TH_1 = 0x0281, R92C_TRXDMA_AGG = 0x0208,
                   R92C_USB_SPECIAL_OPTION = 0xfe55, R92C_USB_DMA_AGG_TO = 0xfe5b, R92E_USB_MISC = 0xfe58,
                   R92C_BCN_CTRL = 0x0550, R92C_TBTT_PROHIBIT = 0x0540, R92C_DRVERLYINT = 0x0558,
                   R92C_BCNDMATIM = 0x0559, R92C_EDCA_RANDOM_GEN = 0x0510, R92C_AGGLEN_LMT = 0x0458,
                   R92C_BCN_MAX_ERR = 0x051a, R92C_MAX_AGGR_NUM = 0x04ca, R92C_BCN_INTR = 0x055d,
                   R92C_ACKTO = 0x0640, R92C_CR_32 = 0x0100;
constexpr uint32_t R92C_CR_NETTYPE_MASK = 0x00030000, R92C_CR_NETTYPE_ADHOC = 0x00010000,
                   R92C_CR_NETTYPE_INFRA = 0x00020000;
constexpr uint32_t R92C_RRSR_RATE_KEEP = 0xfff00000, R92C_RRSR_RATE_ALL = 0x000ffff1;
constexpr uint32_t R88E_HISR_ALL = 0xffffffff, R88E_HIMR_VALUE = 0x24000300, R88E_HIMRE_VALUE = 0x00000f00;
constexpr uint8_t R88E_USB_SPECIAL_OPTION_AGG = 0x10, R92C_USB_SPECIAL_OPTION_AGG = 0x08;
constexpr uint8_t R92C_FWHW_TXQ_CTRL_AMPDU_RTY_NEW = 0x80, R92C_ACKTO_VALUE = 0x40;
constexpr uint8_t R92C_TRXDMA_CTRL_RXDMA_AGG_EN = 0x04;
constexpr uint8_t R92C_RXDMA_AGG_PAGES = 48, R92C_RXDMA_AGG_TIMEOUT = 4;
constexpr uint16_t R92C_SPEC_SIFS_VALUE = 0x1010, R92C_RL_VALUE = 0x3030, R92C_BCN_CTRL_INIT = 0x1010,
                   R92C_TBTT_PROHIBIT_VALUE = 0x6404, R92C_EDCA_RANDOM_GEN_VALUE = 0x660f,
                   R92C_MAX_AGGR_NUM_VALUE = 0x0708;
constexpr uint8_t R92C_DRVERLYINT_VALUE = 5, R92C_BCNDMATIM_VALUE = 2, R92C_BCN_MAX_ERR_VALUE = 0x16,
                  R92C_BCN_INTR_VALUE = 0xff, R92C_BCN_CTRL_AFTER = 0x10;
constexpr uint32_t R92C_DARFRC_0 = 0x00000000, R92C_DARFRC_1 = 0x10080404, R92C_RARFRC_0 = 0x04030201,
                   R92C_RARFRC_1 = 0x08070605, R92C_AGGLEN_LMT_VALUE = 0x99997631;
constexpr uint32_t R92C_TRXDMA_AGG_CLEAR = 0x0f;
constexpr uint16_t R92C_CR_16 = 0x0100, R92C_FPGA0_RFMOD = 0x0800, R92C_HWSEQ_CTRL = 0x0423,
                   R92C_USB_HRPWM_40 = 0xfe40, R92C_USB_HRPWM_41 = 0xfe41, R92C_USB_HRPWM_42 = 0xfe42,
                   R92C_HWSEQ_POWER = 0x020c, R92C_FPGA0_RFPARAM = 0x0878, R92C_GPIO_MUXCFG_B = 0x0040,
                   R92C_SPS0_CTRL = 0x0015;
constexpr uint16_t R88E_CR_MACTXRX = 0x00c0;
constexpr uint32_t R92C_RFMOD_CCK_EN = 0x01000000, R92C_RFMOD_OFDM_EN = 0x02000000,
                   R92C_HWSEQ_POWER_VALUE = 0x00fd0320, R92C_RFPARAM_BIT13 = 0x2000;
constexpr uint8_t R92C_HWSEQ_ALL = 0xff, R92C_GPIO_MUXCFG_BIT5 = 0x20, R92C_SPS0_CTRL_VALUE = 0xe9;

struct urtwn_dev {
    usb_devno dev;
    uint32_t flags;
};
static_assert(sizeof(urtwn_dev) == 8);
constexpr uint32_t URTWN_DEV_92C = 0, URTWN_DEV_88E = 1, URTWN_DEV_92E = 2;

constexpr urtwn_dev urtwn_devs[] = {
    {{0x07b8, 0x8188}, URTWN_DEV_92C}, {{0x07b8, 0x8189}, URTWN_DEV_92C}, {{0x07b8, 0x8178}, URTWN_DEV_92C},
    {{0x0b05, 0x17ab}, URTWN_DEV_92C}, {{0x0b05, 0x17c0}, URTWN_DEV_92C}, {{0x0b05, 0x17ba}, URTWN_DEV_92C},
    {{0x0b05, 0x17c0}, URTWN_DEV_92C}, {{0x13d3, 0x3358}, URTWN_DEV_92C}, {{0x13d3, 0x3359}, URTWN_DEV_92C},
    {{0x13d3, 0x3357}, URTWN_DEV_92C}, {{0x050d, 0x2103}, URTWN_DEV_92C}, {{0x050d, 0x1102}, URTWN_DEV_92C},
    {{0x050d, 0x11f2}, URTWN_DEV_92C}, {{0x050d, 0x2102}, URTWN_DEV_92C}, {{0x050d, 0x21f2}, URTWN_DEV_92C},
    {{0x050d, 0x1004}, URTWN_DEV_92C}, {{0x04f2, 0xaff7}, URTWN_DEV_92C}, {{0x04f2, 0xaff8}, URTWN_DEV_92C},
    {{0x04f2, 0xaff9}, URTWN_DEV_92C}, {{0x04f2, 0xaffa}, URTWN_DEV_92C}, {{0x04f2, 0xaffb}, URTWN_DEV_92C},
    {{0x04f2, 0xaffc}, URTWN_DEV_92C}, {{0xcdab, 0x8010}, URTWN_DEV_92C}, {{0x07aa, 0x0056}, URTWN_DEV_92C},
    {{0x2001, 0x330d}, URTWN_DEV_92C}, {{0x2001, 0x3308}, URTWN_DEV_92C}, {{0x2001, 0x3307}, URTWN_DEV_92C},
    {{0x2001, 0x3309}, URTWN_DEV_92C}, {{0x2001, 0x330a}, URTWN_DEV_92C}, {{0x2001, 0x330b}, URTWN_DEV_92C},
    {{0x7392, 0x7811}, URTWN_DEV_92C}, {{0x7392, 0x7822}, URTWN_DEV_92C}, {{0x4855, 0x0090}, URTWN_DEV_92C},
    {{0x4855, 0x0091}, URTWN_DEV_92C}, {{0x06f8, 0xe033}, URTWN_DEV_92C}, {{0x06f8, 0xe035}, URTWN_DEV_92C},
    {{0x0e66, 0x0019}, URTWN_DEV_92C}, {{0x0e66, 0x0020}, URTWN_DEV_92C}, {{0x103c, 0x1629}, URTWN_DEV_92C},
    {{0x04bb, 0x094c}, URTWN_DEV_92C}, {{0x04bb, 0x0950}, URTWN_DEV_92C}, {{0x0846, 0x9041}, URTWN_DEV_92C},
    {{0x0846, 0x9021}, URTWN_DEV_92C}, {{0x9846, 0x9041}, URTWN_DEV_92C}, {{0x0eb0, 0x9071}, URTWN_DEV_92C},
    {{0x2019, 0xab2a}, URTWN_DEV_92C}, {{0x2019, 0xed17}, URTWN_DEV_92C}, {{0x2019, 0xab2b}, URTWN_DEV_92C},
    {{0x2019, 0x4902}, URTWN_DEV_92C}, {{0x2019, 0xab2e}, URTWN_DEV_92C}, {{0x2019, 0x1201}, URTWN_DEV_92C},
    {{0x0bda, 0x8170}, URTWN_DEV_92C}, {{0x0bda, 0x817e}, URTWN_DEV_92C}, {{0x0bda, 0x018a}, URTWN_DEV_92C},
    {{0x0bda, 0x8176}, URTWN_DEV_92C}, {{0x0bda, 0x817a}, URTWN_DEV_92C}, {{0x0bda, 0x817b}, URTWN_DEV_92C},
    {{0x0bda, 0x8191}, URTWN_DEV_92C}, {{0x0bda, 0x8754}, URTWN_DEV_92C}, {{0x0bda, 0x818a}, URTWN_DEV_92C},
    {{0x0bda, 0x817d}, URTWN_DEV_92C}, {{0x0bda, 0x317f}, URTWN_DEV_92C}, {{0x0bda, 0x817f}, URTWN_DEV_92C},
    {{0x0bda, 0x8177}, URTWN_DEV_92C}, {{0x0bda, 0x817c}, URTWN_DEV_92C}, {{0x0bda, 0x8178}, URTWN_DEV_92C},
    {{0x0df6, 0x0052}, URTWN_DEV_92C}, {{0x0df6, 0x005c}, URTWN_DEV_92C}, {{0x0df6, 0x0061}, URTWN_DEV_92C},
    {{0x0df6, 0x0070}, URTWN_DEV_92C}, {{0x2357, 0x0100}, URTWN_DEV_92C}, {{0x20f4, 0x648b}, URTWN_DEV_92C},
    {{0x20f4, 0x624d}, URTWN_DEV_92C}, {{0x20f4, 0x648c}, URTWN_DEV_92C}, {{0x0586, 0x341f}, URTWN_DEV_92C},
    {{0x2001, 0x330f}, URTWN_DEV_88E}, {{0x056e, 0x4008}, URTWN_DEV_88E}, {{0x0bda, 0x0179}, URTWN_DEV_88E},
    {{0x0bda, 0x8179}, URTWN_DEV_88E}, {{0x07b8, 0x8179}, URTWN_DEV_88E}, {{0x2357, 0x010c}, URTWN_DEV_88E},
    {{0x2001, 0x331b}, URTWN_DEV_88E}, {{0x7392, 0xb811}, URTWN_DEV_88E}, {{0x2001, 0x3319}, URTWN_DEV_92E},
    {{0x0bda, 0x818b}, URTWN_DEV_92E}, {{0x2357, 0x0107}, URTWN_DEV_92E}, {{0x2357, 0x0108}, URTWN_DEV_92E},
    {{0x2357, 0x0109}, URTWN_DEV_92E},
};

ifnet* ifp_of(urtwn_softc* sc) { return &sc->ec.ec_if; }

void urtwn_stop(ifnet* ifp, int disable);

// Pipes

void urtwn_close_pipes(urtwn_softc* sc)
{
    for (auto* list : {&sc->tx_pipes, &sc->rx_pipes})
        for (usbd_pipe*& pipe : *list)
            if (usbd_pipe* p = std::exchange(pipe, nullptr))
                usbd_close_pipe(p);
}

int urtwn_find_pipes(urtwn_softc* sc)
{
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(sc->iface);
    int rx = 0, tx = 0;
    for (uint8_t i = 0; i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(sc->iface, i);
        if (ed == nullptr || UE_GET_XFERTYPE(ed->bmAttributes) != UE_BULK)
            continue;
        if (UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN) {
            if (rx < int(URTWN_MAX_PIPES))
                sc->rx_addrs[rx] = ed->bEndpointAddress;
            rx++;
        } else {
            if (tx < int(URTWN_MAX_PIPES))
                sc->tx_addrs[tx] = ed->bEndpointAddress;
            tx++;
        }
    }
    if (rx == 0 || rx > int(URTWN_MAX_PIPES)) {
        aprint_error_dev(sc->dev, "%d: invalid number of Rx bulk pipes\n", rx);
        return EIO;
    }
    if (tx == 0 || tx > int(URTWN_MAX_PIPES)) {
        aprint_error_dev(sc->dev, "%d: invalid number of Tx bulk pipes\n", tx);
        return EIO;
    }
    sc->rx_npipes = rx;
    sc->tx_npipes = tx;
    const struct {
        int count;
        const uint8_t* addrs;
        usbd_pipe** pipes;
        const char* message;
    } lists[] = {{rx, sc->rx_addrs, sc->rx_pipes, "could not open Rx bulk pipe 0x%02x: %d\n"},
                 {tx, sc->tx_addrs, sc->tx_pipes, "could not open Tx bulk pipe 0x%02x: %d\n"}};
    for (const auto& list : lists)
        for (int i = 0; i < list.count; i++) {
            const usbd_status status =
                usbd_open_pipe(sc->iface, list.addrs[i], PIPE_EXCLUSIVE, &list.pipes[i]);
            if (status != USBD_NORMAL_COMPLETION) {
                aprint_error_dev(sc->dev, list.message, list.addrs[i], int(status));
                urtwn_close_pipes(sc);
                return EIO;
            }
        }
    // Best effort, background, video, voice.
    static constexpr int ac_map[URTWN_MAX_PIPES][4] = {{0, 0, 0, 0}, {1, 1, 0, 0}, {2, 2, 1, 0}};
    for (int ac = 0; ac < 4; ac++)
        sc->ac_pipe[ac] = ac_map[tx - 1][ac];
    aprint_normal_dev(sc->dev, "%d rx pipe%s, %d tx pipe%s\n", rx, rx >= 2 ? "s" : "", tx,
                      tx >= 2 ? "s" : "");
    return 0;
}

// Interface entries

// The register set-up between the page set-up and the firmware upload.
void setup_mac(urtwn_softc* sc)
{
    ieee80211com* ic = &sc->ic;
    const bool c92c = urtwn_is_92c_gen(sc);
    (void)urtwn_write_1(sc, R92C_RX_DRVINFO_SZ, R92C_RX_DRVINFO_SZ_VALUE);
    if (!c92c) {
        (void)urtwn_write_4(sc, R88E_HISR, R88E_HISR_ALL);
        (void)urtwn_write_4(sc, R88E_HIMR, R88E_HIMR_VALUE);
        (void)urtwn_write_4(sc, R88E_HIMRE, R88E_HIMRE_VALUE);
        if (sc->chip & urtwn_chip::chip_88e)
            (void)urtwn_write_1(sc, R92C_USB_SPECIAL_OPTION,
                                urtwn_read_1(sc, R92C_USB_SPECIAL_OPTION) | R88E_USB_SPECIAL_OPTION_AGG);
        else
            (void)urtwn_write_1(sc, R92E_USB_MISC, 0);
    } else {
        (void)urtwn_write_4(sc, R92C_HISR, 0xffffffff);
        (void)urtwn_write_4(sc, R92C_HIMR, 0xffffffff);
    }
    memcpy(ic->ic_myaddr, CLLADDR(ifp_of(sc)->if_sadl), IEEE80211_ADDR_LEN);
    (void)urtwn_write_block(sc, R92C_MACID, ic->ic_myaddr, IEEE80211_ADDR_LEN);
    (void)urtwn_write_4(
        sc, R92C_CR_32,
        (urtwn_read_4(sc, R92C_CR_32) & ~R92C_CR_NETTYPE_MASK) |
            (ic->ic_opmode == IEEE80211_M_IBSS ? R92C_CR_NETTYPE_ADHOC : R92C_CR_NETTYPE_INFRA));
    (void)urtwn_write_4(sc, R92C_RRSR,
                        (urtwn_read_4(sc, R92C_RRSR) & R92C_RRSR_RATE_KEEP) | R92C_RRSR_RATE_ALL);
    (void)urtwn_write_2(sc, R92C_SPEC_SIFS, R92C_SPEC_SIFS_VALUE);
    (void)urtwn_write_2(sc, R92C_RL, R92C_RL_VALUE);
}

// The programming after the firmware upload, up to the first channel.
void program_chip(urtwn_softc* sc)
{
    const bool c92c = urtwn_is_92c_gen(sc);
    urtwn_mac_init(sc);
    urtwn_rxfilter_init(sc);
    urtwn_bb_init(sc);
    urtwn_rf_init(sc);
    if (!c92c)
        (void)urtwn_write_2(sc, R92C_CR_16, urtwn_read_2(sc, R92C_CR_16) | R88E_CR_MACTXRX);
    (void)urtwn_write_4(sc, R92C_FPGA0_RFMOD, urtwn_read_4(sc, R92C_FPGA0_RFMOD) | R92C_RFMOD_CCK_EN);
    (void)urtwn_write_4(sc, R92C_FPGA0_RFMOD, urtwn_read_4(sc, R92C_FPGA0_RFMOD) | R92C_RFMOD_OFDM_EN);
    urtwn_cam_init(sc);
    (void)urtwn_write_1(sc, R92C_HWSEQ_CTRL, R92C_HWSEQ_ALL);
    urtwn_iq_calib(sc);
    sc->iqk_done = true;
    urtwn_lc_calib(sc);
    if (c92c) {
        (void)urtwn_write_1(sc, R92C_USB_HRPWM_40, 0xe0);
        (void)urtwn_write_1(sc, R92C_USB_HRPWM_41, 0x8d);
        (void)urtwn_write_1(sc, R92C_USB_HRPWM_42, 0x80);
        (void)urtwn_write_4(sc, R92C_HWSEQ_POWER, R92C_HWSEQ_POWER_VALUE);
        urtwn_pa_bias_init(sc);
    }
    (void)urtwn_write_4(sc, R92C_FPGA0_RFPARAM, urtwn_read_4(sc, R92C_FPGA0_RFPARAM) | R92C_RFPARAM_BIT13);
    (void)urtwn_write_1(sc, R92C_GPIO_MUXCFG_B,
                        urtwn_read_1(sc, R92C_GPIO_MUXCFG_B) & ~R92C_GPIO_MUXCFG_BIT5);
    if (c92c)
        (void)urtwn_write_1(sc, R92C_SPS0_CTRL, R92C_SPS0_CTRL_VALUE);
    urtwn_set_chan(sc, sc->ic.ic_curchan);
}

int urtwn_init(ifnet* ifp)
{
    urtwn_softc* sc = static_cast<urtwn_softc*>(ifp->if_softc);
    ieee80211com* ic = &sc->ic;
    urtwn_stop(ifp, 0);
    mutex_enter(&sc->write_lock);
    {
        spl_guard serial(IPL_SOFTSERIAL);
        mutex_guard held(&sc->task_lock);
        sc->cmd_cur = sc->cmd_next = sc->cmd_queued = 0;
        sc->cmd_side_pending = false;
    }
    {
        mutex_guard held(&sc->fwcmd_lock);
        sc->fw_box = 0;
    }
    // The failure exit: the lock is given up before the stop, which takes it for the power-off.
    const auto fail = [sc, ifp](int error) {
        mutex_exit(&sc->write_lock);
        urtwn_stop(ifp, 1);
        return error;
    };
    if (const int error = urtwn_alloc_rx_list(sc)) {
        aprint_error_dev(sc->dev, "could not allocate Rx buffers\n");
        return fail(error);
    }
    if (const int error = urtwn_alloc_tx_list(sc)) {
        aprint_error_dev(sc->dev, "could not allocate Tx buffers\n");
        return fail(error);
    }
    if (const int error = sc->power_on(sc))
        return fail(error);
    if (const int error = sc->dma_init(sc))
        return fail(error);
    setup_mac(sc);
    urtwn_edca_init(sc);
    if (urtwn_is_92c_gen(sc)) {
        (void)urtwn_write_4(sc, R92C_DARFRC, R92C_DARFRC_0);
        (void)urtwn_write_4(sc, R92C_DARFRC + 4, R92C_DARFRC_1);
        (void)urtwn_write_4(sc, R92C_RARFRC, R92C_RARFRC_0);
        (void)urtwn_write_4(sc, R92C_RARFRC + 4, R92C_RARFRC_1);
    }
    (void)urtwn_write_1(sc, R92C_FWHW_TXQ_CTRL,
                        urtwn_read_1(sc, R92C_FWHW_TXQ_CTRL) | R92C_FWHW_TXQ_CTRL_AMPDU_RTY_NEW);
    (void)urtwn_write_1(sc, R92C_ACKTO, R92C_ACKTO_VALUE);
    (void)urtwn_write_4(sc, R92C_TRXDMA_AGG, urtwn_read_4(sc, R92C_TRXDMA_AGG) & ~R92C_TRXDMA_AGG_CLEAR);
    (void)urtwn_write_1(sc, R92C_TRXDMA_CTRL_BYTE,
                        urtwn_read_1(sc, R92C_TRXDMA_CTRL_BYTE) | R92C_TRXDMA_CTRL_RXDMA_AGG_EN);
    (void)urtwn_write_1(sc, R92C_USB_SPECIAL_OPTION,
                        urtwn_read_1(sc, R92C_USB_SPECIAL_OPTION) & ~R92C_USB_SPECIAL_OPTION_AGG);
    (void)urtwn_write_1(sc, R92C_RXDMA_AGG_PG_TH, R92C_RXDMA_AGG_PAGES);
    (void)urtwn_write_1(sc, urtwn_is_92c_gen(sc) ? R92C_USB_DMA_AGG_TO : R88E_RXDMA_AGG_PG_TH_1,
                        R92C_RXDMA_AGG_TIMEOUT);
    (void)urtwn_write_2(sc, R92C_BCN_CTRL, R92C_BCN_CTRL_INIT);
    (void)urtwn_write_2(sc, R92C_TBTT_PROHIBIT, R92C_TBTT_PROHIBIT_VALUE);
    (void)urtwn_write_1(sc, R92C_DRVERLYINT, R92C_DRVERLYINT_VALUE);
    (void)urtwn_write_1(sc, R92C_BCNDMATIM, R92C_BCNDMATIM_VALUE);
    (void)urtwn_write_2(sc, R92C_EDCA_RANDOM_GEN, R92C_EDCA_RANDOM_GEN_VALUE);
    if (urtwn_is_92c_gen(sc)) {
        (void)urtwn_write_4(sc, R92C_AGGLEN_LMT, R92C_AGGLEN_LMT_VALUE);
        (void)urtwn_write_1(sc, R92C_BCN_MAX_ERR, R92C_BCN_MAX_ERR_VALUE);
        (void)urtwn_write_2(sc, R92C_MAX_AGGR_NUM, R92C_MAX_AGGR_NUM_VALUE);
        (void)urtwn_write_1(sc, R92C_BCN_INTR, R92C_BCN_INTR_VALUE);
        (void)urtwn_write_1(sc, R92C_BCN_CTRL, R92C_BCN_CTRL_AFTER);
    }
    if (const int error = urtwn_load_firmware(sc))
        return fail(error);
    sc->urtwn_flags |= urtwn_flag::fw_ready;
    program_chip(sc);
    for (int i = 0; i < sc->rx_npipes; i++) {
        const usbd_status status = urtwn_rx_submit(sc, &sc->rx_data[i]);
        if (status != USBD_NORMAL_COMPLETION && status != USBD_IN_PROGRESS)
            return fail(EIO);
    }
    ifp->if_flags &= uint16_t(~IFF_OACTIVE);
    ifp->if_flags |= IFF_RUNNING;
    sc->running = true;
    mutex_exit(&sc->write_lock);
    usbwifi_first_state(ic, true);
    urtwn_wait_commands(sc);
    return 0;
}

void urtwn_stop(ifnet* ifp, int disable)
{
    urtwn_softc* sc = static_cast<urtwn_softc*>(ifp->if_softc);
    {
        spl_guard serial(IPL_SOFTSERIAL);
        ieee80211_new_state(&sc->ic, IEEE80211_S_INIT, -1);
    }
    urtwn_wait_commands(sc);
    usbwifi_stopped(ifp, &sc->tx_timer);
    callout_stop(&sc->scan_timer);
    callout_stop(&sc->calib_timer);
    for (int i = 0; i < sc->tx_npipes; i++)
        if (sc->tx_pipes[i])
            usbd_abort_pipe(sc->tx_pipes[i]);
    for (int i = 0; i < sc->rx_npipes; i++)
        if (sc->rx_pipes[i])
            usbd_abort_pipe(sc->rx_pipes[i]);
    urtwn_free_tx_list(sc);
    urtwn_free_rx_list(sc);
    sc->running = false;
    if (disable && urtwn_is_92c_gen(sc)) {
        mutex_enter(&sc->write_lock);
        urtwn_chip_off(sc);
        mutex_exit(&sc->write_lock);
    }
}

int urtwn_ioctl(ifnet* ifp, ioctl_word command, void* data)
{
    urtwn_softc* sc = static_cast<urtwn_softc*>(ifp->if_softc);
    if (sc->dying)
        return ENXIO;
    spl_guard net(IPL_NET);
    if (command == SIOCSIFFLAGS) {
        const int error = ifioctl_common(ifp, command, data);
        if (error != 0 && error != ENETRESET)
            return error;
        const bool up = ifp->if_flags & IFF_UP, running = ifp->if_flags & IFF_RUNNING;
        int result = 0;
        if (up && !running)
            result = urtwn_init(ifp);
        else if (!up && running)
            urtwn_stop(ifp, 1);
        else if (error == ENETRESET && ral_up_and_running(ifp) &&
                 sc->ic.ic_roaming != IEEE80211_ROAMING_MANUAL)
            result = urtwn_init(ifp);
        // A failed init leaves the interface down, and the error goes back to the caller.
        if (result != 0)
            ifp->if_flags &= uint16_t(~IFF_UP);
        return result;
    }
    if (command == WLANIOC_SET_CHANNEL) {
        const int error = ieee80211_ioctl(&sc->ic, command, data);
        if (error == ENETRESET && sc->ic.ic_opmode == IEEE80211_M_MONITOR) {
            mutex_guard held(&sc->write_lock);
            urtwn_set_chan(sc, sc->ic.ic_curchan);
            return 0;
        }
        if (error == ENETRESET && ral_up_and_running(ifp) && sc->ic.ic_roaming != IEEE80211_ROAMING_MANUAL)
            return urtwn_init(ifp);
        return error == ENETRESET ? 0 : error;
    }
    return ral_ioctl_rest(&sc->ic, command, data, urtwn_init);
}

int urtwn_media_change(ifnet* ifp)
{
    const int error = ieee80211_media_change(ifp);
    if (error != ENETRESET)
        return error;
    if (ral_up_and_running(ifp))
        return urtwn_init(ifp);
    return 0;
}

void urtwn_watchdog(ifnet* ifp)
{
    urtwn_softc* sc = static_cast<urtwn_softc*>(ifp->if_softc);
    ral_watchdog(ifp, &sc->ic, sc->dev, &sc->tx_timer);
}

void urtwn_newassoc(ieee80211_node* ni, int) { ni->ni_txrate = 0; }

int urtwn_reset(ifnet* ifp)
{
    urtwn_softc* sc = static_cast<urtwn_softc*>(ifp->if_softc);
    if (sc->ic.ic_opmode != IEEE80211_M_MONITOR)
        return ENETRESET;
    mutex_guard held(&sc->write_lock);
    urtwn_set_chan(sc, sc->ic.ic_curchan);
    return 0;
}

// Attach and detach

const char* chip_name(const urtwn_softc* sc)
{
    if (sc->chip & urtwn_chip::chip_92e)
        return "8192EU";
    if (sc->chip & urtwn_chip::chip_92c)
        return "8192CU";
    if (sc->chip & urtwn_chip::chip_88e)
        return "8188EU";
    return sc->board_type == 1 ? "8188RU" : sc->board_type == 2 ? "8188CE-VAU" : "8188CUS";
}

void set_chains(urtwn_softc* sc)
{
    if (sc->chip & urtwn_chip::chip_92c) {
        sc->tx_chains = (sc->chip & urtwn_chip::chip_92c_1t2r) ? 1 : 2;
        sc->rx_chains = 2;
    } else if (sc->chip & urtwn_chip::chip_92e) {
        sc->tx_chains = sc->rx_chains = 2;
    } else {
        sc->tx_chains = sc->rx_chains = 1;
    }
}

void destroy_locks(urtwn_softc* sc)
{
    callout_destroy(&sc->scan_timer);
    callout_destroy(&sc->calib_timer);
    cv_destroy(&sc->task_cv);
    mutex_destroy(&sc->write_lock);
    mutex_destroy(&sc->fwcmd_lock);
    mutex_destroy(&sc->tx_lock);
    mutex_destroy(&sc->rx_lock);
    mutex_destroy(&sc->task_lock);
}

// Every attach failure comes here: the device stays without an interface.
void attach_failed(urtwn_softc* sc)
{
    sc->dying = 1;
    aprint_error_dev(sc->dev, "attach failed\n");
}

void urtwn_attach_hook(device_t self) { urtwn_load_tables(device_xname(self)); }

void urtwn_attach(device_t, device_t self, void* aux)
{
    urtwn_softc* sc = device_private<urtwn_softc>(self);
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    ieee80211com* ic = &sc->ic;
    ifnet* ifp = ifp_of(sc);
    sc->dev = self;
    sc->udev = uaa->uaa_device;
    sc->chip = 0;
    const uint32_t flags = usb_lookup(urtwn_devs, uaa->uaa_vendor, uaa->uaa_product)->flags;
    if (flags == URTWN_DEV_88E)
        sc->chip |= urtwn_chip::chip_88e;
    else if (flags == URTWN_DEV_92E)
        sc->chip |= urtwn_chip::chip_92e;

    aprint_naive("\n");
    aprint_normal("\n");
    char* info = usbd_devinfo_alloc(sc->udev, false);
    aprint_normal_dev(self, "%s\n", info);
    usbd_devinfo_free(info);

    const usb_device_request wake = {.bmRequestType = UT_WRITE_DEVICE,
                                     .bRequest = UR_SET_FEATURE,
                                     .wValue = UF_DEVICE_REMOTE_WAKEUP,
                                     .wIndex = UF_DEVICE_REMOTE_WAKEUP_INDEX,
                                     .wLength = 0};
    (void)usbd_do_request(sc->udev, &wake, nullptr);

    cv_init(&sc->task_cv, "urtwntsk");
    mutex_init(&sc->task_lock, MUTEX_DEFAULT, IPL_VM);
    mutex_init(&sc->fwcmd_lock, MUTEX_DEFAULT, IPL_NONE);
    mutex_init(&sc->tx_lock, MUTEX_DEFAULT, IPL_NONE);
    mutex_init(&sc->rx_lock, MUTEX_DEFAULT, IPL_NONE);
    mutex_init(&sc->write_lock, MUTEX_DEFAULT, IPL_NONE);
    usb_init_task(&sc->task, urtwn_task, sc, 0);
    callout_init(&sc->scan_timer, 0);
    callout_setfunc(&sc->scan_timer, urtwn_next_scan, sc);
    callout_init(&sc->calib_timer, 0);
    callout_setfunc(&sc->calib_timer, urtwn_calib_to, sc);
    rnd_attach_source(&sc->rnd_source, device_xname(self), RND_TYPE_NET, URTWN_RND_FLAGS);

    const usbd_status error = usbd_set_config_no(sc->udev, URTWN_CONFIG_NO, false);
    if (error != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "failed to set configuration, err=%s\n", usbd_errstr(error));
        return attach_failed(sc);
    }
    if (usbd_device2interface_handle(sc->udev, URTWN_IFACE_INDEX, &sc->iface) != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "could not get interface handle\n");
        return attach_failed(sc);
    }

    mutex_enter(&sc->write_lock);
    int rom_error = 0;
    if (urtwn_is_92c_gen(sc))
        rom_error = urtwn_read_chip_id(sc);
    set_chains(sc);
    if (rom_error == 0) {
        if (urtwn_is_92c_gen(sc))
            urtwn_read_rom_92c(sc);
        else
            rom_error = urtwn_read_rom_88e(sc);
    }
    mutex_exit(&sc->write_lock);
    if (rom_error)
        return attach_failed(sc);
    aprint_normal_dev(self, "MAC/BB RTL%s, RF 6052 %dT%dR, address %s\n", chip_name(sc), sc->tx_chains,
                      sc->rx_chains, ether_sprintf(ic->ic_myaddr));

    if (urtwn_find_pipes(sc) != 0) {
        aprint_error_dev(self, "could not open pipes\n");
        return attach_failed(sc);
    }

    usbwifi_ic_init(ic, ifp, URTWN_PHY_OFDM, URTWN_CAPS);
    ral_setup_2ghz(ic, USBWIFI_CHAN_2GHZ);

    usbwifi_ifnet_init(ifp, self, sc,
                       {.init = urtwn_init,
                        .ioctl = urtwn_ioctl,
                        .start = urtwn_start,
                        .watchdog = urtwn_watchdog,
                        .send_queue = URTWN_SEND_QUEUE});
    if_attach(ifp);

    ieee80211_ifattach(ic);
    ic->ic_newassoc = urtwn_newassoc;
    ic->ic_reset = urtwn_reset;
    ic->ic_wme.wme_update = urtwn_wme_update;
    sc->saved_newstate = ic->ic_newstate;
    ic->ic_newstate = urtwn_newstate;
    mutex_init(&sc->media_lock, MUTEX_DEFAULT, IPL_SOFTNET);
    ieee80211_media_init_with_lock(ic, urtwn_media_change, ieee80211_media_status, &sc->media_lock);

    bpf_ops->bpf_attach(ifp, DLT_IEEE802_11_RADIO, URTWN_RADIOTAP_ATTACH, &sc->drvbpf);
    ieee80211_radiotap_init(&sc->rxtap.head.hdr, URTWN_RADIOTAP_LEN, URTWN_RX_PRESENT);
    ieee80211_radiotap_init(&sc->txtap.head.hdr, URTWN_RADIOTAP_LEN, URTWN_TX_PRESENT);
    ieee80211_announce(ic);
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->udev, self);
    if (!pmf_device_register(self, nullptr, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
    sc->urtwn_flags |= urtwn_flag::attached;
    config_mountroot(self, urtwn_attach_hook);
}

int urtwn_detach(device_t self, int)
{
    urtwn_softc* sc = device_private<urtwn_softc>(self);
    ifnet* ifp = ifp_of(sc);
    pmf_device_deregister(self);
    {
        spl_guard serial(IPL_SOFTSERIAL);
        sc->dying = 1;
        callout_halt(&sc->scan_timer, nullptr);
        callout_halt(&sc->calib_timer, nullptr);
    }
    if (sc->urtwn_flags & urtwn_flag::attached) {
        {
            usbwifi_detaching held(ifp);
            spl_guard serial(IPL_SOFTSERIAL);
            urtwn_stop(ifp, 0);
            usbwifi_task_halt(sc->udev, &sc->task);
            ifp->if_flags &= uint16_t(~(IFF_RUNNING | IFF_OACTIVE));
        }
        spl_guard serial(IPL_SOFTSERIAL);
        bpf_ops->bpf_detach(ifp);
        ieee80211_ifdetach(&sc->ic);
        if_detach(ifp);
        mutex_destroy(&sc->media_lock);
        urtwn_close_pipes(sc);
    }
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->udev, self);
    rnd_detach_source(&sc->rnd_source);
    if (sc->rom_88e)
        kmem_free(std::exchange(sc->rom_88e, nullptr), URTWN_ROM_88E_SIZE);
    destroy_locks(sc);
    return 0;
}

int urtwn_activate(device_t self, int action)
{
    urtwn_softc* sc = device_private<urtwn_softc>(self);
    return usbwifi_activate(action, ifp_of(sc), sc->urtwn_flags & urtwn_flag::attached);
}

} // namespace

constexpr auto urtwn_match = usbwifi_match<urtwn_devs, URTWN_MATCH>;

constinit cfattach urtwn_ca =
    usbwifi_cfattach<urtwn_softc>("urtwn", urtwn_match, urtwn_attach, urtwn_detach, urtwn_activate);

// The driver has nothing to do when its module starts or stops.
constexpr auto if_urtwn_modcmd = module_library_command;
MODULE_WITH_COMMAND(MODULE_CLASS_DRIVER, if_urtwn, nullptr, if_urtwn_modcmd);
