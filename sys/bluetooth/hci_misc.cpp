// What a unit remembers of remote devices, and the choice of unit for a destination.
#include "abi/errno.h"
#include "bluetooth/hci.h"
#include "kern/alloc/kmem.h"
#include "kern/time/time.h"

int hci_memo_expiry = 600;
int hci_memo_max = 256;

hci_memo* hci_memo_find(hci_unit* unit, const bdaddr* addr)
{
    // By the uptime: a memo's age does not jump when the wall clock is set.
    timeval now;
    microuptime(&now);
    hci_memo* found = nullptr;
    for (hci_memo* memo : unit->hu_memos.removable()) {
        if (memo->hm_time.tv_sec + hci_memo_expiry < now.tv_sec)
            hci_memo_free(memo);
        else if (!found && memo->hm_bdaddr == *addr)
            found = memo;
    }
    return found;
}

// The list runs from the newest memo to the oldest: one renewed moves to the front, and past the bound the
// last one goes, so that a neighbourhood of ever new addresses cannot fill memory within the expiry.
hci_memo* hci_memo_new(hci_unit* unit, const bdaddr* addr)
{
    hci_memo* memo = hci_memo_find(unit, addr);
    if (memo) {
        unit->hu_memos.remove(memo);
    } else {
        memo = static_cast<hci_memo*>(kmem_zalloc(sizeof(hci_memo), KM_NOSLEEP));
        if (!memo)
            return nullptr;
        memo->hm_bdaddr = *addr;
        const size_t bound = size_t(max(hci_memo_max, 1));
        for (size_t held = unit->hu_memos.count(); held >= bound; --held)
            hci_memo_free(unit->hu_memos.last());
    }
    unit->hu_memos.push_front(memo);
    microuptime(&memo->hm_time);
    return memo;
}

void hci_memo_free(hci_memo* memo)
{
    for (hci_unit* unit : hci_unit_list)
        if (unit->hu_memos.contains(memo)) {
            unit->hu_memos.remove(memo);
            break;
        }
    kmem_free(memo, sizeof *memo);
}

int hci_route_lookup(bdaddr* source, const bdaddr* destination)
{
    if (hci_unit_list.empty())
        return EHOSTUNREACH;
    auto up = [](const hci_unit* unit) { return unit->hu_flags & HCI_UNIT_UP; };
    hci_unit* chosen = hci_unit_list.find(
        [&](hci_unit* unit) { return up(unit) && hci_link_lookup_bdaddr(unit, destination, HCI_LINK_ACL); });
    if (!chosen)
        chosen = hci_unit_list.find(
            [&](hci_unit* unit) { return up(unit) && hci_memo_find(unit, destination) != nullptr; });
    if (!chosen)
        chosen = hci_unit_list.find(up);
    if (!chosen)
        return EHOSTUNREACH;
    *source = chosen->hu_bdaddr;
    return 0;
}
