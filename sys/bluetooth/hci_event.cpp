// HCI events: the unit's initialisation, its command and buffer credits, the state of its links, incoming
// connections and what inquiries find. Every parameter block is copied out of the packet after checking
// that the event holds it; what is short or malformed is dropped.
#include "abi/errno.h"
#include "bluetooth/hci.h"
#include "bluetooth/hci_codes.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "lib/string.h"

namespace {

// An event's parameters, copied out as the handlers need them.
struct event_params {
    const mbuf* m;
    int length; // after the 3-byte header

    template <typename T>
    bool read(T* block, int offset = 0) const
    {
        if (offset + int(sizeof(T)) > length)
            return false;
        m_copydata(m, HCI_EVENT_HEADER_SIZE + offset, sizeof(T), block);
        return true;
    }
};

struct le16_bytes {
    uint8_t b[2];
    uint16_t get() const { return hci_get16(b); }
};

struct status_handle {
    uint8_t status;
    le16_bytes handle;
};
static_assert(sizeof(status_handle) == 3);

void wake_init(hci_unit* unit, uint16_t done)
{
    unit->hu_flags &= uint16_t(~done);
    cv_broadcast(&unit->hu_init_cv);
}

hci_link* acl_by_handle(hci_unit* unit, uint16_t handle)
{
    hci_link* link = hci_link_lookup_handle(unit, handle & HCI_HANDLE_MASK);
    return link && link->hl_type == HCI_LINK_ACL ? link : nullptr;
}

// After a security event: ask for the next mode, or tell the channels what the link has.
void mode_step(hci_link* link, bool ok)
{
    if (ok && hci_acl_setmode(link) == EINPROGRESS)
        return;
    hci_acl_linkmode(link);
}

void send_disconnect(hci_unit* unit, uint16_t handle)
{
    uint8_t params[3];
    hci_put16(params, handle);
    params[2] = HCI_ERR_REMOTE_USER_TERMINATED;
    (void)hci_send_cmd(unit, HCI_CMD_DISCONNECT, params, sizeof params);
}

// A record of an inquiry result, of whichever kind, once its fields are found.
void remember(hci_unit* unit, const bdaddr& addr, uint8_t rep_mode, uint8_t pscan_mode, uint16_t clock)
{
    if (hci_memo* memo = hci_memo_new(unit, &addr)) {
        memo->hm_pscan_rep_mode = rep_mode;
        memo->hm_pscan_mode = pscan_mode;
        memo->hm_clock_offset = clock;
    }
}

// The records of an inquiry result event: a count, then as many records as the event holds. Records with
// RSSI carry no page scan mode.
template <typename Record>
void remember_records(hci_unit* unit, const event_params& ep)
{
    uint8_t count;
    if (!ep.read(&count))
        return;
    Record r;
    for (int i = 0, offset = 1; i < count && ep.read(&r, offset); i++, offset += sizeof r) {
        uint8_t pscan_mode = 0;
        if constexpr (requires { r.pscan_mode; })
            pscan_mode = r.pscan_mode;
        remember(unit, r.addr, r.rep_mode, pscan_mode, r.clock.get());
    }
}

struct inquiry_record {
    bdaddr addr;
    uint8_t rep_mode, period_mode, pscan_mode, uclass[3];
    le16_bytes clock;
};
static_assert(sizeof(inquiry_record) == 14);

struct rssi_record {
    bdaddr addr;
    uint8_t rep_mode, period_mode, uclass[3];
    le16_bytes clock;
    int8_t rssi;
};
static_assert(sizeof(rssi_record) == 14);

void inquiry_result(hci_unit* unit, const event_params& ep) { remember_records<inquiry_record>(unit, ep); }

void rssi_result(hci_unit* unit, const event_params& ep) { remember_records<rssi_record>(unit, ep); }

void extended_result(hci_unit* unit, const event_params& ep)
{
    struct block {
        uint8_t count;
        bdaddr addr;
        uint8_t rep_mode, reserved, uclass[3];
        le16_bytes clock;
        int8_t rssi;
        uint8_t data[240];
    };
    static_assert(sizeof(block) == 255);
    uint8_t count;
    if (ep.length < int(sizeof(block)) || !ep.read(&count) || count != 1)
        return;
    struct {
        bdaddr addr;
        uint8_t rep_mode, reserved, uclass[3];
        le16_bytes clock;
    } r;
    if (ep.read(&r, 1))
        remember(unit, r.addr, r.rep_mode, 0, r.clock.get());
}

int connection_error(uint8_t status)
{
    switch (status) {
    case HCI_ERR_PAGE_TIMEOUT:
        return EHOSTDOWN;
    case HCI_ERR_CON_TIMEOUT:
        return ETIMEDOUT;
    case HCI_ERR_LOCAL_HOST_TERMINATED:
        return 0;
    default:
        return ECONNREFUSED;
    }
}

void connection_complete(hci_unit* unit, const event_params& ep)
{
    struct {
        uint8_t status;
        le16_bytes handle;
        bdaddr addr;
        uint8_t link_type, encryption_mode;
    } e;
    static_assert(sizeof(e) == 11);
    if (!ep.read(&e))
        return;
    hci_link* link = hci_link_lookup_bdaddr(unit, &e.addr, e.link_type);
    if (e.status) {
        if (link)
            hci_link_free(link, connection_error(e.status));
        return;
    }
    const uint16_t handle = e.handle.get() & HCI_HANDLE_MASK;
    if (!link) {
        send_disconnect(unit, handle);
        return;
    }
    link->hl_handle = handle;
    link->hl_state = HCI_LINK_OPEN;
    if (link->hl_type != HCI_LINK_ACL) {
        if (link->hl_sco && hci_upper.sco_connected)
            hci_upper.sco_connected(link->hl_sco);
        return;
    }
    uint8_t policy[4];
    hci_put16(policy, handle);
    hci_put16(policy + 2, unit->hu_link_policy);
    if (hci_send_cmd(unit, HCI_CMD_WRITE_LINK_POLICY, policy, sizeof policy))
        aprint_error_dev(unit->hu_dev, "Warning, could not write link policy\n");
    if (hci_send_cmd(unit, HCI_CMD_READ_CLOCK_OFFSET, policy, 2))
        aprint_error_dev(unit->hu_dev, "Warning, could not read clock offset\n");
    mode_step(link, true);
}

void connection_request(hci_unit* unit, const event_params& ep)
{
    struct {
        bdaddr addr;
        uint8_t uclass[3];
        uint8_t link_type;
    } e;
    static_assert(sizeof(e) == 10);
    if (!ep.read(&e))
        return;
    // An eSCO link would be reported complete by an event not taken here, and would wait for ever.
    hci_link* link = e.link_type == HCI_LINK_ACL   ? hci_acl_newconn(unit, &e.addr)
                     : e.link_type == HCI_LINK_SCO ? hci_sco_newconn(unit, &e.addr)
                                                   : nullptr;
    uint8_t params[7];
    memcpy(params, &e.addr, sizeof e.addr);
    if (link) {
        params[6] = unit->hu_flags & HCI_UNIT_MASTER ? HCI_ROLE_MASTER : HCI_ROLE_SLAVE;
        (void)hci_send_cmd(unit, HCI_CMD_ACCEPT_CON, params, 7);
    } else {
        params[6] = HCI_ERR_UNACCEPTABLE_ADDRESS;
        (void)hci_send_cmd(unit, HCI_CMD_REJECT_CON, params, 7);
    }
}

void disconnection_complete(hci_unit* unit, const event_params& ep)
{
    struct {
        uint8_t status;
        le16_bytes handle;
        uint8_t reason;
    } e;
    hci_link* link;
    if (!ep.read(&e) || !(link = hci_link_lookup_handle(unit, e.handle.get() & HCI_HANDLE_MASK)))
        return;
    if (e.status == 0) {
        hci_link_free(link, ENOLINK);
        return;
    }
    // The disconnection failed and the connection is still up. An unused link is tried again later.
    aprint_error_dev(unit->hu_dev, "disconnection of handle #%x failed (status=0x%02x)\n", link->hl_handle,
                     e.status);
    if (link->hl_type == HCI_LINK_ACL && link->hl_refcnt == 0 && hci_acl_expiry > 0)
        callout_schedule(&link->hl_expire, hci_acl_expiry * hz);
}

// Authentication or a link key change ended: on success the link has `achieved` and leaves `waiting`.
void security_complete(hci_unit* unit, const event_params& ep, uint16_t cleared, uint16_t achieved,
                       uint16_t waiting)
{
    status_handle e;
    hci_link* link;
    if (!ep.read(&e) || !(link = acl_by_handle(unit, e.handle.get())))
        return;
    link->hl_flags &= uint16_t(~cleared);
    if (e.status == 0) {
        link->hl_flags |= achieved;
        if (link->hl_state == waiting)
            link->hl_state = HCI_LINK_OPEN;
    }
    mode_step(link, e.status == 0);
}

bool has_command(const hci_unit* unit, unsigned octet, uint8_t mask)
{
    return unit->hu_commands[octet] & mask;
}

constexpr unsigned KEY_SIZE_OCTET = 20;
constexpr uint8_t KEY_SIZE_BIT = 0x10;
constexpr uint8_t MIN_KEY_SIZE = 7;

void encryption_change(hci_unit* unit, const event_params& ep)
{
    struct {
        uint8_t status;
        le16_bytes handle;
        uint8_t enabled;
    } e;
    hci_link* link;
    if (!ep.read(&e) || !(link = acl_by_handle(unit, e.handle.get())))
        return;
    if (e.status) {
        hci_acl_linkmode(link);
        return;
    }
    if (!e.enabled) {
        link->hl_flags &= uint16_t(~(HCI_LINK_ENCRYPT | HCI_LINK_KEY_SIZE_ASKED));
    } else if (has_command(unit, KEY_SIZE_OCTET, KEY_SIZE_BIT)) {
        uint8_t handle[2];
        hci_put16(handle, link->hl_handle);
        if (hci_send_cmd(unit, HCI_CMD_READ_ENCRYPTION_KEY_SIZE, handle, sizeof handle) == 0) {
            link->hl_flags |= HCI_LINK_KEY_SIZE_ASKED;
            return;
        }
        hci_acl_linkmode(link);
        return;
    } else {
        link->hl_flags |= HCI_LINK_AUTH | HCI_LINK_ENCRYPT;
        if (link->hl_state == HCI_LINK_WAIT_ENCRYPT)
            link->hl_state = HCI_LINK_OPEN;
    }
    mode_step(link, true);
}

void clock_offset_complete(hci_unit* unit, const event_params& ep)
{
    struct {
        uint8_t status;
        le16_bytes handle, offset;
    } e;
    hci_link* link;
    if (ep.read(&e) && e.status == 0 && (link = acl_by_handle(unit, e.handle.get())))
        link->hl_clock = e.offset.get();
}

void number_completed(hci_unit* unit, const event_params& ep)
{
    uint8_t count;
    if (!ep.read(&count) || ep.length - 1 < 4 * count)
        return;
    int acl = 0, sco = 0;
    for (int i = 0; i < count; i++) {
        struct {
            le16_bytes handle, packets;
        } pair;
        (void)ep.read(&pair, 1 + 4 * i);
        const int handle = pair.handle.get() & HCI_HANDLE_MASK, n = pair.packets.get();
        hci_link* link = hci_link_lookup_handle(unit, uint16_t(handle));
        if (!link) {
            aprint_error_dev(unit->hu_dev, "unknown handle %d! (losing track of %d packet buffer%s)\n",
                             handle, n, n == 1 ? "" : "s");
        } else if (link->hl_type == HCI_LINK_ACL) {
            // A buffer is given back only for a packet that held one.
            acl += hci_acl_complete(link, n);
        } else {
            hci_sco_complete(link, n);
            sco += n;
        }
    }
    unit->hu_sco_credits = uint16_t(unit->hu_sco_credits + sco);
    unit->hu_acl_credits = uint16_t(unit->hu_acl_credits + acl);
    // Walking moves links to the tail; the links present now are each visited once.
    const size_t links = [&] {
        size_t n = 0;
        for ([[maybe_unused]] hci_link* link : unit->hu_links)
            n++;
        return n;
    }();
    hci_link* link = unit->hu_links.first();
    for (size_t i = 0; i < links && link && (unit->hu_acl_credits || unit->hu_sco_credits); i++) {
        hci_link* next = unit->hu_links.next(link);
        if (link->hl_type == HCI_LINK_ACL) {
            if (link->hl_txqlen && unit->hu_acl_credits)
                hci_acl_start(link);
        } else if (unit->hu_sco_credits) {
            hci_sco_start(link);
        }
        link = next;
    }
}

// Feature page 0: the link policies and packet types the controller allows.
void local_features(hci_unit* unit, const uint8_t f[HCI_FEATURES_SIZE])
{
    memcpy(unit->hu_features[0], f, HCI_FEATURES_SIZE);

    uint16_t policy = 0;
    if (f[0] & 0x20)
        policy |= 0x1; // role switch
    if (f[0] & 0x40)
        policy |= 0x2; // hold
    if (f[0] & 0x80)
        policy |= 0x4; // sniff
    if (f[1] & 0x01)
        policy |= 0x8; // park
    unit->hu_link_policy_ok = policy;

    uint16_t ptype = 0x0018; // DM1, DH1
    if (f[0] & 0x01)
        ptype = 0x0c18; // with DM3, DH3
    if (f[0] & 0x02)
        ptype |= 0xc000; // DM5, DH5
    // The enhanced-rate bits forbid a packet type when set.
    if (!(f[3] & 0x02))
        ptype |= 0x1102;
    if (!(f[3] & 0x04))
        ptype |= 0x2204;
    if (!(f[4] & 0x80))
        ptype |= 0x0300;
    if (!(f[5] & 0x01))
        ptype |= 0x3000;
    unit->hu_acl_ptype_ok = unit->hu_acl_ptype = ptype;

    uint16_t sco = 0;
    if (f[1] & 0x08)
        sco |= 0x01;
    if (f[1] & 0x10)
        sco |= 0x02;
    if (f[1] & 0x20)
        sco |= 0x04;
    if (f[3] & 0x80)
        sco |= 0x08;
    if (f[4] & 0x01)
        sco |= 0x10;
    if (f[4] & 0x02)
        sco |= 0x20;
    unit->hu_sco_ptype = sco;

    if (f[7] & 0x80) {
        const uint8_t page = 0;
        (void)hci_send_cmd(unit, HCI_CMD_READ_LOCAL_EXTENDED_FEATURES, &page, 1);
    } else {
        wake_init(unit, HCI_UNIT_INIT_FEATURES);
    }
}

void reset_complete(hci_unit* unit)
{
    // The controller holds no packet any longer: every buffer it has is free. The buffer sizes read below
    // are taken only while the unit is being enabled.
    hci_link_free_all(unit, ECONNABORTED);
    unit->hu_acl_credits = unit->hu_acl_max;
    unit->hu_sco_credits = unit->hu_sco_max;
    for (uint16_t opcode :
         {HCI_CMD_READ_BDADDR, HCI_CMD_READ_BUFFER_SIZE, HCI_CMD_READ_LOCAL_FEATURES, HCI_CMD_READ_LOCAL_VER})
        if (hci_send_cmd(unit, opcode, nullptr, 0))
            return;
}

void command_complete(hci_unit* unit, const event_params& ep)
{
    struct {
        uint8_t credits;
        le16_bytes opcode;
    } e;
    static_assert(sizeof(e) == 3);
    if (!ep.read(&e))
        return;
    hci_num_cmds(unit, e.credits);
    const uint16_t opcode = e.opcode.get();
    uint8_t status;
    if (ep.read(&status, 3) && status)
        aprint_error_dev(unit->hu_dev, "CommandComplete opcode (%03x|%04x) failed (status=0x%02x)\n",
                         opcode >> 10, opcode & 0x3ff, status);
    const event_params rp = {ep.m, ep.length}; // return parameters from offset 3

    switch (opcode) {
    case HCI_CMD_RESET:
        if (rp.read(&status, 3) && status == 0)
            reset_complete(unit);
        break;
    case HCI_CMD_READ_BDADDR: {
        struct {
            uint8_t status;
            bdaddr addr;
        } r;
        if (rp.read(&r, 3) && r.status == 0 && unit->hu_flags & HCI_UNIT_INIT_BDADDR) {
            unit->hu_bdaddr = r.addr;
            wake_init(unit, HCI_UNIT_INIT_BDADDR);
        }
        break;
    }
    case HCI_CMD_READ_BUFFER_SIZE: {
        struct {
            uint8_t status;
            le16_bytes acl_mtu;
            uint8_t sco_mtu;
            le16_bytes acl_packets, sco_packets;
        } r;
        static_assert(sizeof(r) == 8);
        if (rp.read(&r, 3) && r.status == 0 && unit->hu_flags & HCI_UNIT_INIT_BUFFER) {
            unit->hu_acl_mtu = r.acl_mtu.get();
            unit->hu_sco_mtu = r.sco_mtu;
            unit->hu_acl_max = unit->hu_acl_credits = r.acl_packets.get();
            unit->hu_sco_max = unit->hu_sco_credits = r.sco_packets.get();
            // A controller that takes no ACL bytes cannot carry a frame: the unit never comes up.
            if (unit->hu_acl_mtu == 0) {
                aprint_error_dev(unit->hu_dev, "controller reports an ACL MTU of 0\n");
                break;
            }
            wake_init(unit, HCI_UNIT_INIT_BUFFER);
        }
        break;
    }
    case HCI_CMD_READ_LOCAL_FEATURES: {
        struct {
            uint8_t status;
            uint8_t features[HCI_FEATURES_SIZE];
        } r;
        if (rp.read(&r, 3) && r.status == 0 && unit->hu_flags & HCI_UNIT_INIT_FEATURES)
            local_features(unit, r.features);
        break;
    }
    case HCI_CMD_READ_LOCAL_EXTENDED_FEATURES: {
        struct {
            uint8_t status, page, last;
            uint8_t features[HCI_FEATURES_SIZE];
        } r;
        if (!rp.read(&r, 3) || r.status || !(unit->hu_flags & HCI_UNIT_INIT_FEATURES))
            break;
        if (r.page == 1 || r.page == 2)
            memcpy(unit->hu_features[r.page], r.features, HCI_FEATURES_SIZE);
        if (r.page < r.last) {
            const uint8_t next = uint8_t(r.page + 1);
            (void)hci_send_cmd(unit, HCI_CMD_READ_LOCAL_EXTENDED_FEATURES, &next, 1);
        } else {
            wake_init(unit, HCI_UNIT_INIT_FEATURES);
        }
        break;
    }
    case HCI_CMD_READ_LOCAL_VER: {
        struct {
            uint8_t status, hci_version;
            le16_bytes revision;
            uint8_t lmp_version;
            le16_bytes manufacturer, lmp_subversion;
        } r;
        static_assert(sizeof(r) == 9);
        if (!rp.read(&r, 3) || r.status || !(unit->hu_flags & HCI_UNIT_INIT_COMMANDS))
            break;
        constexpr uint8_t HCI_VERSION_WITH_COMMANDS = 2;
        if (r.hci_version < HCI_VERSION_WITH_COMMANDS)
            wake_init(unit, HCI_UNIT_INIT_COMMANDS);
        else
            (void)hci_send_cmd(unit, HCI_CMD_READ_LOCAL_COMMANDS, nullptr, 0);
        break;
    }
    case HCI_CMD_READ_LOCAL_COMMANDS: {
        struct {
            uint8_t status;
            uint8_t commands[HCI_COMMANDS_SIZE];
        } r;
        if (rp.read(&r, 3) && r.status == 0 && unit->hu_flags & HCI_UNIT_INIT_COMMANDS) {
            memcpy(unit->hu_commands, r.commands, sizeof r.commands);
            wake_init(unit, HCI_UNIT_INIT_COMMANDS);
        }
        break;
    }
    case HCI_CMD_READ_ENCRYPTION_KEY_SIZE: {
        struct {
            uint8_t status;
            le16_bytes handle;
            uint8_t size;
        } r;
        hci_link* link;
        if (!rp.read(&r, 3) || !(link = acl_by_handle(unit, r.handle.get())))
            break;
        // Only the answer to our question after encryption came on: another, or one after encryption went
        // off again, would mark a link encrypted that is not.
        if (!(link->hl_flags & HCI_LINK_KEY_SIZE_ASKED))
            break;
        link->hl_flags &= uint16_t(~HCI_LINK_KEY_SIZE_ASKED);
        if (r.status) {
            // No event follows a failure: the link waiting for the size learns its mode as it stands, as
            // it would with a key too short.
            if (link->hl_state == HCI_LINK_WAIT_ENCRYPT) {
                link->hl_flags &= uint16_t(~HCI_LINK_ENCRYPT);
                hci_acl_linkmode(link);
            }
            break;
        }
        if (r.size >= MIN_KEY_SIZE) {
            link->hl_flags |= HCI_LINK_AUTH | HCI_LINK_ENCRYPT;
            if (link->hl_state == HCI_LINK_WAIT_ENCRYPT)
                link->hl_state = HCI_LINK_OPEN;
            mode_step(link, true);
        } else {
            // Asking again would get the same short key: the channels learn the mode as it is.
            link->hl_flags &= uint16_t(~HCI_LINK_ENCRYPT);
            hci_acl_linkmode(link);
        }
        break;
    }
    default:
        break;
    }
}

// A security command the controller refuses in its status gets no event of its own. The status names no
// handle: when a single link waits for that command, its wait ends as a failed completion would end it;
// with several, which one it was cannot be told.
void security_refused(hci_unit* unit, uint16_t opcode)
{
    const uint16_t waiting = opcode == HCI_CMD_AUTH_REQ              ? HCI_LINK_WAIT_AUTH
                             : opcode == HCI_CMD_SET_CON_ENCRYPTION  ? HCI_LINK_WAIT_ENCRYPT
                             : opcode == HCI_CMD_CHANGE_CON_LINK_KEY ? HCI_LINK_WAIT_SECURE
                                                                     : HCI_LINK_CLOSED;
    if (waiting == HCI_LINK_CLOSED)
        return;
    hci_link* found = nullptr;
    for (hci_link* link : unit->hu_links)
        if (link->hl_type == HCI_LINK_ACL && link->hl_state == waiting) {
            if (found)
                return;
            found = link;
        }
    if (!found)
        return;
    if (waiting == HCI_LINK_WAIT_SECURE)
        found->hl_flags &= uint16_t(~HCI_LINK_SECURE_REQ);
    mode_step(found, false);
}

// Likewise an SCO link the controller will not add: the link waiting to be made goes, when it is alone.
void sco_refused(hci_unit* unit, uint8_t status)
{
    hci_link* found = nullptr;
    for (hci_link* link : unit->hu_links)
        if (link->hl_type != HCI_LINK_ACL && link->hl_state == HCI_LINK_WAIT_CONNECT) {
            if (found)
                return;
            found = link;
        }
    if (found)
        hci_link_free(found, status == HCI_ERR_COMMAND_DISALLOWED ? EBUSY : EPROTO);
}

void command_status(hci_unit* unit, const event_params& ep)
{
    struct {
        uint8_t status, credits;
        le16_bytes opcode;
    } e;
    if (!ep.read(&e))
        return;
    hci_num_cmds(unit, e.credits);
    const uint16_t opcode = e.opcode.get();
    if (opcode == HCI_CMD_CREATE_CON) {
        for (hci_link* link : unit->hu_links)
            if (link->hl_flags & HCI_LINK_CREATE_CON) {
                link->hl_flags &= uint16_t(~HCI_LINK_CREATE_CON);
                if (e.status)
                    hci_link_free(link, e.status == HCI_ERR_COMMAND_DISALLOWED ? EBUSY : EPROTO);
                break;
            }
    } else if (e.status) {
        aprint_error_dev(unit->hu_dev, "CommandStatus opcode (%03x|%04x) failed (status=0x%02x)\n",
                         opcode >> 10, opcode & 0x3ff, e.status);
        security_refused(unit, opcode);
        if (opcode == HCI_CMD_ADD_SCO_CON)
            sco_refused(unit, e.status);
    }
}

} // namespace

void hci_event(mbuf* m, hci_unit* unit)
{
    mbuf_chain packet(m);
    struct {
        uint8_t type, event, length;
    } header;
    if (m->pkthdr.len < int(sizeof header))
        return;
    m_copydata(m, 0, sizeof header, &header);
    if (header.type != HCI_EVENT_PKT || header.length != m->pkthdr.len - int(sizeof header))
        return;
    const event_params ep = {m, header.length};
    switch (header.event) {
    case HCI_EVENT_INQUIRY_RESULT:
        return inquiry_result(unit, ep);
    case HCI_EVENT_RSSI_RESULT:
        return rssi_result(unit, ep);
    case HCI_EVENT_EXTENDED_RESULT:
        return extended_result(unit, ep);
    case HCI_EVENT_CON_COMPL:
        return connection_complete(unit, ep);
    case HCI_EVENT_CON_REQ:
        return connection_request(unit, ep);
    case HCI_EVENT_DISCON_COMPL:
        return disconnection_complete(unit, ep);
    case HCI_EVENT_AUTH_COMPL:
        return security_complete(unit, ep, 0, HCI_LINK_AUTH, HCI_LINK_WAIT_AUTH);
    case HCI_EVENT_ENCRYPTION_CHANGE:
        return encryption_change(unit, ep);
    case HCI_EVENT_CHANGE_CON_LINK_KEY_COMPL:
        return security_complete(unit, ep, HCI_LINK_SECURE_REQ, HCI_LINK_AUTH | HCI_LINK_SECURE,
                                 HCI_LINK_WAIT_SECURE);
    case HCI_EVENT_COMMAND_COMPL:
        return command_complete(unit, ep);
    case HCI_EVENT_COMMAND_STATUS:
        return command_status(unit, ep);
    case HCI_EVENT_NUM_COMPL_PKTS:
        return number_completed(unit, ep);
    case HCI_EVENT_READ_CLOCK_OFFSET_COMPL:
        return clock_offset_complete(unit, ep);
    default:
        return; // including every code from 0x30 on
    }
}
