// Raw HCI sockets: commands to a unit, and copies of the packets that pass through it, filtered by packet
// type and event code; and the unit requests. Programs without privilege may send only the commands of a
// fixed table that the controller has, and never see link keys; that policy is a listener on the device
// scope, so that a security model can widen or narrow it.
#include "abi/errno.h"
#include "bluetooth/hci.h"
#include "bluetooth/hci_codes.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/security/kauth.h"
#include "kern/socket/socket.h"
#include "lib/string.h"

int hci_sendspace = 259; // one command of 255 parameter bytes
int hci_recvspace = 4096;

namespace {

constexpr uint32_t HCI_PCB_DIRECTION = 0x2, HCI_PCB_ANYADDR = 0x4;

struct hci_pcb {
    socket* hp_socket;
    kauth_cred* hp_cred;
    uint32_t hp_flags;
    bdaddr hp_laddr;
    bdaddr hp_raddr;
    hci_filter hp_efilter;
    hci_filter hp_pfilter;
    list_link<hci_pcb> hp_next;
};

constinit list<hci_pcb, &hci_pcb::hp_next> hci_pcbs;

// The commands a program without privilege may send, when the controller's map has the bit.
struct hci_cmd_row {
    uint16_t opcode;
    uint8_t octet, mask;
    uint16_t length;
};

constexpr hci_cmd_row hci_cmds[] = {
    {0x0401, 0, 0x01, 5},  {0x0419, 2, 0x08, 10}, {0x041b, 2, 0x20, 2},  {0x041c, 2, 0x40, 3},
    {0x041d, 2, 0x80, 2},  {0x041f, 3, 0x01, 2},  {0x0420, 3, 0x02, 2},  {0x0809, 4, 0x80, 2},
    {0x080c, 5, 0x02, 2},  {0x080e, 5, 0x08, 0},  {0x0c09, 6, 0x04, 0},  {0x0c14, 7, 0x02, 0},
    {0x0c15, 7, 0x04, 0},  {0x0c17, 7, 0x10, 0},  {0x0c19, 7, 0x40, 0},  {0x0c1b, 8, 0x01, 0},
    {0x0c1d, 8, 0x04, 0},  {0x0c1f, 8, 0x10, 0},  {0x0c21, 8, 0x40, 0},  {0x0c23, 9, 0x01, 0},
    {0x0c25, 9, 0x04, 0},  {0x0c27, 9, 0x10, 2},  {0x0c29, 9, 0x40, 0},  {0x0c2b, 10, 0x01, 0},
    {0x0c2d, 10, 0x04, 3}, {0x0c2e, 10, 0x08, 0}, {0x0c36, 11, 0x01, 2}, {0x0c38, 11, 0x04, 0},
    {0x0c39, 11, 0x08, 0}, {0x0c3b, 11, 0x20, 0}, {0x0c3d, 11, 0x80, 0}, {0x0c42, 12, 0x10, 0},
    {0x0c44, 12, 0x40, 0}, {0x0c46, 13, 0x01, 0}, {0x0c48, 13, 0x04, 0}, {0x1001, 14, 0x08, 0},
    {0x1002, 14, 0x10, 0}, {0x1003, 14, 0x20, 0}, {0x1004, 14, 0x40, 1}, {0x1005, 14, 0x80, 0},
    {0x1007, 15, 0x01, 0}, {0x1009, 15, 0x02, 0}, {0x1401, 15, 0x04, 2}, {0x1403, 15, 0x10, 2},
    {0x1405, 15, 0x20, 2}, {0x1406, 15, 0x40, 2}, {0x1407, 15, 0x80, 3}, {0x1801, 16, 0x01, 0},
    {0x0c51, 17, 0x01, 0}, {0x0c55, 17, 0x20, 0}, {0x0c58, 18, 0x01, 0}, {0x0c5a, 18, 0x04, 0},
    {0x1408, 20, 0x10, 2},
};
static_assert(sizeof hci_cmds / sizeof hci_cmds[0] == 53);

const hci_cmd_row* find_cmd(uint16_t opcode)
{
    for (const hci_cmd_row& row : hci_cmds)
        if (row.opcode == opcode)
            return &row;
    return nullptr;
}

// The device-scope listener. Only sending and receiving are judged here; everything else, and whatever
// is deferred, is left to the security model, which grants it to privileged users.
kauth_result hci_device_cb(const kauth_request& rq)
{
    if (rq.action == KAUTH_DEVICE_BLUETOOTH_SEND) {
        const auto* unit = rq.arg0.as<const hci_unit*>();
        const auto* header = rq.arg1.as<const uint8_t*>();
        if (header[0] != HCI_CMD_PKT)
            return KAUTH_RESULT_DEFER;
        const hci_cmd_row* row = find_cmd(hci_get16(header + 1));
        return kauth_allow_if(row && header[3] == row->length && (unit->hu_commands[row->octet] & row->mask));
    }
    if (rq.action == KAUTH_DEVICE_BLUETOOTH_RECEIVE) {
        const auto type = rq.arg0.as<unsigned>();
        const auto key = rq.arg1.as<unsigned>();
        if (type == HCI_CMD_PKT)
            return kauth_allow_if(find_cmd(uint16_t(key)) != nullptr);
        if (type == HCI_EVENT_PKT)
            return kauth_allow_if(key != HCI_EVENT_RETURN_LINK_KEYS &&
                                  key != HCI_EVENT_LINK_KEY_NOTIFICATION &&
                                  key != HCI_EVENT_USER_CONFIRM_REQ &&
                                  key != HCI_EVENT_USER_PASSKEY_NOTIFICATION && key != HCI_EVENT_VENDOR);
    }
    return KAUTH_RESULT_DEFER;
}

hci_pcb* pcb_of(socket* so) { return static_cast<hci_pcb*>(so->pcb); }

int hci_attach_wrapper(socket* so, int)
{
    bt_socket_lock(so);
    TRY(soreserve(so, size_t(hci_sendspace), size_t(hci_recvspace)));
    auto* pcb = static_cast<hci_pcb*>(kmem_zalloc(sizeof(hci_pcb), KM_NOSLEEP));
    if (!pcb)
        return ENOMEM;
    pcb->hp_socket = so;
    pcb->hp_cred = kauth_cred_get();
    kauth_cred_hold(pcb->hp_cred);
    hci_filter_set(HCI_EVENT_PKT, &pcb->hp_pfilter);
    hci_filter_set(HCI_EVENT_COMMAND_COMPL, &pcb->hp_efilter);
    hci_filter_set(HCI_EVENT_COMMAND_STATUS, &pcb->hp_efilter);
    hci_pcbs.push_front(pcb);
    so->pcb = pcb;
    return 0;
}

void hci_detach_wrapper(socket* so)
{
    hci_pcb* pcb = pcb_of(so);
    if (!pcb)
        return;
    // Commands still waiting for a credit must not point at the socket any more.
    if (so->snd.used.bytes)
        for (hci_unit* unit : hci_unit_list)
            for (mbuf* m = unit->hu_cmdwait.head; m; m = m->nextpkt)
                if (m->pkthdr.context == so)
                    m->pkthdr.context = nullptr;
    kauth_cred_free(pcb->hp_cred);
    hci_pcbs.remove(pcb);
    kmem_free(pcb, sizeof *pcb);
    so->pcb = nullptr;
}

int hci_bind_wrapper(socket* so, const sockaddr* name, lwp*)
{
    hci_pcb* pcb = pcb_of(so);
    if (!pcb)
        return EINVAL;
    const bt_sockaddr* sbt;
    TRY(bt_sockaddr_check(name, &sbt));
    pcb->hp_laddr = sbt->sbt_bdaddr;
    if (sbt->sbt_bdaddr.is_any())
        pcb->hp_flags |= HCI_PCB_ANYADDR;
    else
        pcb->hp_flags &= ~HCI_PCB_ANYADDR;
    return 0;
}

int hci_connect_wrapper(socket* so, const sockaddr* to, lwp*)
{
    hci_pcb* pcb = pcb_of(so);
    if (!pcb)
        return EINVAL;
    const bt_sockaddr* sbt;
    TRY(bt_sockaddr_check(to, &sbt));
    if (!hci_unit_lookup(&sbt->sbt_bdaddr))
        return EADDRNOTAVAIL;
    pcb->hp_raddr = sbt->sbt_bdaddr;
    soisconnected(so);
    return 0;
}

int hci_disconnect_wrapper(socket* so)
{
    hci_pcb* pcb = pcb_of(so);
    if (!pcb)
        return EINVAL;
    pcb->hp_raddr = {};
    soisdisconnected(so);
    return 0;
}

int hci_shutdown_wrapper(socket* so)
{
    socantsendmore(so);
    return 0;
}

int hci_abort_wrapper(socket* so)
{
    soisdisconnected(so);
    hci_detach_wrapper(so);
    return 0;
}

void fill_address(sockaddr_buffer* out, const bdaddr& addr)
{
    auto* sbt = reinterpret_cast<bt_sockaddr*>(out);
    *sbt = {};
    sbt->sbt_len = sizeof *sbt;
    sbt->sbt_family = AF_BLUETOOTH;
    sbt->sbt_bdaddr = addr;
}

int hci_peeraddr(socket* so, sockaddr_buffer* peer)
{
    hci_pcb* pcb = pcb_of(so);
    if (!pcb)
        return EINVAL;
    fill_address(peer, pcb->hp_raddr);
    return 0;
}

int hci_sockaddr(socket* so, sockaddr_buffer* name)
{
    hci_pcb* pcb = pcb_of(so);
    if (!pcb)
        return EINVAL;
    fill_address(name, pcb->hp_laddr);
    return 0;
}

int hci_send_wrapper(socket* so, mbuf* data, const sockaddr* to, mbuf* control, lwp*)
{
    mbuf_chain m(data);
    m_freem(control);
    hci_pcb* pcb = pcb_of(so);
    if (!pcb)
        return EINVAL;
    const bdaddr* target = &pcb->hp_raddr;
    if (to) {
        const bt_sockaddr* sbt;
        TRY(bt_sockaddr_check(to, &sbt));
        target = &sbt->sbt_bdaddr;
    }
    uint8_t header[HCI_CMD_HEADER_SIZE];
    if (!m || m->pkthdr.len < int(sizeof header))
        return EMSGSIZE;
    m_copydata(m, 0, sizeof header, header);
    if (header[0] != HCI_CMD_PKT)
        return EINVAL;
    if (m->pkthdr.len != int(sizeof header) + header[3])
        return EMSGSIZE;
    hci_unit* unit = hci_unit_lookup(target);
    if (!unit)
        return ENETDOWN;
    if (pcb->hp_cred && kauth_authorize_device(pcb->hp_cred, KAUTH_DEVICE_BLUETOOTH_SEND, unit,
                                               static_cast<const uint8_t*>(header)))
        return EPERM;
    // The command holds room in the send buffer until it leaves for the controller.
    mbuf* copy = m_copypacket(m, MB_DONTWAIT);
    if (!copy)
        return ENOMEM;
    sbappendrecord(&so->snd, copy);
    m->pkthdr.context = so;
    if (unit->hu_cmd_credits)
        hci_output_cmd(unit, m.release());
    else
        unit->hu_cmdwait.put(m.release());
    return 0;
}

// Unit requests.

void fill_info(hci_unit_req* r, const hci_unit* unit)
{
    *r = {};
    strlcpy(r->btr_name, hci_name(unit), sizeof r->btr_name);
    r->btr_bdaddr = unit->hu_bdaddr;
    r->btr_flags = unit->hu_flags;
    r->btr_num_cmd = unit->hu_cmd_credits;
    r->btr_num_acl = unit->hu_acl_credits;
    r->btr_num_sco = unit->hu_sco_credits;
    r->btr_acl_mtu = unit->hu_acl_mtu;
    r->btr_sco_mtu = unit->hu_sco_mtu;
    r->btr_link_policy = unit->hu_link_policy;
    r->btr_packet_type = unit->hu_acl_ptype;
    r->btr_max_acl = unit->hu_acl_max;
    r->btr_max_sco = unit->hu_sco_max;
}

hci_unit* unit_by_name(const hci_unit_req* r)
{
    char name[HCI_DEVNAME_SIZE];
    strlcpy(name, r->btr_name, sizeof name);
    return hci_unit_list.find([&](const hci_unit* unit) { return strcmp(hci_name(unit), name) == 0; });
}

int set_flags(hci_unit* unit, hci_unit_req* r)
{
    // Enable and disable let go of bt_lock: the unit may be going meanwhile, or another change under way.
    if (unit->hu_detaching)
        return ENXIO;
    if (unit->hu_changing)
        return EBUSY;
    unit->hu_changing = true;
    scope_exit changed([&] {
        unit->hu_changing = false;
        cv_broadcast(&unit->hu_init_cv);
    });
    const uint16_t wanted = r->btr_flags;
    int error = 0;
    if ((unit->hu_flags & HCI_UNIT_UP) && !(wanted & HCI_UNIT_UP)) {
        hci_disable(unit);
        unit->hu_flags &= uint16_t(~HCI_UNIT_UP);
    }
    constexpr uint16_t settable = HCI_UNIT_MASTER | HCI_UNIT_INIT_MASK;
    unit->hu_flags = uint16_t((unit->hu_flags & ~HCI_UNIT_MASTER) | (wanted & settable));
    if (!(unit->hu_flags & HCI_UNIT_UP) && (wanted & HCI_UNIT_UP)) {
        error = hci_enable(unit);
        if (error == 0)
            unit->hu_flags |= HCI_UNIT_UP;
    }
    r->btr_flags = unit->hu_flags;
    return error;
}

int unit_ioctl(ioctl_word request, hci_unit_req* r)
{
    const bool privileged = request == HCIIOC_SETFLAGS || request == HCIIOC_SETPOLICY ||
                            request == HCIIOC_SETPTYPE || request == HCIIOC_ZEROSTATS ||
                            request == HCIIOC_SETSCOMTU;
    if (!privileged && request != HCIIOC_GETINFO && request != HCIIOC_GETINFO_ADDR &&
        request != HCIIOC_NEXTUNIT && request != HCIIOC_GETSTATS && request != HCIIOC_GETFEATURES)
        return EPASSON;

    mutex_guard held(bt_lock);
    hci_unit* unit;
    if (request == HCIIOC_GETINFO_ADDR) {
        unit = hci_unit_lookup(&r->btr_bdaddr);
    } else if (request == HCIIOC_NEXTUNIT) {
        if (r->btr_name[0] == 0) {
            unit = hci_unit_list.first();
        } else {
            unit = unit_by_name(r);
            unit = unit ? hci_unit_list.next(unit) : nullptr;
        }
    } else {
        unit = unit_by_name(r);
    }
    if (!unit)
        return ENXIO;
    if (privileged)
        TRY(kauth_authorize_device(kauth_cred_get(), KAUTH_DEVICE_BLUETOOTH_SET_PRIVATE, unit, request, r));

    if (request == HCIIOC_GETSTATS || request == HCIIOC_ZEROSTATS) {
        bt_stats stats = {};
        unit->hu_ops->get_stats(unit->hu_dev, &stats, request == HCIIOC_ZEROSTATS);
        *r = {};
        strlcpy(r->btr_name, hci_name(unit), sizeof r->btr_name);
        r->btr_stats = stats;
        return 0;
    }
    if (request == HCIIOC_GETFEATURES) {
        *r = {};
        strlcpy(r->btr_name, hci_name(unit), sizeof r->btr_name);
        memcpy(r->btr_features, unit->hu_features, sizeof r->btr_features);
        return 0;
    }
    if (request == HCIIOC_SETFLAGS)
        return set_flags(unit, r);
    if (request == HCIIOC_SETPOLICY) {
        unit->hu_link_policy = r->btr_link_policy & unit->hu_link_policy_ok;
        r->btr_link_policy = unit->hu_link_policy;
        return 0;
    }
    if (request == HCIIOC_SETPTYPE) {
        unit->hu_acl_ptype = r->btr_packet_type & unit->hu_acl_ptype_ok;
        r->btr_packet_type = unit->hu_acl_ptype;
        return 0;
    }
    if (request == HCIIOC_SETSCOMTU) {
        unit->hu_sco_mtu = uint8_t(r->btr_sco_mtu);
        return 0;
    }
    fill_info(r, unit);
    return 0;
}

int hci_ioctl_wrapper(socket*, ioctl_word request, void* data, ifnet*)
{
    return unit_ioctl(request, static_cast<hci_unit_req*>(data));
}

int hci_sendoob(socket*, mbuf* data, mbuf* control)
{
    m_freem(data);
    m_freem(control);
    return EOPNOTSUPP;
}

} // namespace

extern const usrreqs hci_usrreqs = {
    .attach = hci_attach_wrapper,
    .detach = hci_detach_wrapper,
    .connect = hci_connect_wrapper,
    .bind = hci_bind_wrapper,
    .disconnect = hci_disconnect_wrapper,
    .shutdown = hci_shutdown_wrapper,
    .abort = hci_abort_wrapper,
    .ioctl = hci_ioctl_wrapper,
    .peeraddr = hci_peeraddr,
    .sockaddr = hci_sockaddr,
    .send = hci_send_wrapper,
    .sendoob = hci_sendoob,
};

int hci_ctloutput(sockopt_op op, socket* so, sockopt* option)
{
    hci_pcb* pcb = pcb_of(so);
    if (!pcb)
        return EINVAL;
    if (option->level != BTPROTO_HCI)
        return ENOPROTOOPT;
    hci_filter* filter = option->name == SO_HCI_EVT_FILTER   ? &pcb->hp_efilter
                         : option->name == SO_HCI_PKT_FILTER ? &pcb->hp_pfilter
                                                             : nullptr;
    if (op == PRCO_GETOPT) {
        if (filter)
            return sockopt_set(option, filter, sizeof *filter);
        if (option->name == SO_HCI_DIRECTION)
            return sockopt_setint(option, pcb->hp_flags & HCI_PCB_DIRECTION ? 1 : 0);
        return ENOPROTOOPT;
    }
    if (filter) {
        hci_filter wanted = {};
        TRY(sockopt_get(option, &wanted, min(sizeof wanted, option->size)));
        *filter = wanted;
        return 0;
    }
    if (option->name == SO_HCI_DIRECTION) {
        int on;
        TRY(sockopt_getint(option, &on));
        if (on)
            pcb->hp_flags |= HCI_PCB_DIRECTION;
        else
            pcb->hp_flags &= ~HCI_PCB_DIRECTION;
        return 0;
    }
    return ENOPROTOOPT;
}

void hci_drop(socket* so)
{
    sbdroprecord(&so->snd);
    sowwakeup(so);
}

void hci_mtap(mbuf* m, hci_unit* unit)
{
    uint8_t type;
    m_copydata(m, 0, 1, &type);
    for (hci_pcb* pcb : hci_pcbs) {
        if (!(pcb->hp_flags & HCI_PCB_ANYADDR) && pcb->hp_laddr != unit->hu_bdaddr)
            continue;
        if (!hci_filter_test(type, &pcb->hp_pfilter))
            continue;
        unsigned key = 0;
        uint8_t bytes[3];
        if (type == HCI_CMD_PKT && m->pkthdr.len >= 3) {
            m_copydata(m, 1, 2, bytes);
            key = hci_get16(bytes);
        } else if ((type == HCI_ACL_DATA_PKT || type == HCI_SCO_DATA_PKT) && m->pkthdr.len >= 3) {
            m_copydata(m, 1, 2, bytes);
            key = hci_get16(bytes) & HCI_HANDLE_MASK;
        } else if (type == HCI_EVENT_PKT) {
            if (m->pkthdr.len < 2)
                continue;
            m_copydata(m, 1, 1, bytes);
            key = bytes[0];
            if (!hci_filter_test(key, &pcb->hp_efilter))
                continue;
        }
        if (pcb->hp_cred &&
            kauth_authorize_device(pcb->hp_cred, KAUTH_DEVICE_BLUETOOTH_RECEIVE, unsigned(type), key))
            continue;

        socket* so = pcb->hp_socket;
        mbuf* control = nullptr;
        mbuf** tail = &control;
        if (pcb->hp_flags & HCI_PCB_DIRECTION) {
            const int received = m->flags & HCI_MF_RECEIVED ? 1 : 0;
            if ((*tail = sbcreatecontrol(&received, sizeof received, SCM_HCI_DIRECTION, BTPROTO_HCI)))
                tail = &(*tail)->next;
        }
        if (so->options & SO_TIMESTAMP)
            tail = sbsavetimestamp(so->options, tail);
        mbuf* copy = m_copypacket(m, MB_DONTWAIT);
        if (!copy) {
            m_freem(control);
            continue;
        }
        bt_sockaddr from = {};
        from.sbt_len = sizeof from;
        from.sbt_family = AF_BLUETOOTH;
        from.sbt_bdaddr = unit->hu_bdaddr;
        if (sbappendaddr(&so->rcv, reinterpret_cast<const sockaddr*>(&from), copy, control)) {
            sorwakeup(so);
        } else {
            m_freem(copy);
            m_freem(control);
        }
    }
}

void hci_init()
{
    if (!kauth_listen_scope(KAUTH_SCOPE_DEVICE, hci_device_cb))
        panic("Bluetooth HCI: cannot listen on device scope");
}
