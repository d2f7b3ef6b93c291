// USB mass storage: the wire protocols (Bulk-Only and CBI) that carry a command block, its data and its
// status, the quirk table, and the SCSI or ATAPI bus put on top.
//
// One command is in flight per device: the bus above has one opening. The transfer entry runs in the SCSI
// layer's thread, the state machines in the USB completion context. The running-command fields are not
// locked; the lock guards only the dying flag's writes, which completions read without it.
#pragma once

#include "dev/usb/usbdi.h"
#include "kern/sync/mutex.h"
#include "lib/endian.h"

struct umassbus_softc;

enum umass_wire_proto : uint8_t {
    UMASS_WPROTO_UNSPEC,
    UMASS_WPROTO_BBB,   // Bulk-Only
    UMASS_WPROTO_CBI,   // Control/Bulk/Interrupt, without the completion interrupt
    UMASS_WPROTO_CBI_I, // with it
};

enum umass_cmd_proto : uint8_t {
    UMASS_CPROTO_UNSPEC,
    UMASS_CPROTO_SCSI,
    UMASS_CPROTO_ATAPI,
    UMASS_CPROTO_UFI,
    UMASS_CPROTO_RBC,
    UMASS_CPROTO_ISD_ATA,
};

// How a command ended on the wire.
enum umass_outcome : int {
    STATUS_CMD_OK,
    STATUS_CMD_UNKNOWN, // no status phase: the caller fetches sense
    STATUS_CMD_FAILED,  // the caller fetches sense
    STATUS_WIRE_FAILED, // the transport cannot carry the command
    STATUS_TIMEOUT,     // timed out or cancelled
};

// Quirks of the wire, from the quirk table.
inline constexpr uint32_t UMASS_QUIRK_WRONG_CSWSIG = 0x1; // a status wrapper signed USBU passes
inline constexpr uint32_t UMASS_QUIRK_WRONG_CSWTAG = 0x2; // the status wrapper's tag is not checked
inline constexpr uint32_t UMASS_QUIRK_RBC_PAD_TO_12 = 0x4;
inline constexpr uint32_t UMASS_QUIRK_NOGETMAXLUN = 0x8;

enum umass_direction : uint8_t { DIR_NONE, DIR_IN, DIR_OUT };

// Endpoint slots.
enum : int { UMASS_BULKIN, UMASS_BULKOUT, UMASS_INTRIN, UMASS_NEP };

// The transfers made at attach.
enum umass_xfer_slot : int {
    XFER_CMD,
    XFER_DATA_IN,
    XFER_DATA_OUT,
    XFER_DCLEAR, // the data endpoint's stall
    XFER_STATUS,
    XFER_STATUS2, // Bulk-Only's second status read
    XFER_SCLEAR,  // the status endpoint's stall
    XFER_RESET1,
    XFER_RESET2,
    XFER_RESET3,
    XFER_NR,
};

inline constexpr uint32_t UMASS_MAX_TRANSFER_SIZE = 65536;
inline constexpr int UMASS_MAX_CMDLEN = 16;

inline constexpr uint32_t CBWSIGNATURE = 0x43425355;            // "USBC"
inline constexpr uint32_t CSWSIGNATURE = 0x53425355;            // "USBS"
inline constexpr uint32_t CSWSIGNATURE_OLYMPUS_C1 = 0x55425355; // "USBU"
inline constexpr uint8_t CBWFLAGS_IN = 0x80;
inline constexpr uint8_t CSWSTATUS_GOOD = 0, CSWSTATUS_FAILED = 1, CSWSTATUS_PHASE = 2;

struct umass_bbb_cbw {
    le32 dCBWSignature;
    le32 dCBWTag;
    le32 dCBWDataTransferLength;
    uint8_t bCBWFlags;
    uint8_t bCBWLUN;
    uint8_t bCDBLength;
    uint8_t CBWCDB[UMASS_MAX_CMDLEN];
};
static_assert(sizeof(umass_bbb_cbw) == 31);

struct umass_bbb_csw {
    le32 dCSWSignature;
    le32 dCSWTag;
    le32 dCSWDataResidue;
    uint8_t bCSWStatus;
};
static_assert(sizeof(umass_bbb_csw) == 13);

// The CBI completion interrupt's block; for UFI the two bytes are the ASC and ASCQ.
struct umass_cbi_sbl {
    uint8_t type;
    uint8_t value;
};
static_assert(sizeof(umass_cbi_sbl) == 2);

inline constexpr uint8_t IDB_TYPE_CCI = 0x00;
inline constexpr uint8_t IDB_VALUE_STATUS_MASK = 0x03;
inline constexpr uint8_t IDB_VALUE_PASS = 0, IDB_VALUE_FAIL = 1, IDB_VALUE_PHASE = 2,
                         IDB_VALUE_PERSISTENT = 3;

struct umass_softc;

using umass_callback = void (*)(umass_softc* sc, void* priv, int residue, int status);

struct umass_wire_methods {
    void (*transfer)(umass_softc* sc, int lun, void* cmd, int cmdlen, void* data, int datalen, int dir,
                     unsigned timeout, int flags, umass_callback cb, void* priv);
    void (*reset)(umass_softc* sc, int status);
    void (*state)(usbd_xfer* xfer, void* priv, usbd_status err);
};

struct umass_softc {
    device* sc_dev;
    usbd_device* sc_udev;
    usbd_interface* sc_iface;
    uint16_t sc_ifaceno;

    uint8_t sc_epaddr[UMASS_NEP];
    usbd_pipe* sc_pipe[UMASS_NEP];
    usb_device_request sc_req;

    const umass_wire_methods* sc_methods;
    mutex sc_lock; // guards the writes of sc_dying

    uint8_t sc_wire;
    uint8_t sc_cmd;
    uint32_t sc_quirks;
    int sc_busquirks;

    umass_bbb_cbw cbw;
    umass_bbb_csw csw;
    uint8_t cbl[UMASS_MAX_CMDLEN];
    umass_cbi_sbl sbl;

    usbd_xfer* transfer_xfer[XFER_NR];
    void* datain_buffer;
    void* dataout_buffer;
    void* cmd_buffer;
    void* s1_buffer;
    void* s2_buffer;

    // The running command.
    uint8_t transfer_dir;
    void* transfer_data;
    int transfer_datalen;
    int transfer_actlen;
    umass_callback transfer_cb;
    void* transfer_priv;
    int transfer_status; // reported when a reset ends
    int transfer_state;
    unsigned timeout; // ms, for the data and status phases

    uint8_t maxlun;
    volatile uint8_t sc_dying;
    bool sc_sense; // a sense fetch is running
    umassbus_softc* bus;
};

// Quirks of particular devices.

struct umass_quirk {
    usb_devno uq_dev;
    uint8_t uq_wire;
    uint8_t uq_cmd;
    uint32_t uq_flags;
    int uq_busquirks;
    int uq_match;
    usbd_status (*uq_init)(umass_softc* sc);
    void (*uq_fixup)(umass_softc* sc);
};
inline constexpr int UMASS_QUIRK_USE_DEFAULTMATCH = -1;

const umass_quirk* umass_lookup(uint16_t vendor, uint16_t product);

// The bus above, one of two kinds; they return 0 or an error number.
[[nodiscard]] int umass_scsi_attach(umass_softc* sc);
[[nodiscard]] int umass_atapi_attach(umass_softc* sc);
void umass_scsi_detach(umass_softc* sc);
void umass_atapi_detach(umass_softc* sc);
// The bus's child, and its hook when that child goes.
device* umass_bus_child(const umass_softc* sc);
void umass_bus_child_detached(umass_softc* sc);

const char* umass_wire_name(int wire);
const char* umass_cmd_name(int cmd);
