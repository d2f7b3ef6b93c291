// A controller that keeps what the unit gives it, for tests of the layers above the driver.
#pragma once

#include <initializer_list>

#include "bluetooth/hci.h"

struct bt_sent_packets {
    static constexpr int KEPT = 8; // the last ones
    uint8_t bytes[KEPT][80];
    int length[KEPT];
    int count;

    const uint8_t* last() const { return bytes[(count - 1) % KEPT]; }
    const uint8_t* at(int i) const { return bytes[i % KEPT]; }
};

extern bt_sent_packets bt_sent_acl, bt_sent_cmd, bt_sent_sco;
extern const hci_controller_ops bt_stand_in;

// A unit on the stand-in, up, with the address ending in `last`.
hci_unit* bt_stand_in_unit(uint8_t last);
void bt_stand_in_detach(hci_unit* unit);

// Runs `body` (given the unit) on a fresh unit with bt_lock held, then detaches the unit. A check that fails
// in the body ends the body only.
template <typename Body>
void bt_with_stand_in_unit(uint8_t last, Body body)
{
    hci_unit* unit = bt_stand_in_unit(last);
    {
        mutex_guard held(bt_lock);
        body(unit);
    }
    bt_stand_in_detach(unit);
}

// Gives the unit `count` ACL buffers of `mtu` bytes, all free. The caller holds bt_lock.
void bt_stand_in_acl_buffers(hci_unit* unit, uint16_t mtu, uint16_t count);

// An ACL link of the unit to `remote`, open at `handle`. The caller holds bt_lock and frees the link.
hci_link* bt_stand_in_link(hci_unit* unit, const bdaddr& remote, uint16_t handle);

// An event packet as the controller hands it up: type, code, length, then the parameters.
mbuf* bt_stand_in_event(uint8_t code, std::initializer_list<uint8_t> params);
