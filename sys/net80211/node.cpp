// 802.11 nodes: the scan and station tables, lookups, creation, references and the scan-table timeout.
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/time/time.h"
#include "net80211/wlan.h"

// Keeps reference-counted records of 802.11 peers in two tables, with a list for walks and hash
// chains for lookups by address. Attach installs default callbacks, late attach builds the tables
// and the first bss node, and after that the lookups match frames to nodes, a received frame from
// an unknown peer falling back to the bss node. Creation links a node under its table's own
// reference; reclaiming drops that reference and unlinks the node, and whichever path drops the
// last one ends in free_node_now. Key map entries hold references of their own, so clearing an
// entry and dropping its count belong together.
#define NODE_NOTE(ic, ...)                                                                                   \
    do {                                                                                                     \
        if (ieee80211_msg(ic, IEEE80211_MSG_NODE))                                                           \
            printf(__VA_ARGS__);                                                                             \
    } while (0)

// The last address byte picks the chain, as it varies most between devices of one maker: a last
// byte of 0x47 is 71, and 71 % 32 gives chain 7. Nodes with the same address therefore share a
// chain, which the channel and SSID lookups depend on.
static unsigned node_hash(const uint8_t* mac)
{
    return mac[IEEE80211_ADDR_LEN - 1] % IEEE80211_NODE_HASHSIZE;
}

static const char* table_name(const ieee80211_node_table* nt) { return nt ? nt->nt_name : "<gone>"; }

int ieee80211_nodes_in_use;

// Every node is counted, of all instances together, so that one an instance leaves behind when it goes shows.
static ieee80211_node* counted_node_alloc(ieee80211com* ic, ieee80211_node_table* nt)
{
    ieee80211_node* ni = ic->ic_node_alloc(nt);
    if (ni != nullptr) {
        // The increment is a plain read and write, so interrupts at IPL_VM are held off for it;
        // free_node_now does the same for the decrement.
        spl_guard vm(IPL_VM);
        ieee80211_nodes_in_use++;
    }
    return ni;
}

// The size passed to the allocator is worked out again from the copy's own length byte plus the
// two header bytes, so that byte must not change while the copy is owned. An empty slot stays
// null.
void ieee80211_freeie(uint8_t** slot)
{
    if (*slot)
        kmem_intr_free(*slot, size_t((*slot)[1]) + 2);
    *slot = nullptr;
}

// Copies a whole element, header included: a length byte of 22 means 24 bytes.
void ieee80211_saveie(uint8_t** slot, const uint8_t* ie)
{
    const size_t size = size_t(ie[1]) + 2;
    // A copy of the same length is overwritten in place. Any other length needs a new buffer,
    // because ieee80211_freeie computes the size to free from the length byte.
    if (*slot == nullptr || (*slot)[1] != ie[1]) {
        ieee80211_freeie(slot);
        *slot = static_cast<uint8_t*>(kmem_intr_alloc(size, KM_NOSLEEP));
        // The old copy is already gone here, so a failed allocation leaves the slot null rather
        // than holding the earlier element.
        if (*slot == nullptr)
            return;
    }
    memcpy(*slot, ie, size);
}

// The default node callbacks.

static ieee80211_node* node_alloc(ieee80211_node_table*)
{
    // The zero fill matters: a new node must start with a null table pointer, no flags, empty
    // fragment slots and null element copies, since the creation code doesn't set all of these.
    return static_cast<ieee80211_node*>(kmem_intr_zalloc(sizeof(ieee80211_node), KM_NOSLEEP));
}

// Strips a node of what it owns besides its element copies and its own record, which
// ieee80211_node_free_sized releases afterwards. The node's ni_ic must still be valid.
static void node_cleanup(ieee80211_node* ni)
{
    ieee80211com* ic = ni->ni_ic;
    if (ni->ni_flags & IEEE80211_NODE_PWR_MGT) {
        // The count of dozing stations is kept for a host AP, and the test against zero stops it
        // from wrapping.
        if (ic->ic_opmode == IEEE80211_M_HOSTAP && ic->ic_ps_sta > 0)
            ic->ic_ps_sta--;
        ni->ni_flags &= uint16_t(~IEEE80211_NODE_PWR_MGT);
        if (ieee80211_msg(ic, IEEE80211_MSG_POWER))
            ieee80211_note_mac(ic, ni->ni_macaddr, "power save mode off, %u sta's in ps mode\n",
                               ic->ic_ps_sta);
    }
    ni->ni_flags &= uint16_t(~IEEE80211_NODE_AREF);

    // Remembered before the queue is drained, because the traffic indication needs clearing only
    // if frames were waiting.
    const bool held = ni->ni_savedq.ifq_len > 0;
    while (mbuf* m = ifq_take(&ni->ni_savedq))
        m_freem(m);
    if (held && ic->ic_set_tim)
        ic->ic_set_tim(ni, 0);

    // Cleared after the ic_set_tim call above, which finds the station's bit from this association
    // ID.
    ni->ni_associd = 0;
    if (ni->ni_challenge) {
        kmem_intr_free(ni->ni_challenge, IEEE80211_CHALLENGE_LEN);
        ni->ni_challenge = nullptr;
    }
    for (mbuf*& frag : ni->ni_rxfrag) {
        m_freem(frag);
        frag = nullptr;
    }
    // The key goes last, and its key map entry with it. This may take the station table's node
    // lock, or run with it already held.
    ieee80211_node_delucastkey(ni);
}

void ieee80211_node_free_sized(ieee80211_node* ni, size_t size)
{
    // The cleanup callback reads the node and its ni_ic, so it has to run before the record is
    // released. The size must be the one the node was allocated with, which is why a driver with a
    // larger node supplies its own.
    ni->ni_ic->ic_node_cleanup(ni);
    ieee80211_freeie(&ni->ni_wpa_ie);
    ieee80211_freeie(&ni->ni_wme_ie);
    kmem_intr_free(ni, size);
}

static void node_free(ieee80211_node* ni) { ieee80211_node_free_sized(ni, sizeof(ieee80211_node)); }

static uint8_t node_getrssi(const ieee80211_node* ni) { return ni->ni_rssi; }

// Sets or clears a station's bit in the traffic indication map. Calling it twice with the same
// value changes nothing the second time, which keeps ic_ps_pending equal to the number of bits set
// here.
int ieee80211_set_tim(ieee80211_node* ni, int set)
{
    ieee80211com* ic = ni->ni_ic;
    if (ic->ic_opmode != IEEE80211_M_HOSTAP && ic->ic_opmode != IEEE80211_M_IBSS)
        panic("operating mode %u", ic->ic_opmode);
    // The top two bits of the stored ID are masked off: 0xc025 becomes 37, which lives in byte 4
    // (37 / 8) as bit 5 (37 % 8), mask 0x20.
    const uint16_t aid = IEEE80211_AID(ni->ni_associd);
    if (aid >= ic->ic_max_aid)
        panic("bogus aid %u, max %u", aid, ic->ic_max_aid);
    spin_guard held(ic->ic_beaconlock);
    const bool isset = ic->ic_tim_bitmap[aid / 8] & (1 << aid % 8);
    if (bool(set) != isset) {
        if (set) {
            ic->ic_tim_bitmap[aid / 8] |= uint8_t(1 << aid % 8);
            ic->ic_ps_pending++;
        } else {
            ic->ic_tim_bitmap[aid / 8] &= uint8_t(~(1 << aid % 8));
            ic->ic_ps_pending--;
        }
        // Raised only on a real change, to mark that the map differs from what was there before.
        ic->ic_flags |= IEEE80211_F_TIMUPDATE;
    }
    return 0;
}

// Freeing and reclaiming. The table lock is held where its name says so.

static void free_node_now(ieee80211_node* ni)
{
    ieee80211com* ic = ni->ni_ic;
    ieee80211_node_table* nt = ni->ni_table;
    NODE_NOTE(ic, "%s %p<%s> in %s table\n", "_ieee80211_free_node", static_cast<void*>(ni),
              ether_sprintf(ni->ni_macaddr), table_name(nt));
    // An association ID of zero means none was given out. The bitmap test covers an instance whose
    // bitmap doesn't exist.
    if (ni->ni_associd && ic->ic_aid_bitmap)
        ieee80211_aid_clr(ic, IEEE80211_AID(ni->ni_associd));
    if (nt) {
        nt->nt_node.remove(ni);
        node_hash_chain::remove(ni);
        ni->ni_table = nullptr;
    }
    ic->ic_node_free(ni);
    spl_guard vm(IPL_VM);
    ieee80211_nodes_in_use--;
}

// Drops a reference and tells whether it was the last. In that case the count is put back to 1, so
// the node goes through its cleanup with a live count: 2 becomes 1 and returns false, while 1 goes
// to 0, back to 1, and returns true. The caller must then free the node.
bool ieee80211_node_dectestref(ieee80211_node* ni)
{
    if (atomic_dec_uint_nv(&ni->ni_refcnt) == 0) {
        atomic_inc_uint(&ni->ni_refcnt);
        return true;
    }
    return false;
}

void ieee80211_free_node(ieee80211_node* ni)
{
    ieee80211_node_table* nt = ni->ni_table;
    // A node outside the tables can't be found by a lookup, so there are no links to guard and the
    // count alone decides.
    if (nt == nullptr) {
        if (ieee80211_node_dectestref(ni))
            free_node_now(ni);
        return;
    }
    // Holding the lock across the decrement keeps a lookup from taking a new reference between the
    // count reaching its end and the node leaving its chain.
    spin_guard held(nt->nt_nodelock);
    if (ieee80211_node_dectestref(ni)) {
        free_node_now(ni);
        return;
    }
    // A last reference that is the key map's own goes with it.
    const uint16_t keyix = ni->ni_ucastkey.wk_rxkeyix;
    if (ni->ni_refcnt == 1 && nt->nt_keyixmap && keyix < nt->nt_keyixmax && nt->nt_keyixmap[keyix] == ni) {
        NODE_NOTE(ni->ni_ic, "%s: %p<%s> clear key map entry", __func__, static_cast<void*>(ni),
                  ether_sprintf(ni->ni_macaddr));
        // The entry is cleared before the node is freed; otherwise ieee80211_node_delucastkey
        // could find it during cleanup and drop the same reference a second time.
        nt->nt_keyixmap[keyix] = nullptr;
        // The result is ignored because the count is known to be 1, and the call leaves it at 1
        // for the cleanup.
        ieee80211_node_dectestref(ni);
        free_node_now(ni);
    }
}

// Takes a node out of its table and drops the references the table side holds: the key map's, if
// there is one, then the table's own. With one outside holder the count goes 3, 2, 1, and the node
// lives on unlinked until that holder calls ieee80211_free_node.
void ieee80211_node_reclaim(ieee80211_node_table* nt, ieee80211_node* ni)
{
    if (!mutex_owned(&nt->nt_nodelock))
        panic("%s: IEEE80211_LOCK not held", __func__);
    NODE_NOTE(ni->ni_ic, "%s: remove %p<%s> from %s table, refcnt %d\n", __func__, static_cast<void*>(ni),
              ether_sprintf(ni->ni_macaddr), nt->nt_name, int(ni->ni_refcnt) - 1);
    const uint16_t keyix = ni->ni_ucastkey.wk_rxkeyix;
    if (nt->nt_keyixmap && keyix < nt->nt_keyixmax && nt->nt_keyixmap[keyix] == ni) {
        nt->nt_keyixmap[keyix] = nullptr;
        // A plain decrement is enough, because the table's own reference is still counted and is
        // dropped just below.
        atomic_dec_uint(&ni->ni_refcnt);
    }
    if (ieee80211_node_dectestref(ni)) {
        free_node_now(ni);
    } else {
        // Another holder still needs the node. Anyone who saw the table pointer in
        // ieee80211_free_node is waiting for this lock, so the node stays in memory while it is
        // unlinked. Clearing ni_table makes later releases take the path without a lock.
        nt->nt_node.remove(ni);
        node_hash_chain::remove(ni);
        ni->ni_table = nullptr;
    }
}

// Empties the table with its node lock held by the caller. Nodes that others still reference leave
// the table but stay allocated, so pointers such as ic_bss remain usable afterwards.
void ieee80211_free_allnodes_locked(ieee80211_node_table* nt)
{
    ieee80211com* ic = nt->nt_ic;
    NODE_NOTE(ic, "%s: free all nodes in %s table\n", __func__, nt->nt_name);
    // Reclaiming removes the head in either of its outcomes, so asking for the first node again
    // moves the loop forward and ends it.
    while (ieee80211_node* ni = nt->nt_node.first()) {
        if (ni->ni_associd) {
            // The authenticator hears of the departure while the node is still linked and has its
            // association ID.
            if (ic->ic_auth && ic->ic_auth->ia_node_leave)
                ic->ic_auth->ia_node_leave(ic, ni);
            if (ic->ic_aid_bitmap)
                ieee80211_aid_clr(ic, IEEE80211_AID(ni->ni_associd));
        }
        ieee80211_node_reclaim(nt, ni);
    }
    ieee80211_reset_erp(ic);
}

void ieee80211_node_table_reset(ieee80211_node_table* nt)
{
    NODE_NOTE(nt->nt_ic, "%s %s table\n", __func__, nt->nt_name);
    spin_guard held(nt->nt_nodelock);
    // Zero stops the table's timeout; the scan timeout routine sets the timer again when it runs.
    nt->nt_inact_timer = 0;
    ieee80211_free_allnodes_locked(nt);
}

static void node_table_init(ieee80211com* ic, ieee80211_node_table* nt, const char* name, int inact,
                            int keyixmax, void (*timeout)(ieee80211_node_table*))
{
    NODE_NOTE(ic, "%s %s table, inact %u\n", "ieee80211_node_table_init", name, inact);
    nt->nt_ic = ic;
    mutex_init(&nt->nt_nodelock, MUTEX_DEFAULT, IPL_VM);
    mutex_init(&nt->nt_scanlock, MUTEX_DEFAULT, IPL_VM);
    nt->nt_node = {};
    for (auto& chain : nt->nt_hash)
        chain = {};
    nt->nt_name = name;
    // Nodes start zero-filled with generation 0. Iteration increments this before use, so its
    // first pass runs as generation 2 and sees new nodes as unvisited.
    nt->nt_scangen = 1;
    nt->nt_inact_init = inact;
    nt->nt_timeout = timeout;
    nt->nt_keyixmax = keyixmax;
    // A size of 0, as the scan table uses, gives no map. That is why users of the map test the
    // pointer before the index.
    nt->nt_keyixmap = keyixmax > 0 ? kmem_new_array<ieee80211_node*>(size_t(keyixmax)) : nullptr;
}

static void ieee80211_node_table_cleanup(ieee80211_node_table* nt)
{
    {
        // The inner block ends the guard before the mutexes are destroyed further down.
        spin_guard held(nt->nt_nodelock);
        ieee80211_free_allnodes_locked(nt);
        for (int i = 0; nt->nt_keyixmap && i < nt->nt_keyixmax; i++)
            if (nt->nt_keyixmap[i])
                printf("%s: %s[%u] still active\n", __func__, nt->nt_name, unsigned(i));
    }
    // The size must match the allocation, so nt_keyixmax has to stay as node_table_init set it.
    kmem_delete_array(nt->nt_keyixmap, size_t(nt->nt_keyixmax));
    nt->nt_keyixmap = nullptr;
    mutex_destroy(&nt->nt_nodelock);
    mutex_destroy(&nt->nt_scanlock);
}

// Creation.

static void setup_node(ieee80211_node_table* nt, ieee80211_node* ni, const uint8_t* mac)
{
    ieee80211com* ic = nt->nt_ic;
    NODE_NOTE(ic, "%s %p<%s> in %s table\n", "ieee80211_setup_node", static_cast<void*>(ni),
              ether_sprintf(mac), nt->nt_name);
    ieee80211_addr_copy(ni->ni_macaddr, mac);
    // This one reference belongs to the table, not to whoever asked for the node.
    ni->ni_refcnt = 1;
    ni->ni_chan = IEEE80211_CHAN_ANYC;
    ni->ni_authmode = WLAN_AUTH_OPEN;
    ni->ni_txpower = ic->ic_txpowlimit;
    ieee80211_crypto_resetkey(ic, &ni->ni_ucastkey, IEEE80211_KEYIX_NONE);
    // Inactivity is counted in timeout passes of 15 seconds, so 20 for the scan table means about
    // 300 seconds.
    ni->ni_inact = ni->ni_inact_reload = int16_t(nt->nt_inact_init);
    ni->ni_savedq.ifq_maxlen = IEEE80211_PS_MAX_QUEUE;
    ni->ni_ic = ic;

    spin_guard held(nt->nt_nodelock);
    // The list gets new nodes at its tail and the chain at its head. Of several nodes with one
    // address, a chain lookup meets the newest first. No check for an existing node with this
    // address is made here.
    nt->nt_node.push_back(ni);
    nt->nt_hash[node_hash(mac)].push_front(ni);
    ni->ni_table = nt;
}

// Returns a node that is already linked and carries just the table's reference. A caller that
// wants to keep the pointer must add one with ieee80211_ref_node, as ieee80211_reset_bss does.
ieee80211_node* ieee80211_alloc_node(ieee80211_node_table* nt, const uint8_t mac[WLAN_ADDR_LEN])
{
    ieee80211com* ic = nt->nt_ic;
    ieee80211_node* ni = counted_node_alloc(ic, nt);
    if (ni == nullptr) {
        IEEE80211_STAT(ic, rx_node_alloc);
        return nullptr;
    }
    ni->ni_ic = ic;
    setup_node(nt, ni, mac);
    return ni;
}

// The channel a node made from the bss node starts on, and that channel's rates.
static void inherit_channel(ieee80211com* ic, ieee80211_node* ni)
{
    ieee80211_channel* chan = ic->ic_bss->ni_chan;
    // The wildcard channel has no mode to look rates up by, so the current channel stands in for
    // it.
    if (chan == IEEE80211_CHAN_ANYC)
        chan = ic->ic_curchan;
    ni->ni_chan = chan;
    ni->ni_rates = ic->ic_sup_rates[ieee80211_chan2mode(ic, chan)];
}

// Copies settings but no key, so the new node keeps the empty key it was created with. It also
// carries the settings from the old bss node to the new one when the bss is reset.
static void inherit_security(ieee80211_node* ni, const ieee80211_node* bss)
{
    ni->ni_authmode = bss->ni_authmode;
    ni->ni_txpower = bss->ni_txpower;
    ni->ni_vlan = bss->ni_vlan;
    ni->ni_rsn = bss->ni_rsn;
}

// The SSID, beacon interval and capabilities are not taken over; ieee80211_add_neighbor fills
// those from the received frame. Like ieee80211_alloc_node, it adds no reference for the caller,
// and it needs ic_bss to be set.
ieee80211_node* ieee80211_dup_bss(ieee80211_node_table* nt, const uint8_t mac[WLAN_ADDR_LEN])
{
    ieee80211com* ic = nt->nt_ic;
    ieee80211_node* ni = ieee80211_alloc_node(nt, mac);
    if (ni == nullptr)
        return nullptr;
    inherit_security(ni, ic->ic_bss);
    ieee80211_addr_copy(ni->ni_bssid, ic->ic_bss->ni_bssid);
    inherit_channel(ic, ni);
    return ni;
}

// Makes a node that no lookup can find. The station table is passed to the allocation callback,
// but the node is not linked into it, so the single reference is the caller's and one
// ieee80211_free_node destroys the node.
ieee80211_node* ieee80211_tmp_node(ieee80211com* ic, const uint8_t mac[WLAN_ADDR_LEN])
{
    ieee80211_node* ni = counted_node_alloc(ic, &ic->ic_sta);
    if (ni == nullptr) {
        IEEE80211_STAT(ic, rx_node_alloc);
        return nullptr;
    }
    NODE_NOTE(ic, "%s %p<%s>\n", __func__, static_cast<void*>(ni), ether_sprintf(mac));
    ni->ni_ic = ic;
    ieee80211_addr_copy(ni->ni_macaddr, mac);
    ieee80211_addr_copy(ni->ni_bssid, ic->ic_bss->ni_bssid);
    ni->ni_refcnt = 1;
    ni->ni_txpower = ic->ic_bss->ni_txpower;
    inherit_channel(ic, ni);
    ieee80211_crypto_resetkey(ic, &ni->ni_ucastkey, IEEE80211_KEYIX_NONE);
    ni->ni_savedq.ifq_maxlen = IEEE80211_PS_MAX_QUEUE;
    ni->ni_table = nullptr;
    return ni;
}

ieee80211_node* ieee80211_fakeup_adhoc_node(ieee80211_node_table* nt, const uint8_t mac[WLAN_ADDR_LEN])
{
    ieee80211com* ic = nt->nt_ic;
    ieee80211_node* ni = ieee80211_dup_bss(nt, mac);
    if (ni == nullptr)
        return nullptr;
    // Replaces the channel's full rate set from ieee80211_dup_bss with the one the bss node uses.
    // It has to come before ic_newassoc, so that the callback sees the final rates.
    ni->ni_rates = ic->ic_bss->ni_rates;
    if (ic->ic_newassoc)
        ic->ic_newassoc(ni, 1);
    // The peer may exchange data at once, without an authentication exchange first.
    ieee80211_node_authorize(ni);
    return ni;
}

void ieee80211_init_neighbor(ieee80211com* ic, ieee80211_node* ni, const void* wh0,
                             const ieee80211_scan_params* sp, int isnew)
{
    const ieee80211_frame* wh = static_cast<const ieee80211_frame*>(wh0);
    // The element is a type byte, a length byte and the name. The length is clamped to the size of
    // ni_essid before the copy, and the stored name has no terminator.
    ni->ni_esslen = min<uint8_t>(sp->sp_ssid[1], WLAN_NWID_LEN);
    memcpy(ni->ni_essid, sp->sp_ssid + 2, ni->ni_esslen);
    ieee80211_addr_copy(ni->ni_bssid, wh->i_addr3);
    if (sp->sp_tstamp)
        memcpy(ni->ni_tstamp, sp->sp_tstamp, sizeof(ni->ni_tstamp));
    ni->ni_intval = sp->sp_bintval;
    ni->ni_capinfo = sp->sp_capinfo;
    // The channel comes from the bss node, not from sp_chan or sp_bchan.
    ni->ni_chan = ic->ic_bss->ni_chan;
    ni->ni_fhdwell = sp->sp_fhdwell;
    ni->ni_fhindex = sp->sp_fhindex;
    ni->ni_erp = sp->sp_erp;
    ni->ni_timoff = sp->sp_timoff;
    // An element missing from the frame leaves an earlier copy in place, which matters when a node
    // that already exists is refreshed.
    if (sp->sp_wme)
        ieee80211_saveie(&ni->ni_wme_ie, sp->sp_wme);
    if (sp->sp_wpa)
        ieee80211_saveie(&ni->ni_wpa_ie, sp->sp_wpa);
    // The rates element is read without a null test, so the caller must supply sp_rates; sp_xrates
    // may be null.
    ieee80211_setup_rates(ni, sp->sp_rates, sp->sp_xrates,
                          IEEE80211_F_DOSORT | IEEE80211_F_DONEGO | IEEE80211_F_DODEL);
    if (ic->ic_newassoc)
        ic->ic_newassoc(ni, isnew);
}

ieee80211_node* ieee80211_add_neighbor(ieee80211com* ic, const void* wh, const ieee80211_scan_params* sp)
{
    // The second address names the sender and becomes the node's key, while
    // ieee80211_init_neighbor stores the third as the BSSID.
    ieee80211_node* ni = ieee80211_dup_bss(&ic->ic_sta, static_cast<const ieee80211_frame*>(wh)->i_addr2);
    if (ni) {
        ieee80211_init_neighbor(ic, ni, wh, sp, 1);
        ieee80211_node_authorize(ni);
    }
    return ni;
}

// Joins the basic and extended rate elements into one set of at most 15 rates and returns what
// ieee80211_fix_rate makes of it under the given flags.
int ieee80211_setup_rates(ieee80211_node* ni, const uint8_t* rates, const uint8_t* xrates, int flags)
{
    ieee80211com* ic = ni->ni_ic;
    ieee80211_rateset* rs = &ni->ni_rates;
    *rs = {};
    rs->rs_nrates = min<uint8_t>(rates[1], WLAN_RATE_MAXSIZE);
    memcpy(rs->rs_rates, rates + 2, rs->rs_nrates);
    if (xrates) {
        unsigned nxrates = xrates[1];
        if (rs->rs_nrates + nxrates > WLAN_RATE_MAXSIZE) {
            // With 8 basic and 10 extended rates the sum of 18 is too large: 7 are taken, the last
            // 3 dropped, and the set ends at 15.
            const unsigned fits = WLAN_RATE_MAXSIZE - rs->rs_nrates;
            if (ieee80211_msg(ic, IEEE80211_MSG_XRATE))
                ieee80211_note_mac(ic, ni->ni_macaddr,
                                   "extended rate set too large; only using %u of %u rates\n", fits, nxrates);
            IEEE80211_STAT(ic, rx_rates_too_big);
            nxrates = fits;
        }
        memcpy(rs->rs_rates + rs->rs_nrates, xrates + 2, nxrates);
        rs->rs_nrates = uint8_t(rs->rs_nrates + nxrates);
    }
    return ieee80211_fix_rate(ni, flags);
}

// Lookups.

ieee80211_node* _ieee80211_find_node(ieee80211_node_table* nt, const uint8_t mac[WLAN_ADDR_LEN])
{
    // The caller must hold the lock because the match and the new reference have to be one step;
    // without it the node could be freed in between.
    if (!mutex_owned(&nt->nt_nodelock))
        panic("%s: IEEE80211_LOCK not held", __func__);
    for (ieee80211_node* ni : nt->nt_hash[node_hash(mac)])
        if (ieee80211_addr_eq(ni->ni_macaddr, mac))
            return ieee80211_ref_node(ni);
    return nullptr;
}

ieee80211_node* ieee80211_find_node(ieee80211_node_table* nt, const uint8_t mac[WLAN_ADDR_LEN])
{
    spin_guard held(nt->nt_nodelock);
    return _ieee80211_find_node(nt, mac);
}

// While scanning, or in station or monitor mode, peers are looked up in the scan table, which is
// also where the bss node is created.
static ieee80211_node_table* rx_table(ieee80211com* ic)
{
    if (ic->ic_opmode == IEEE80211_M_STA || ic->ic_opmode == IEEE80211_M_MONITOR ||
        (ic->ic_flags & IEEE80211_F_SCAN))
        return &ic->ic_scan;
    return &ic->ic_sta;
}

static const uint8_t* rx_key_address(const ieee80211_frame_min* wh)
{
    // Control frames such as ACK and CTS carry just one address, so the first is used for them. A
    // PS-Poll names its sender in the second. The subtype bits mean other things in other frame
    // types, so they count only together with the control type.
    const bool control = (wh->i_fc[0] & IEEE80211_FC0_TYPE_MASK) == IEEE80211_FC0_TYPE_CTL;
    const bool pspoll = (wh->i_fc[0] & IEEE80211_FC0_SUBTYPE_MASK) == IEEE80211_FC0_SUBTYPE_PS_POLL;
    return control && !pspoll ? wh->i_addr1 : wh->i_addr2;
}

ieee80211_node* ieee80211_find_rxnode(ieee80211com* ic, const void* wh)
{
    ieee80211_node_table* nt = rx_table(ic);
    ieee80211_node* ni = ieee80211_find_node(nt, rx_key_address(static_cast<const ieee80211_frame_min*>(wh)));
    // An unknown peer yields the bss node, referenced like a real match, so the caller releases
    // the result the same way in both cases.
    return ni ? ni : ieee80211_ref_node(ic->ic_bss);
}

// Like ieee80211_find_rxnode, but tries the key index reported for the frame first and fills the
// key map as it goes, so later frames under that key skip the hash lookup.
ieee80211_node* ieee80211_find_rxnode_withkey(ieee80211com* ic, const void* wh, uint16_t keyix)
{
    ieee80211_node_table* nt = rx_table(ic);
    spin_guard held(nt->nt_nodelock);
    if (nt->nt_keyixmap && keyix < nt->nt_keyixmax && nt->nt_keyixmap[keyix])
        return ieee80211_ref_node(nt->nt_keyixmap[keyix]);
    ieee80211_node* ni =
        _ieee80211_find_node(nt, rx_key_address(static_cast<const ieee80211_frame_min*>(wh)));
    if (ni == nullptr)
        return ieee80211_ref_node(ni = ic->ic_bss);
    const uint16_t rxkeyix = ni->ni_ucastkey.wk_rxkeyix;
    if (nt->nt_keyixmap && rxkeyix < nt->nt_keyixmax && nt->nt_keyixmap[rxkeyix] == nullptr) {
        NODE_NOTE(ic, "%s: add key map entry %p<%s> refcnt %d\n", __func__, static_cast<void*>(ni),
                  ether_sprintf(ni->ni_macaddr), int(ni->ni_refcnt) + 1);
        // The entry takes its own reference besides the caller's: a node held just by its table
        // goes to 2 with the lookup and 3 here. Only an empty slot is filled.
        nt->nt_keyixmap[rxkeyix] = ieee80211_ref_node(ni);
    }
    return ni;
}

ieee80211_node* ieee80211_find_txnode(ieee80211com* ic, const uint8_t mac[WLAN_ADDR_LEN])
{
    // A station sends through its access point, and a group address has no single peer, so both
    // use the bss node.
    if (ic->ic_opmode == IEEE80211_M_STA || ieee80211_is_multicast(mac))
        return ieee80211_ref_node(ic->ic_bss);
    ieee80211_node* ni = ieee80211_find_node(&ic->ic_sta, mac);
    if (ni)
        return ni;
    if (ic->ic_opmode == IEEE80211_M_IBSS || ic->ic_opmode == IEEE80211_M_AHDEMO) {
        ni = ieee80211_fakeup_adhoc_node(&ic->ic_sta, mac);
        // The new node carries just its table's reference, so the caller's is added here to match
        // the result of a successful lookup.
        return ni ? ieee80211_ref_node(ni) : nullptr;
    }
    if (ieee80211_msg(ic, IEEE80211_MSG_OUTPUT))
        ieee80211_note_mac(ic, mac, "no node, discard frame (%s)\n", __func__);
    IEEE80211_STAT(ic, tx_no_node);
    return nullptr;
}

ieee80211_node* ieee80211_find_node_with_channel(ieee80211_node_table* nt, const uint8_t mac[WLAN_ADDR_LEN],
                                                 ieee80211_channel* chan)
{
    spin_guard held(nt->nt_nodelock);
    // One address may have several nodes, for instance when it was heard on different channels.
    // Channels are compared by pointer, so the caller must pass the same entry the node stores.
    for (ieee80211_node* ni : nt->nt_hash[node_hash(mac)])
        if (ieee80211_addr_eq(ni->ni_macaddr, mac) && ni->ni_chan == chan) {
            ieee80211_ref_node(ni);
            NODE_NOTE(nt->nt_ic, "%s %p<%s> refcnt %d\n", __func__, static_cast<void*>(ni),
                      ether_sprintf(mac), int(ni->ni_refcnt));
            return ni;
        }
    return nullptr;
}

ieee80211_node* ieee80211_find_node_with_ssid(ieee80211_node_table* nt, const uint8_t mac[WLAN_ADDR_LEN],
                                              unsigned ssidlen, const uint8_t* ssid)
{
    // An all-zero address stands for any station: the whole list is then searched by SSID, oldest
    // node first.
    static constexpr uint8_t zero[IEEE80211_ADDR_LEN] = {};
    auto matches = [&](const ieee80211_node* ni) {
        return ni->ni_esslen == ssidlen && memcmp(ni->ni_essid, ssid, ssidlen) == 0;
    };
    spin_guard held(nt->nt_nodelock);
    ieee80211_node* found = nullptr;
    if (ieee80211_addr_eq(mac, zero))
        found = nt->nt_node.find(matches);
    else
        for (ieee80211_node* ni : nt->nt_hash[node_hash(mac)])
            if (ieee80211_addr_eq(ni->ni_macaddr, mac) && matches(ni)) {
                found = ni;
                break;
            }
    if (found) {
        ieee80211_ref_node(found);
        NODE_NOTE(nt->nt_ic, "%s %p<%s> refcnt %d\n", __func__, static_cast<void*>(found),
                  ether_sprintf(found->ni_macaddr), int(found->ni_refcnt));
    }
    return found;
}

// Chooses, among nodes sharing ni0's address, the one that best fits a beacon's channel and SSID.
// No reference count changes: the one the caller holds stays on ni0, even when another node is
// returned.
ieee80211_node* ieee80211_refine_node_for_beacon(ieee80211com* ic, ieee80211_node* ni0,
                                                 ieee80211_channel* chan, const uint8_t* ssid)
{
    ieee80211_node_table* nt = ni0->ni_table;
    if (nt == nullptr)
        return ni0;
    auto score = [&](const ieee80211_node* ni) {
        // An empty name on either side can't be compared, so it scores 1, between a mismatch at 0
        // and an exact match at 2. For a beacon named "lab", a node named "guest" scores 0, a
        // nameless one 1, and a node named "lab" wins with 2.
        if (ssid[1] == 0 || ni->ni_esslen == 0)
            return 1;
        if (ssid[1] == ni->ni_esslen && memcmp(ni->ni_essid, ssid + 2, ni->ni_esslen) == 0)
            return 2;
        return 0;
    };
    spin_guard held(nt->nt_nodelock);
    ieee80211_node* best = ni0;
    int best_score = score(ni0);
    // The walk begins after ni0, so nodes ahead of it on the chain are not considered.
    for (ieee80211_node* ni = node_hash_chain::next(ni0); ni; ni = node_hash_chain::next(ni)) {
        if (!ieee80211_addr_eq(ni->ni_macaddr, ni0->ni_macaddr) || ni->ni_ic != ic || ni->ni_chan != chan)
            continue;
        const int s = score(ni);
        // On a tie the earlier candidate stays, so ni0 is kept unless something fits strictly
        // better.
        if (s > best_score) {
            best = ni;
            best_score = s;
        }
    }
    return best;
}

void ieee80211_node_authorize(ieee80211_node* ni)
{
    ni->ni_flags |= IEEE80211_NODE_AUTH;
    // Only the reload value changes; the running count ni_inact keeps its current value until
    // something reloads it.
    ni->ni_inact_reload = int16_t(ni->ni_ic->ic_inact_run);
}

void ieee80211_node_unauthorize(ieee80211_node* ni) { ni->ni_flags &= uint16_t(~IEEE80211_NODE_AUTH); }

// Calls f for the table's nodes with no lock held, so f may itself use the lookups. Visited nodes
// are stamped with this walk's generation. A walk started meanwhile on the same table bumps the
// generation, and the older one then prints a message and stops early.
void ieee80211_iterate_nodes(ieee80211_node_table* nt, ieee80211_iter_func* f, void* arg)
{
    uint32_t gen;
    {
        spin_guard held(nt->nt_scanlock);
        gen = ++nt->nt_scangen;
    }
    for (;;) {
        {
            spin_guard held(nt->nt_scanlock);
            if (nt->nt_scangen != gen) {
                printf("%s: scan aborted %u\n", __func__, gen);
                return;
            }
        }
        ieee80211_node* ni;
        {
            spin_guard held(nt->nt_nodelock);
            // The search restarts at the head because the list may have changed while f ran,
            // making a saved position useless. Nodes added during the walk carry another
            // generation and are visited too.
            ni = nt->nt_node.find([gen](const ieee80211_node* n) { return n->ni_scangen != gen; });
            if (ni == nullptr)
                return;
            ni->ni_scangen = gen;
            // Keeps the node in memory during f, even if it is reclaimed from the table meanwhile.
            ieee80211_ref_node(ni);
        }
        f(arg, ni);
        // Released outside the block above, since ieee80211_free_node takes the node lock itself.
        ieee80211_free_node(ni);
    }
}

void ieee80211_dump_node(ieee80211_node_table*, ieee80211_node* ni)
{
    printf("%p: mac %s refcnt %d\n", static_cast<void*>(ni), ether_sprintf(ni->ni_macaddr),
           int(ni->ni_refcnt));
    printf("\tscangen %u authmode %u flags 0x%x\n", ni->ni_scangen, ni->ni_authmode, ni->ni_flags);
    printf("\tassocid 0x%x txpower %u vlan %u\n", ni->ni_associd, ni->ni_txpower, ni->ni_vlan);
    // The sequence word keeps the fragment number in its low four bits: 0x1234 prints as sequence
    // 291 and fragment 4.
    printf("\ttxseq %u rxseq %u fragno %u rxfragstamp %u\n", ni->ni_txseqs[0],
           unsigned(ni->ni_rxseqs[0] >> IEEE80211_SEQ_SEQ_SHIFT),
           unsigned(ni->ni_rxseqs[0] & IEEE80211_SEQ_FRAG_MASK), ni->ni_rxfragstamp);
    printf("\trstamp %u rssi %u intval %u capinfo 0x%x\n", ni->ni_rstamp, ni->ni_rssi, ni->ni_intval,
           ni->ni_capinfo);
    // The length limits the print, because the stored name isn't terminated.
    printf("\tbssid %s essid \"%.*s\" channel %u:0x%x\n", ether_sprintf(ni->ni_bssid), int(ni->ni_esslen),
           reinterpret_cast<const char*>(ni->ni_essid), ni->ni_chan->ic_freq, ni->ni_chan->ic_flags);
    printf("\tfails %u inact %u txrate %u\n", unsigned(ni->ni_fails), unsigned(ni->ni_inact),
           unsigned(ni->ni_txrate));
}

static void dump_one(void* arg, ieee80211_node* ni)
{
    ieee80211_dump_node(static_cast<ieee80211_node_table*>(arg), ni);
}

void ieee80211_dump_nodes(ieee80211_node_table* nt) { ieee80211_iterate_nodes(nt, dump_one, nt); }

// Deletes the node's unicast key and its key map entry, and returns the status of the key
// deletion. It works on the station table's map even for a node that is in the scan table or in
// none.
int ieee80211_node_delucastkey(ieee80211_node* ni)
{
    ieee80211com* ic = ni->ni_ic;
    ieee80211_node_table* nt = &ic->ic_sta;
    // Read before the key is deleted, so that finding the map entry doesn't depend on what the
    // deletion leaves in the key.
    const uint16_t keyix = ni->ni_ucastkey.wk_rxkeyix;
    // Cleanup can get here from ieee80211_node_reclaim with this lock held, and taking a spin
    // mutex again on the same CPU would hang or panic. The lock is therefore left as it was found.
    const bool locked = mutex_owned(&nt->nt_nodelock);
    if (!locked)
        mutex_spin_enter(&nt->nt_nodelock);
    const bool status = ieee80211_crypto_delkey(ic, &ni->ni_ucastkey);
    ieee80211_node* mapped = nullptr;
    if (nt->nt_keyixmap && keyix < nt->nt_keyixmax) {
        mapped = nt->nt_keyixmap[keyix];
        // An occupied slot for this index must belong to this node. Clearing another node's entry
        // would strand the reference that entry holds.
        if (mapped && mapped != ni)
            panic("key map out of sync, ni %p nikey %p", static_cast<void*>(ni), static_cast<void*>(mapped));
        nt->nt_keyixmap[keyix] = nullptr;
    }
    if (!locked)
        mutex_spin_exit(&nt->nt_nodelock);
    if (mapped) {
        NODE_NOTE(ic, "%s: delete key map entry %p<%s> refcnt %d\n", __func__, static_cast<void*>(ni),
                  ether_sprintf(ni->ni_macaddr), int(ni->ni_refcnt) - 1);
        // The node itself holds the reference being dropped, so it cannot be the last.
        atomic_dec_uint(&ni->ni_refcnt);
    }
    return status;
}

// Returns the mean signal strength of the peers that matter in the current mode: readings of 30,
// 40 and 50 give 40. Modes outside the three listed use the bss node alone.
uint8_t ieee80211_getrssi(ieee80211com* ic)
{
    uint32_t sum = 0, count = 0;
    auto add = [&](const ieee80211_node* ni) {
        sum += ic->ic_node_getrssi(ni);
        count++;
    };
    switch (ic->ic_opmode) {
    case IEEE80211_M_IBSS:
        for (ieee80211_node* ni : ic->ic_sta.nt_node)
            if (ni->ni_capinfo & IEEE80211_CAPINFO_IBSS)
                add(ni);
        break;
    case IEEE80211_M_AHDEMO:
        for (ieee80211_node* ni : ic->ic_sta.nt_node)
            add(ni);
        break;
    case IEEE80211_M_HOSTAP:
        for (ieee80211_node* ni : ic->ic_sta.nt_node)
            if (ni->ni_associd != 0)
                add(ni);
        break;
    default:
        if (ic->ic_bss)
            add(ic->ic_bss);
        break;
    }
    // With no peers the sum is zero and is returned as it stands, which avoids dividing by zero.
    return uint8_t(count ? sum / count : sum);
}

// Picks the transmit rate, in units of 500 kb/s with the basic bit masked off. A fixed rate wins
// if the node supports it; otherwise, with none configured, the node's current rate applies in the
// run state. Whatever is left falls through to the first basic rate, then to the first rate of the
// set.
int ieee80211_get_rate(const ieee80211_node* ni)
{
    if (ni == nullptr)
        panic("ni != NULL");
    if (ni->ni_refcnt == 0)
        panic("refcnt(ni) == %d", int(ni->ni_refcnt));
    ieee80211com* ic = ni->ni_ic;
    if (ic == nullptr)
        panic("ic != NULL");
    const ieee80211_rateset* rs = &ni->ni_rates;
    if (ic->ic_fixed_rate != -1) {
        // The fixed rate is an index into the rates of the current mode, not into the node's own
        // set, so it is turned into a value and searched for below.
        const int rate = ic->ic_sup_rates[ic->ic_curmode].rs_rates[ic->ic_fixed_rate] & IEEE80211_RATE_VAL;
        for (int i = rs->rs_nrates - 1; i >= 0; i--)
            if ((rs->rs_rates[i] & IEEE80211_RATE_VAL) == rate)
                return rate;
        if (ieee80211_msg(ic, IEEE80211_MSG_DEBUG))
            ieee80211_note(ic, "%s: fixed rate %d (%d.%d Mb/s) not in rate set", __func__, rate, rate / 2,
                           (rate * 5) % 10);
    } else if (ic->ic_state == IEEE80211_S_RUN && ni->ni_txrate >= 0 && ni->ni_txrate < rs->rs_nrates) {
        return rs->rs_rates[ni->ni_txrate] & IEEE80211_RATE_VAL;
    }
    for (unsigned i = 0; i < rs->rs_nrates; i++)
        if (rs->rs_rates[i] & IEEE80211_RATE_BASIC)
            return rs->rs_rates[i] & IEEE80211_RATE_VAL;
    // A cleared set gives 0 here, so a caller may get a zero rate.
    return rs->rs_rates[0] & IEEE80211_RATE_VAL;
}

void ieee80211_timeout_scan_candidates(ieee80211_node_table* nt)
{
    ieee80211com* ic = nt->nt_ic;
    spin_guard held(nt->nt_nodelock);
    ieee80211_node* bss = ic->ic_bss;
    // A first fragment still waiting for the rest after one second, hz ticks, is dropped.
    if (bss && bss->ni_rxfrag[0] && getticks() > int(bss->ni_rxfragstamp) + hz) {
        m_freem(bss->ni_rxfrag[0]);
        bss->ni_rxfrag[0] = nullptr;
    }
    // Reclaiming unlinks the current node, so the walk uses the form of the list that allows
    // removal.
    for (ieee80211_node* ni : nt->nt_node.removable()) {
        // A node whose count is already 0 is skipped and doesn't age. One starting at 20 is purged
        // on the twentieth pass, unless its count is renewed before that.
        if (ni->ni_inact && --ni->ni_inact == 0) {
            if (ieee80211_msg(ic, IEEE80211_MSG_NODE))
                ieee80211_note_mac(ic, ni->ni_macaddr, "scan candidate purged from cache (refcnt %u)\n",
                                   ni->ni_refcnt);
            // Only the table's side is given up: a bss node that ages out leaves the table but
            // survives through the reference ic_bss holds.
            ieee80211_node_reclaim(nt, ni);
        }
    }
    nt->nt_inact_timer = IEEE80211_INACT_WAIT;
}

// Attach and detach.

void ieee80211_node_attach(ieee80211com* ic)
{
    // These are defaults. A driver that overrides the callbacks, ic_max_aid or ic_inact_init has
    // to do so before ieee80211_node_lateattach, which sizes the bitmaps and creates the first
    // node from them.
    ic->ic_node_alloc = node_alloc;
    ic->ic_node_free = node_free;
    ic->ic_node_cleanup = node_cleanup;
    ic->ic_node_getrssi = node_getrssi;
    ic->ic_set_tim = ieee80211_set_tim;
    ic->ic_inact_init = IEEE80211_INACT_INIT;
    ic->ic_inact_auth = IEEE80211_INACT_AUTH;
    ic->ic_inact_run = IEEE80211_INACT_RUN;
    ic->ic_inact_probe = IEEE80211_INACT_PROBE;
    ic->ic_max_aid = IEEE80211_AID_DEF;
}

void ieee80211_node_lateattach(ieee80211com* ic)
{
    if (ic->ic_max_aid > IEEE80211_AID_MAX)
        ic->ic_max_aid = IEEE80211_AID_MAX;
    // Both sizes round up: 128 IDs need 4 words here and 16 bytes in the map below, while the
    // limit of 2007 needs 63 words and 251 bytes.
    ic->ic_aid_bitmap = kmem_new_array<uint32_t>((ic->ic_max_aid + 31u) / 32);
    ic->ic_tim_len = uint16_t((ic->ic_max_aid + 7) / 8);
    ic->ic_tim_bitmap = kmem_new_array<uint8_t>(ic->ic_tim_len);

    node_table_init(ic, &ic->ic_sta, "station", ic->ic_inact_init, ic->ic_crypto.cs_max_keyix,
                    ieee80211_timeout_stations);
    node_table_init(ic, &ic->ic_scan, "scan", IEEE80211_INACT_SCAN, 0, ieee80211_timeout_scan_candidates);
    // Needs both tables ready, as it resets them and creates the bss node in the scan table.
    ieee80211_reset_bss(ic);

    // Every later node inherits these from the bss node.
    ieee80211_rsn_params& rsn = ic->ic_bss->ni_rsn;
    rsn.rsn_ucastcipherset = 1 << WLAN_CIPHER_WEP | 1 << WLAN_CIPHER_TKIP | 1 << WLAN_CIPHER_AES_CCM;
    if (ic->ic_caps & IEEE80211_C_AES)
        rsn.rsn_ucastcipherset |= 1 << WLAN_CIPHER_AES_OCB;
    if (ic->ic_caps & IEEE80211_C_CKIP)
        rsn.rsn_ucastcipherset |= 1 << WLAN_CIPHER_CKIP;
    rsn.rsn_ucastcipher = WLAN_CIPHER_WEP;
    // Key lengths are in bytes: 13 is a 104-bit WEP key, and 16 below a 128-bit TKIP key.
    rsn.rsn_ucastkeylen = 13;
    rsn.rsn_mcastcipher = WLAN_CIPHER_TKIP;
    rsn.rsn_mcastkeylen = 16;
    rsn.rsn_keymgmtset = WPA_ASE_8021X_UNSPEC | WPA_ASE_8021X_PSK;
    rsn.rsn_keymgmt = WPA_ASE_8021X_PSK;
    ic->ic_auth = ieee80211_authenticator_get(ic->ic_bss->ni_authmode);
}

// Empties both tables and starts over with a fresh bss node for this station's own address,
// keeping the security settings of the old one.
void ieee80211_reset_bss(ieee80211com* ic)
{
    ieee80211_node_table_reset(&ic->ic_scan);
    ieee80211_node_table_reset(&ic->ic_sta);
    ieee80211_node* ni = ieee80211_alloc_node(&ic->ic_scan, ic->ic_myaddr);
    if (ni == nullptr)
        panic("unable to setup initial BSS node");
    // The old node survived the table reset through the reference ic_bss holds, so its settings
    // can still be read. On the first call there is none, and the defaults stay.
    ieee80211_node* obss = ic->ic_bss;
    // The count is now 2, one for the table and one for ic_bss.
    ic->ic_bss = ieee80211_ref_node(ni);
    if (obss) {
        inherit_security(ic->ic_bss, obss);
        ic->ic_bss->ni_intval = ic->ic_bintval;
        // Comes after the copy, since this may be the last reference and free the old node.
        ieee80211_free_node(obss);
    }
}

void ieee80211_node_detach(ieee80211com* ic)
{
    if (ic->ic_bss) {
        // Dropped first, so that the table's reference is the last one and the cleanup below
        // really frees the node.
        ieee80211_free_node(ic->ic_bss);
        ic->ic_bss = nullptr;
    }
    // The scan table has to go first: freeing its nodes deletes their keys under the station
    // table's node lock, which the next call destroys.
    ieee80211_node_table_cleanup(&ic->ic_scan);
    ieee80211_node_table_cleanup(&ic->ic_sta);
    // The bitmaps outlive the tables because freeing an associated node clears its bit. The size
    // is computed again from ic_max_aid, which must not have changed since the allocation.
    kmem_delete_array(ic->ic_aid_bitmap, (ic->ic_max_aid + 31u) / 32);
    kmem_delete_array(ic->ic_tim_bitmap, ic->ic_tim_len);
    ic->ic_aid_bitmap = nullptr;
    ic->ic_tim_bitmap = nullptr;
}
