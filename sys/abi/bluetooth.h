// The Bluetooth family as programs see it: device addresses, socket addresses, the raw HCI socket's
// options and filters, and the unit and hub requests.
#pragma once

#include "abi/ioctl.h"
#include "abi/proplib.h"
#include "abi/types.h"

// A device address, least significant byte first as HCI sends it. All zero means any device.
struct bdaddr {
    uint8_t b[6];

    constexpr bool operator==(const bdaddr&) const = default;
    constexpr bool is_any() const { return *this == bdaddr{}; }
};
static_assert(sizeof(bdaddr) == 6);

inline constexpr uint8_t BTPROTO_HCI = 1, BTPROTO_L2CAP = 2, BTPROTO_RFCOMM = 3, BTPROTO_SCO = 4;

struct bt_sockaddr {
    uint8_t sbt_len;
    uint8_t sbt_family;
    bdaddr sbt_bdaddr;
    uint16_t sbt_psm;
    uint8_t sbt_channel;
    uint8_t sbt_zero[5];
};
static_assert(sizeof(bt_sockaddr) == 16);

// HCI packet types, the first byte of every packet a unit passes.
inline constexpr uint8_t HCI_CMD_PKT = 0x01, HCI_ACL_DATA_PKT = 0x02, HCI_SCO_DATA_PKT = 0x03,
                         HCI_EVENT_PKT = 0x04;

// Raw socket options, at level BTPROTO_HCI.
inline constexpr int SO_HCI_EVT_FILTER = 1, SO_HCI_PKT_FILTER = 2, SO_HCI_DIRECTION = 3;
// The control message that SO_HCI_DIRECTION adds: an int, 1 for a received packet.
inline constexpr int SCM_HCI_DIRECTION = SO_HCI_DIRECTION;

// 256 bits: bit (n - 1) passes event code, or packet type, n.
struct hci_filter {
    uint32_t mask[8];
};
static_assert(sizeof(hci_filter) == 32);

inline void hci_filter_set(unsigned bit, hci_filter* f)
{
    if (bit >= 1 && bit <= 256)
        f->mask[(bit - 1) >> 5] |= 1u << ((bit - 1) & 31);
}
inline void hci_filter_clr(unsigned bit, hci_filter* f)
{
    if (bit >= 1 && bit <= 256)
        f->mask[(bit - 1) >> 5] &= ~(1u << ((bit - 1) & 31));
}
inline bool hci_filter_test(unsigned bit, const hci_filter* f)
{
    return bit >= 1 && bit <= 256 && (f->mask[(bit - 1) >> 5] >> ((bit - 1) & 31) & 1);
}

// L2CAP socket options, at level BTPROTO_L2CAP.
inline constexpr int L2CAP_OPT_IN_MTU = 1, L2CAP_OPT_OUT_MTU = 2, L2CAP_OPT_IN_QOS = 3, L2CAP_OPT_OUT_QOS = 4,
                     L2CAP_OPT_FLUSH = 5, L2CAP_OPT_LINKMODE = 6;
// Link modes a socket may want; each implies the ones before it.
inline constexpr int L2CAP_LM_AUTH = 0x1, L2CAP_LM_ENCRYPT = 0x2, L2CAP_LM_SECURE = 0x4;

// RFCOMM socket options, at level BTPROTO_RFCOMM.
inline constexpr int RFCOMM_OPT_MTU = 1, RFCOMM_OPT_FC_INFO = 2, RFCOMM_OPT_LINKMODE = 3;
inline constexpr uint16_t RFCOMM_MTU_MIN = 23, RFCOMM_MTU_MAX = 32767;
inline constexpr uint8_t RFCOMM_CHANNEL_MIN = 1, RFCOMM_CHANNEL_MAX = 30;
inline constexpr uint16_t RFCOMM_PSM = 0x0003;

// The flow-control state of a connection: modem signals both ways, credits both ways (at most 255 each).
struct rfcomm_fc_info {
    uint8_t lmodem, rmodem;
    uint8_t tx_cred, rx_cred;
    uint8_t cfc; // 1 when credit-based flow control is in use
    uint8_t reserved;
};
static_assert(sizeof(rfcomm_fc_info) == 6);

// SCO socket options, at level BTPROTO_SCO; both only read.
inline constexpr int SCO_OPT_MTU = 1, SCO_OPT_HANDLE = 2;

// Unit flags.
inline constexpr uint16_t BTF_UP = 0x0001, BTF_RUNNING = 0x0002, BTF_INIT_BDADDR = 0x0020,
                          BTF_INIT_BUFFER_SIZE = 0x0040, BTF_INIT_FEATURES = 0x0080,
                          BTF_NOFIRSTCREDIT = 0x0100, BTF_INIT_COMMANDS = 0x0200, BTF_MASTER = 0x0400;
inline constexpr uint16_t BTF_INIT =
    BTF_INIT_BDADDR | BTF_INIT_BUFFER_SIZE | BTF_INIT_FEATURES | BTF_INIT_COMMANDS;

inline constexpr size_t HCI_DEVNAME_SIZE = 16, HCI_FEATURES_SIZE = 8, HCI_FEATURE_PAGES = 3;

// The driver's traffic counters, as the statistics requests return them.
struct bt_stats {
    uint32_t err_tx, err_rx, cmd_tx, evt_rx, acl_tx, acl_rx, sco_tx, sco_rx, byte_tx, byte_rx;
};
static_assert(sizeof(bt_stats) == 40);

// The record of every unit request.
struct hci_unit_req {
    char btr_name[HCI_DEVNAME_SIZE];
    union {
        struct {
            bdaddr btr_bdaddr;
            uint16_t btr_flags;
            uint16_t btr_num_cmd;
            uint16_t btr_num_acl;
            uint16_t btr_num_sco;
            uint16_t btr_acl_mtu;
            uint16_t btr_sco_mtu;
            uint16_t btr_link_policy;
            uint16_t btr_packet_type;
            uint16_t btr_max_acl;
            uint16_t btr_max_sco;
            uint8_t btr_zero[14];
        };
        bt_stats btr_stats;
        uint8_t btr_features[HCI_FEATURE_PAGES][HCI_FEATURES_SIZE];
        uint8_t btr_bytes[40];
    };
};
static_assert(sizeof(hci_unit_req) == 56);
static_assert(offsetof(hci_unit_req, btr_flags) == 22 && offsetof(hci_unit_req, btr_sco_mtu) == 32 &&
              offsetof(hci_unit_req, btr_max_sco) == 40);

inline constexpr auto HCIIOC_GETINFO = ioctl_inout<hci_unit_req>('b', 5);
inline constexpr auto HCIIOC_GETINFO_ADDR = ioctl_inout<hci_unit_req>('b', 6);
inline constexpr auto HCIIOC_NEXTUNIT = ioctl_inout<hci_unit_req>('b', 7);
inline constexpr auto HCIIOC_SETFLAGS = ioctl_inout<hci_unit_req>('b', 8);
inline constexpr auto HCIIOC_SETPOLICY = ioctl_inout<hci_unit_req>('b', 9);
inline constexpr auto HCIIOC_SETPTYPE = ioctl_inout<hci_unit_req>('b', 10);
inline constexpr auto HCIIOC_GETSTATS = ioctl_inout<hci_unit_req>('b', 11);
inline constexpr auto HCIIOC_ZEROSTATS = ioctl_inout<hci_unit_req>('b', 12);
inline constexpr auto HCIIOC_SETSCOMTU = ioctl_inout<hci_unit_req>('b', 17);
inline constexpr auto HCIIOC_GETFEATURES = ioctl_inout<hci_unit_req>('b', 18);
static_assert(HCIIOC_GETINFO == 0xc0386205 && HCIIOC_GETFEATURES == 0xc0386212);

// The hub's requests carry a dictionary as an XML property list.
static_assert(sizeof(prop_ioctl_ref) == 8);
inline constexpr auto BTHUB_ATTACH_DEVICE = ioctl_in<prop_ioctl_ref>('b', 14);
inline constexpr auto BTHUB_DETACH_DEVICE = ioctl_in<prop_ioctl_ref>('b', 15);
static_assert(BTHUB_ATTACH_DEVICE == 0x8008620e && BTHUB_DETACH_DEVICE == 0x8008620f);

// The net.bluetooth tree: protocol nodes by protocol number.
inline constexpr int BLUETOOTHCTL_HCI = BTPROTO_HCI, BLUETOOTHCTL_L2CAP = BTPROTO_L2CAP,
                     BLUETOOTHCTL_RFCOMM = BTPROTO_RFCOMM, BLUETOOTHCTL_SCO = BTPROTO_SCO;
