// The radix tree against a list of prefixes searched from end to end: each input is a run of adds, deletes
// and look-ups, three bytes an operation, over Internet-shaped keys.
#include <map>
#include <memory>

#include "net/radix.h"

namespace {

// HOST is one more than the longest mask, so a host route and a route with a 32-bit mask are
// separate entries. OFFSET_BITS skips the four bytes that make_key puts before the address.
constexpr unsigned OFFSET_BITS = 32, KEY_LENGTH = 16, HOST = 33;

struct key16 {
    uint8_t bytes[KEY_LENGTH];
};

// The address goes in at byte 4, most significant byte first, so that the tree meets its bits in
// prefix order.
key16 make_key(uint32_t address, bool mask = false)
{
    key16 key{};
    key.bytes[0] = mask ? 8 : KEY_LENGTH;
    key.bytes[1] = mask ? 0 : 2;
    for (int i = 0; i < 4; i++)
        key.bytes[4 + i] = address >> (24 - 8 * i);
    return key;
}

// Both ends are handled apart because a shift by 32 is undefined; HOST gets all ones too. 24 bits
// give 0xffffff00.
uint32_t prefix_mask(unsigned bits) { return bits == 0 ? 0 : bits >= 32 ? ~0u : ~0u << (32 - bits); }

// The tree links these nodes directly, so an entry must stay where it is until its route is
// deleted.
struct entry {
    radix_node nodes[2];
    key16 key, mask;
};

using model = std::map<std::pair<uint32_t, unsigned>, std::unique_ptr<entry>>;

// Few distinct addresses, so that operations meet: two bytes pick among nested networks.
uint32_t address_of(uint8_t high, uint8_t low)
{
    // A high byte of 0x06 and a low byte of 7 give 10.2.1.7.
    return 0x0a000000u | uint32_t(high & 0x3) << 16 | uint32_t(high >> 2 & 0x3) << 8 | low;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    radix_node_head head;
    rn_inithead(&head, OFFSET_BITS, KEY_LENGTH);
    model routes;
    for (size_t at = 0; at + 3 <= size; at += 3) {
        const uint8_t op = bytes[at], high = bytes[at + 1], low = bytes[at + 2];
        // An odd op means a host route. An op of 0x30 is an add with a 24-bit mask.
        const unsigned bits = op % 2 ? HOST : (op >> 1) % 33;
        const uint32_t address = address_of(high, low);
        const auto slot = std::make_pair(address & prefix_mask(bits), bits);
        switch (op >> 6) {
        case 0:
        case 1: {
            auto e = std::make_unique<entry>();
            e->key = make_key(address);
            e->mask = make_key(prefix_mask(bits), true);
            radix_node* added = rn_addroute(&e->key, bits == HOST ? nullptr : &e->mask, &head, e->nodes);
            // An add must fail exactly when the prefix is already there. The new entry is then
            // freed, so the tree must not have kept any of it.
            KASSERT((added != nullptr) == !routes.count(slot));
            if (added)
                routes[slot] = std::move(e);
            break;
        }
        case 2: {
            const key16 key = make_key(address), mask = make_key(prefix_mask(bits), true);
            radix_node* gone = rn_delete(&key, bits == HOST ? nullptr : &mask, &head);
            auto found = routes.find(slot);
            KASSERT(gone == (found == routes.end() ? nullptr : found->second->nodes));
            if (found != routes.end())
                routes.erase(found);
            break;
        }
        default: {
            const key16 key = make_key(address);
            const entry* best = nullptr;
            unsigned best_bits = 0;
            // The longest matching prefix wins, and HOST, being 33, beats a 32-bit mask.
            for (auto& [where, e] : routes)
                if ((address & prefix_mask(where.second)) == where.first &&
                    (!best || where.second > best_bits)) {
                    best = e.get();
                    best_bits = where.second;
                }
            KASSERT(rn_match(&key, &head) == (best ? best->nodes : nullptr));
        }
        }
        KASSERT(head.rnh_count == routes.size());
    }
    // Each entry leaves the tree before its memory is freed.
    while (!routes.empty()) {
        entry* e = routes.begin()->second.get();
        KASSERT(rn_delete(&e->key, routes.begin()->first.second == HOST ? nullptr : &e->mask, &head) ==
                e->nodes);
        routes.erase(routes.begin());
    }
    KASSERT(head.rnh_root == nullptr && head.rnh_spares == nullptr);
    return 0;
}
