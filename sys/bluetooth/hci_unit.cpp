// HCI units: attaching a controller, bringing it up through its initialisation commands, the receive
// queues and their soft interrupt, and the way out to the driver.
#include "abi/errno.h"
#include "bluetooth/hci.h"
#include "bluetooth/hci_codes.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/sched/softint.h"
#include "kern/socket/mbuf.h"
#include "kern/time/time.h"
#include "lib/string.h"

constinit mutex* bt_lock = nullptr;
constinit list<hci_unit, &hci_unit::hu_next> hci_unit_list;
constinit hci_upper_hooks hci_upper = {};

int hci_eventq_max = 20, hci_aclrxq_max = 50, hci_scorxq_max = 50;

static constexpr int HCI_INIT_WAIT_SECONDS = 5;
static constexpr uint16_t HCI_ACL_PTYPE_DEFAULT = 0x0018; // DM1 and DH1

// What a controller supports until it reports its own map.
static constexpr uint8_t hci_cmds_default[HCI_COMMANDS_SIZE] = {
    0xff, 0xff, 0xff, 0x01, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0x32, 0x03, 0xb8, 0xfe, 0x07};

void hci_pktq::put(mbuf* m)
{
    m->nextpkt = nullptr;
    if (tail)
        tail->nextpkt = m;
    else
        head = m;
    tail = m;
}

mbuf* hci_pktq::take()
{
    mbuf* m = head;
    if (m) {
        head = m->nextpkt;
        if (!head)
            tail = nullptr;
        m->nextpkt = nullptr;
    }
    return m;
}

void hci_pktq::purge()
{
    while (mbuf* m = take())
        m_freem(m);
}

const char* hci_name(const hci_unit* unit) { return device_xname(unit->hu_dev); }

hci_unit* hci_attach_pcb(const hci_controller_ops* ops, device* dev, uint16_t flags)
{
    auto* unit = static_cast<hci_unit*>(kmem_zalloc(sizeof(hci_unit), KM_SLEEP));
    unit->hu_dev = dev;
    unit->hu_ops = ops;
    unit->hu_flags = flags & HCI_UNIT_NO_FIRST_CREDIT;
    mutex_init(&unit->hu_lock, MUTEX_DEFAULT, ops->ipl);
    cv_init(&unit->hu_init_cv, "hci_init");
    mutex_guard held(bt_lock);
    hci_unit_list.push_back(unit);
    return unit;
}

void hci_detach_pcb(hci_unit* unit)
{
    {
        mutex_guard held(bt_lock);
        // An enable waiting for the controller is woken to give up; a disable finishes first.
        unit->hu_detaching = true;
        while (unit->hu_changing) {
            cv_broadcast(&unit->hu_init_cv);
            cv_wait(&unit->hu_init_cv, bt_lock);
        }
        hci_disable(unit);
        hci_unit_list.remove(unit);
    }
    cv_destroy(&unit->hu_init_cv);
    mutex_destroy(&unit->hu_lock);
    kmem_free(unit, sizeof(hci_unit));
}

static void hci_intr(void* arg);

int hci_enable(hci_unit* unit)
{
    unit->hu_cmd_credits = unit->hu_flags & HCI_UNIT_NO_FIRST_CREDIT ? 0 : 1;
    unit->hu_acl_ptype = unit->hu_acl_ptype_ok = HCI_ACL_PTYPE_DEFAULT;
    unit->hu_acl_credits = unit->hu_sco_credits = 0;
    memcpy(unit->hu_commands, hci_cmds_default, sizeof unit->hu_commands);

    unit->hu_softint = softint_establish(SOFTINT_NET, hci_intr, unit);
    if (!unit->hu_softint)
        return EIO;

    int error = unit->hu_ops->enable(unit->hu_dev);
    if (error == 0) {
        unit->hu_flags |= HCI_UNIT_RUNNING | HCI_UNIT_INIT_MASK;
        error = hci_send_cmd(unit, HCI_CMD_RESET, nullptr, 0);
        // The event handler clears the awaited bits one by one and wakes us after each.
        while (error == 0 && unit->hu_flags & HCI_UNIT_INIT_MASK) {
            error = cv_timedwait_sig(&unit->hu_init_cv, bt_lock, HCI_INIT_WAIT_SECONDS * hz);
            if (unit->hu_detaching)
                error = ENXIO;
        }
        if (error == 0) {
            unit->hu_bthub = bthub_attach_to(unit);
            return 0;
        }
        unit->hu_ops->disable(unit->hu_dev);
        unit->hu_flags &= uint16_t(~HCI_UNIT_RUNNING);
    }
    // The soft interrupt may be running and waiting for bt_lock: let it finish.
    softint_handler* handler = std::exchange(unit->hu_softint, nullptr);
    mutex_exit(bt_lock);
    softint_disestablish(handler);
    mutex_enter(bt_lock);
    return error;
}

void hci_disable(hci_unit* unit)
{
    if (device* hub = std::exchange(unit->hu_bthub, nullptr)) {
        mutex_exit(bt_lock);
        (void)config_detach(hub, CFDETACH_FORCE);
        mutex_enter(bt_lock);
    }
    if (softint_handler* handler = std::exchange(unit->hu_softint, nullptr)) {
        // The input routines see no handler from here on and drop what arrives.
        mutex_exit(bt_lock);
        softint_disestablish(handler);
        mutex_enter(bt_lock);
    }
    unit->hu_ops->disable(unit->hu_dev);
    unit->hu_flags &= uint16_t(~HCI_UNIT_RUNNING);

    hci_link_free_all(unit, ECONNABORTED);
    while (hci_memo* memo = unit->hu_memos.first())
        hci_memo_free(memo);
    // A raw socket's command that never reaches the controller gives back the send space it held.
    for (mbuf* m = unit->hu_cmdwait.head; m; m = m->nextpkt)
        if (auto* so = static_cast<socket*>(std::exchange(m->pkthdr.context, nullptr)))
            hci_drop(so);

    mutex_guard queues(&unit->hu_lock);
    unit->hu_eventq.purge();
    unit->hu_eventqlen = 0;
    unit->hu_aclrxq.purge();
    unit->hu_aclrxqlen = 0;
    unit->hu_scorxq.purge();
    unit->hu_scorxqlen = 0;
    unit->hu_cmdwait.purge();
    unit->hu_scodone.purge();
}

hci_unit* hci_unit_lookup(const bdaddr* addr)
{
    return hci_unit_list.find(
        [&](const hci_unit* unit) { return (unit->hu_flags & HCI_UNIT_UP) && unit->hu_bdaddr == *addr; });
}

// The soft interrupt: events first, then SCO, then ACL data, then sent SCO packets, a packet at a time so
// that a burst of data never holds back an event.
static void hci_intr(void* arg)
{
    auto* unit = static_cast<hci_unit*>(arg);
    mutex_guard held(bt_lock);
    for (;;) {
        enum { EVENT, ACL, SCO, SCO_DONE } kind;
        mbuf* m;
        {
            mutex_guard queues(&unit->hu_lock);
            if ((m = unit->hu_eventq.take())) {
                unit->hu_eventqlen--;
                kind = EVENT;
            } else if ((m = unit->hu_scorxq.take())) {
                unit->hu_scorxqlen--;
                kind = SCO;
            } else if ((m = unit->hu_aclrxq.take())) {
                unit->hu_aclrxqlen--;
                kind = ACL;
            } else if ((m = unit->hu_scodone.take()))
                kind = SCO_DONE;
            else
                return;
        }
        if (kind == SCO_DONE) {
            auto* link = static_cast<hci_link*>(m->pkthdr.context);
            if (unit->hu_links.contains(link))
                hci_sco_complete(link, 1);
            unit->hu_sco_credits++;
            m_freem(m);
            continue;
        }
        m->flags |= HCI_MF_RECEIVED;
        hci_mtap(m, unit);
        if (kind == EVENT)
            hci_event(m, unit);
        else if (kind == ACL)
            hci_acl_recv(m, unit);
        else
            hci_sco_recv(m, unit);
    }
}

static bool hci_input(hci_unit* unit, mbuf* m, hci_pktq& queue, uint16_t& length, int maximum)
{
    mutex_guard queues(&unit->hu_lock);
    if (length > maximum || !unit->hu_softint) {
        m_freem(m);
        return false;
    }
    queue.put(m);
    length++;
    softint_schedule(unit->hu_softint);
    return true;
}

bool hci_input_event(hci_unit* unit, mbuf* m)
{
    return hci_input(unit, m, unit->hu_eventq, unit->hu_eventqlen, hci_eventq_max);
}

bool hci_input_acl(hci_unit* unit, mbuf* m)
{
    return hci_input(unit, m, unit->hu_aclrxq, unit->hu_aclrxqlen, hci_aclrxq_max);
}

bool hci_input_sco(hci_unit* unit, mbuf* m)
{
    return hci_input(unit, m, unit->hu_scorxq, unit->hu_scorxqlen, hci_scorxq_max);
}

bool hci_complete_sco(hci_unit* unit, mbuf* m)
{
    mutex_guard queues(&unit->hu_lock);
    if (!unit->hu_softint) {
        m_freem(m);
        return false;
    }
    unit->hu_scodone.put(m);
    softint_schedule(unit->hu_softint);
    return true;
}

int hci_send_cmd(hci_unit* unit, uint16_t opcode, const void* params, uint8_t length)
{
    mbuf* m = m_gethdr(MB_DONTWAIT, MBT_DATA);
    if (!m)
        return ENOMEM;
    const uint8_t header[HCI_CMD_HEADER_SIZE] = {HCI_CMD_PKT, uint8_t(opcode), uint8_t(opcode >> 8), length};
    m->len = m->pkthdr.len = 0;
    m_copyback(m, 0, sizeof header, header);
    if (length)
        m_copyback(m, sizeof header, length, params);
    if (m->pkthdr.len != int(sizeof header + length)) {
        m_freem(m);
        return ENOMEM;
    }
    m->pkthdr.context = nullptr; // no raw socket waits for it
    if (unit->hu_cmd_credits)
        hci_output_cmd(unit, m);
    else
        unit->hu_cmdwait.put(m);
    return 0;
}

void hci_num_cmds(hci_unit* unit, uint8_t count)
{
    unit->hu_cmd_credits = count;
    while (unit->hu_cmd_credits && !unit->hu_cmdwait.empty())
        hci_output_cmd(unit, unit->hu_cmdwait.take());
}

void hci_output_cmd(hci_unit* unit, mbuf* m)
{
    hci_mtap(m, unit);
    if (unit->hu_cmd_credits)
        unit->hu_cmd_credits--;
    // A command from a raw socket held room in its send buffer until now.
    if (auto* so = static_cast<socket*>(std::exchange(m->pkthdr.context, nullptr)))
        hci_drop(so);
    unit->hu_ops->output_cmd(unit->hu_dev, m);
}

void hci_output_acl(hci_unit* unit, mbuf* m)
{
    hci_mtap(m, unit);
    if (unit->hu_acl_credits)
        unit->hu_acl_credits--;
    unit->hu_ops->output_acl(unit->hu_dev, m);
}

void hci_output_sco(hci_unit* unit, mbuf* m)
{
    hci_mtap(m, unit);
    if (unit->hu_sco_credits)
        unit->hu_sco_credits--;
    unit->hu_ops->output_sco(unit->hu_dev, m);
}
