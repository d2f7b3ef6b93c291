// bwfm: the bus-independent core of the FullMAC adapters whose firmware runs the whole 802.11 station.
// The core presents the adapter as a station interface of the 802.11 layer and turns that layer's requests
// into firmware commands and variables, sent over the bus's control channel; events come back in-band
// with the data frames.
//
// A bus embeds bwfm_softc first in its own record, fills in sc_dev, sc_bus_ops and sc_proto_ops (and any
// blobs it wants sent) and calls bwfm_attach() once the firmware runs, bwfm_rx() for each received frame
// and bwfm_detach() before it frees its record.
//
// State changes, key changes and events run in order in one task thread; init, stop and the ioctl paths
// talk to the firmware directly in the caller's thread, at splvm for the ioctl paths. Control requests
// sleep: never from a completion or a callout. They take sc_ctl_lock, so that the task thread and an
// ioctl or output thread never interleave their messages.
#pragma once

#include "dev/ic/bwfm_chip.h"
#include "kern/sched/workqueue.h"
#include "kern/sync/mutex.h"
#include "net/if_ether.h"
#include "net80211/wlan.h"

struct bwfm_softc;
struct device;
struct firmware_handle;
struct mbuf;
struct pool_cache;

// The bus's operations. bs_init is never called by the core and bs_stop may be null. The transmit data
// operation owns the frame when it answers 0 and leaves it to the caller when it answers ENOBUFS.
struct bwfm_bus_ops {
    int (*bs_init)(bwfm_softc* sc);
    void (*bs_stop)(bwfm_softc* sc);
    int (*bs_txcheck)(bwfm_softc* sc);
    int (*bs_txdata)(bwfm_softc* sc, mbuf** m);
    int (*bs_txctl)(bwfm_softc* sc, char* buf, size_t len);
    int (*bs_rxctl)(bwfm_softc* sc, char* buf, size_t* len);
};

// The control protocol: 0, the firmware's error status, or 1 when the bus failed or the payload is over
// 8192 bytes. For a query, *len is the buffer's size in and the answer's out.
struct bwfm_proto_ops {
    int (*proto_query_dcmd)(bwfm_softc* sc, int ifidx, int cmd, char* buf, size_t* len);
    int (*proto_set_dcmd)(bwfm_softc* sc, int ifidx, int cmd, const char* buf, size_t len);
};
extern const bwfm_proto_ops bwfm_proto_bcdc_ops;

// A key as the 802.11 layer gave it, copied when the change is queued: the layer may clear the key or
// free its node before the task runs.
struct bwfm_task_key {
    uint16_t keyix;
    uint16_t flags;
    uint8_t keylen;
    uint8_t cipher;
    uint8_t key[32];
    uint8_t mac[WLAN_ADDR_LEN];
};

enum bwfm_task_cmd : int {
    BWFM_TASK_NEWSTATE = 0,
    BWFM_TASK_KEY_SET = 1,
    BWFM_TASK_KEY_DELETE = 2,
    BWFM_TASK_RX_EVENT = 3,
};

struct bwfm_task_entry {
    work t_work; // first: the work queue hands back this address
    bwfm_softc* t_sc;
    int t_cmd;
    union {
        struct {
            ieee80211_state state;
            int arg;
        } newstate;
        bwfm_task_key key;
        mbuf* event;
    } t_u;
};

// The blobs a bus may hand over before attach: sent to the firmware, then forgotten (the bus frees them).
struct bwfm_blob {
    uint8_t* data;
    size_t size;
};

struct bwfm_softc {
    device* sc_dev;
    ieee80211com sc_ic;
    ether_common sc_ec;
    const bwfm_bus_ops* sc_bus_ops;
    const bwfm_proto_ops* sc_proto_ops;
    bwfm_chip sc_chip; // for buses with register access

    uint8_t sc_io_type;
    uint8_t sc_attached;
    pool_cache* sc_freetask;
    workqueue* sc_taskq;
    int (*sc_newstate)(ieee80211com* ic, ieee80211_state state, int arg);
    mutex sc_ctl_lock; // one control exchange at a time: the firmware answers only the last request
    uint16_t sc_bcdc_reqid;
    alignas(4) uint8_t sc_bss_buf[2048]; // one BSS description of a scan result

    bwfm_blob sc_clm, sc_txcap, sc_cal;
    uint32_t sc_pm;
    uint8_t sc_pm_pending;
};

// Called by the bus.
void bwfm_attach(bwfm_softc* sc);
int bwfm_detach(bwfm_softc* sc, int flags);
void bwfm_rx(bwfm_softc* sc, mbuf* m);

// Firmware commands and variables (interface 0).
int bwfm_fwvar_cmd_get_data(bwfm_softc* sc, int cmd, void* data, size_t len);
int bwfm_fwvar_cmd_set_data(bwfm_softc* sc, int cmd, const void* data, size_t len);
int bwfm_fwvar_cmd_get_int(bwfm_softc* sc, int cmd, uint32_t* value);
int bwfm_fwvar_cmd_set_int(bwfm_softc* sc, int cmd, uint32_t value);
int bwfm_fwvar_var_get_data(bwfm_softc* sc, const char* name, void* data, size_t len);
int bwfm_fwvar_var_set_data(bwfm_softc* sc, const char* name, const void* data, size_t len);
int bwfm_fwvar_var_get_int(bwfm_softc* sc, const char* name, uint32_t* value);
int bwfm_fwvar_var_set_int(bwfm_softc* sc, const char* name, uint32_t value);
void bwfm_process_blob(bwfm_softc* sc, const char* var, bwfm_blob* blob);

// Events, from the receive path to the task thread.
void bwfm_rx_event(bwfm_softc* sc, mbuf* m);
void bwfm_rx_event_cb(bwfm_softc* sc, mbuf* m);
void bwfm_scan_node(bwfm_softc* sc, const uint8_t* bss, size_t len);
// A task record taken without sleeping and queued; false (after saying so) when none is free.
bwfm_task_entry* bwfm_task_get(bwfm_softc* sc);
void bwfm_task_queue(bwfm_softc* sc, bwfm_task_entry* t);

// Firmware files: selection by chip id, revision and board model, from the directory "if_bwfm".
enum bwfm_filetype : unsigned {
    BWFM_FILETYPE_UCODE = 0,
    BWFM_FILETYPE_NVRAM = 1,
    BWFM_FILETYPE_CLM = 2,
    BWFM_FILETYPE_TXCAP = 3,
    BWFM_FILETYPE_CAL = 4,
    BWFM_NFILETYPES = 5,
};
inline constexpr uint32_t BWFM_FWREQ(unsigned type) { return 1u << type; }        // required
inline constexpr uint32_t BWFM_FWOPT(unsigned type) { return 1u << (16 + type); } // wanted if present

struct bwfm_firmware_selector {
    uint32_t fwsel_chip;
    uint32_t fwsel_revmask;
    const char* fwsel_basename; // null ends the table
};
inline constexpr uint32_t BWFM_FWSEL_ALLREVS = 0xffffffff;

struct bwfm_firmware_context {
    uint32_t ctx_chip, ctx_chiprev;
    const char* ctx_model;
    uint32_t ctx_req;
    struct {
        uint8_t* data;
        size_t size;
    } ctx_file[BWFM_NFILETYPES];
};

void bwfm_firmware_context_init(bwfm_firmware_context* ctx, uint32_t chip, uint32_t chiprev,
                                const char* model, uint32_t req);
// True when every required file is loaded; else nothing stays loaded.
bool bwfm_firmware_open(bwfm_softc* sc, const bwfm_firmware_selector* table, bwfm_firmware_context* ctx);
void bwfm_firmware_close(bwfm_firmware_context* ctx);
uint8_t* bwfm_firmware_data(bwfm_firmware_context* ctx, unsigned type, size_t* size);
const char* bwfm_firmware_description(unsigned type);
