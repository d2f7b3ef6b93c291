// What the 802.11 stack asks of the rest of the kernel: one-time set-up, the sysctl tree and its node
// export, events on the routing socket, management frames, queues, printing and random bytes.
#include <stdarg.h>

#include <utility>

#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/entropy/cprng.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/sync/once.h"
#include "kern/sysctl/sysctl.h"
#include "lib/text_format.h"
#include "net/route.h"
#include "net80211/rssadapt.h"
#include "net80211/wlan.h"

// Connects the 802.11 stack to kernel services. Set-up runs once and builds the shared sysctl
// tree; the number that tree was given is then kept in a static, and each instance uses it to hang
// its own `vap` subtree below, which detach removes through the instance's log. The node export
// walks the station and scan tables at a raised interrupt level into a kernel buffer before it
// copies anything out. The notify functions turn stack events into routing socket messages and,
// for the bss node, link state changes. The remaining helpers allocate management frames, append
// to buffer chains and drain send queues.
void get_random_bytes(void* p, size_t n) { cprng_fast(p, n); }

void if_printf(ifnet* ifp, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // The precision bounds the read to the array, so a name that fills all of IFNAMSIZ without a
    // terminator is still printed correctly.
    printf("%.*s: ", int(IFNAMSIZ), ifp->if_xname);
    vprintf(fmt, args);
    va_end(args);
}

// Loads nothing: it prints a request to the operator and returns, so a caller cannot count on the
// module being there afterwards.
void ieee80211_load_module(const char* name)
{
    printf("%s: load the %s module by hand for now.\n", __func__, name);
}

// Appends bytes to the end of a chain, first into the free tail of the last buffer and then into
// new ones. Returns true when everything fitted. On failure the part already copied stays in the
// chain.
int m_append(mbuf* m0, int len, const void* data)
{
    const char* from = static_cast<const char*>(data);
    mbuf* m = m_last(m0);
    int remainder = len;
    int space = mbuf_trailingspace(m);
    if (space > 0) {
        const int n = min(space, remainder);
        memcpy(m->data + m->len, from, size_t(n));
        m->len += n;
        from += n;
        remainder -= n;
    }
    while (remainder > 0) {
        // Does not sleep, so it can fail under memory pressure; the loop then ends with
        // `remainder` above zero.
        mbuf* n = m_get(MB_DONTWAIT, m->type);
        if (n == nullptr)
            break;
        n->len = min(MLEN, remainder);
        memcpy(n->data, from, size_t(n->len));
        from += n->len;
        remainder -= n->len;
        m->next = n;
        m = n;
    }
    // Counts just the bytes that were really added, which keeps the packet length equal to the sum
    // of the buffers even after a partial append.
    if (m0->flags & MF_PKTHDR)
        m0->pkthdr.len += len - remainder;
    return remainder == 0;
}

int ieee80211_debug;
static sysctllog* ieee80211_sysctllog;
static constinit once ieee80211_once;
// Zero means that the tree could not be made; the attach function then adds no nodes.
static int ieee80211_sysctl_number; // of net.link.ieee80211

inline constexpr int NET_LINK = AF_LINK;
inline constexpr unsigned MGT_SMALL_LIMIT = MHLEN;
inline constexpr int IEEE80211_MIN_LINKHDR = 32;
inline constexpr int NODE_EXPORT_SLACK = 5; // element sizes a caller without a buffer is told to add

static sysctl_handler_fn ieee80211_sysctl_node, ieee80211_sysctl_inact, ieee80211_sysctl_parent;

// Makes net.link, whose number is fixed, and below it the ieee80211 node, whose number is not
// given here and has to be read back from the path. Returns that number, or 0 on failure.
int ieee80211_sysctl_treetop(sysctllog** log)
{
    const sysctl_dir link = sysctl_dir(log, {CTL_NET})
                                .node("link", "link-layer statistics and controls",
                                      {.number = NET_LINK, .flags = SYSCTL_F_PERMANENT});
    const sysctl_dir top =
        link.node("ieee80211", "IEEE 802.11 WLAN statistics and controls", {.flags = SYSCTL_F_PERMANENT});
    // `top` is built from `link`, so the error of `link` is looked at first, being the earlier
    // one.
    if (int rc = link.error() ? link.error() : top.error()) {
        printf("%s: sysctl_createv failed, rc = %d\n", __func__, rc);
        return 0;
    }
    return top.path().number[top.path().length - 1];
}

// Runs through `run_once`. A failed sysctl tree is reported but does not stop the rest, and the
// result is 0 either way, because the stack can work without its controls.
static int ieee80211_init0()
{
    ieee80211_sysctl_number = ieee80211_sysctl_treetop(&ieee80211_sysctllog);
    if (ieee80211_sysctl_number) {
        const sysctl_dir top(&ieee80211_sysctllog, {CTL_NET, NET_LINK, ieee80211_sysctl_number});
        const sysctl_dir nodes = top.computed("nodes", "client/peer stations", ieee80211_sysctl_node,
                                              {.flags = SYSCTL_F_PERMANENT});
        // Each step is skipped once an earlier one has failed and hands the failed result on, so
        // `in_use.error()` at the end reports the first error of the three.
        const sysctl_dir debug = nodes.error()
                                     ? nodes
                                     : top.value("debug", "control debugging printfs", &ieee80211_debug,
                                                 {.flags = SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE});
        const sysctl_dir in_use = debug.error()
                                      ? debug
                                      : top.value("nodes_in_use", "nodes allocated and not yet freed",
                                                  &ieee80211_nodes_in_use, {.flags = SYSCTL_F_PERMANENT});
        if (in_use.error())
            printf("%s: sysctl_createv failed (rc = %d)\n", "ieee80211_sysctl_setup", in_use.error());
    }
    ieee80211_rssadapt_sysctl_setup(&ieee80211_sysctllog);
    // Raises the kernel-wide reserve for link headers to at least 32 bytes and leaves a larger
    // value alone.
    if (max_linkhdr < IEEE80211_MIN_LINKHDR)
        max_linkhdr = IEEE80211_MIN_LINKHDR;
    // The registered set-up functions run last, when the tree and the header reserve are in place.
    for (ieee80211_setup_fn* setup : link_set_ieee80211_funcs())
        setup();
    return 0;
}

// May be called repeatedly; the body runs once. The result is dropped because `ieee80211_init0`
// returns 0 on each path.
void ieee80211_init() { (void)run_once(&ieee80211_once, ieee80211_init0); }

// Adds the controls of one instance under net.link.ieee80211. `ieee80211_init` has to come first,
// since this needs the number it stored.
void ieee80211_sysctl_attach(ieee80211com* ic)
{
    if (ieee80211_sysctl_number == 0)
        return;
    // Room for "vap", four digits and the terminator; snprintf cuts a longer number short instead
    // of overrunning.
    char name[8];
    snprintf(name, sizeof(name), "vap%u", unsigned(ic->ic_vap));
    const sysctl_dir vap =
        sysctl_dir(&ic->ic_sysctllog, {CTL_NET, NET_LINK, ieee80211_sysctl_number}).node(name, "virtual AP");
    constexpr uint32_t RW = SYSCTL_F_READWRITE;
    sysctl_dir last = vap;
    // Makes a leaf only while all before it succeeded. `last` therefore ends up as the first
    // failure, and one check at the end covers the whole list.
    auto add = [&](auto&& make) {
        if (!last.error())
            last = make();
    };
    add([&] {
        // The data pointer is the instance itself and the size is 0: the handler uses it to find
        // the interface name and builds the reply on its own.
        return vap.leaf(SYSCTL_TYPE_STRING, "parent", "parent device", ic, 0,
                        {.handler = ieee80211_sysctl_parent});
    });
    add([&] { return vap.value("debug", "control debugging printfs", &ic->ic_debug, {.flags = RW}); });
    add([&] {
        // This setting and the three timeouts after it are stored in units of IEEE80211_INACT_WAIT
        // seconds. The handler converts to and from seconds, so plain `value` leaves would show
        // the wrong unit.
        return vap.leaf(SYSCTL_TYPE_INT, "inact_run", "station inactivity timeout (sec)", &ic->ic_inact_run,
                        sizeof(int), {.flags = RW, .handler = ieee80211_sysctl_inact});
    });
    add([&] {
        return vap.leaf(SYSCTL_TYPE_INT, "inact_probe", "station inactivity probe timeout (sec)",
                        &ic->ic_inact_probe, sizeof(int), {.flags = RW, .handler = ieee80211_sysctl_inact});
    });
    add([&] {
        return vap.leaf(SYSCTL_TYPE_INT, "inact_auth", "station authentication timeout (sec)",
                        &ic->ic_inact_auth, sizeof(int), {.flags = RW, .handler = ieee80211_sysctl_inact});
    });
    add([&] {
        return vap.leaf(SYSCTL_TYPE_INT, "inact_init", "station initial state timeout (sec)",
                        &ic->ic_inact_init, sizeof(int), {.flags = RW, .handler = ieee80211_sysctl_inact});
    });
    add([&] { return vap.value("driver_caps", "driver capabilities", &ic->ic_caps, {.flags = RW}); });
    add([&] {
        return vap.value("bmiss_max", "consecutive beacon misses before scanning", &ic->ic_bmiss_max,
                         {.flags = RW});
    });
    if (last.error())
        printf("%s: sysctl_createv failed, rc = %d\n", __func__, last.error());
}

// Removes what the instance's log recorded, which also covers an attach that stopped halfway.
void ieee80211_sysctl_detach(ieee80211com* ic) { sysctl_teardown(&ic->ic_sysctllog); }

// A node counts its inactivity down in 16 bits: a timeout of more ticks would wrap to one already past.
static int ieee80211_sysctl_inact(const sysctl_request& rq)
{
    constexpr int MOST_SECONDS = INT16_MAX * int(IEEE80211_INACT_WAIT);
    int* setting = static_cast<int*>(rq.node->sysctl_data);
    // The exchange works on a local copy in seconds, so a rejected write leaves the stored setting
    // as it was.
    int seconds = *setting * int(IEEE80211_INACT_WAIT);
    TRY(sysctl_exchange(rq, &seconds));
    if (!rq.is_write())
        return 0;
    // Checked in seconds, before the division. A value between two steps is rounded down, so the
    // next read may show a smaller number than was written.
    if (seconds < 0 || seconds > MOST_SECONDS)
        return EINVAL;
    *setting = seconds / int(IEEE80211_INACT_WAIT);
    return 0;
}

static int ieee80211_sysctl_parent(const sysctl_request& rq)
{
    const ieee80211com* ic = static_cast<const ieee80211com*>(rq.node->sysctl_data);
    // One byte more than the interface name and zeroed, so the string is terminated even when the
    // name fills its array.
    char name[IFNAMSIZ + 1] = {};
    memcpy(name, ic->ic_ifp->if_xname, IFNAMSIZ);
    return sysctl_reply_string(rq, name);
}

// Builds the exported record of one node. The record is cleared first, so fields that are not set
// below read as zero.
static void fill_node_record(wlan_node_sysctl* ns, ieee80211com* ic, const ieee80211_node* ni, uint32_t flags)
{
    *ns = {};
    ns->ns_ifindex = ic->ic_ifp->if_index;
    ieee80211_addr_copy(ns->ns_macaddr, ni->ni_macaddr);
    ieee80211_addr_copy(ns->ns_bssid, ni->ni_bssid);
    ns->ns_capinfo = ni->ni_capinfo;
    ns->ns_flags = flags;
    // A node without a particular channel has nothing to look up; its frequency, flags and index
    // stay zero.
    if (ni->ni_chan != IEEE80211_CHAN_ANYC) {
        ns->ns_freq = ni->ni_chan->ic_freq;
        ns->ns_chanflags = ni->ni_chan->ic_flags;
        ns->ns_chanidx = uint16_t(ieee80211_chan2ieee(ic, ni->ni_chan));
    }
    ns->ns_rssi = ni->ni_rssi;
    ns->ns_esslen = ni->ni_esslen;
    // Copies the whole array; `ns_esslen` tells the reader how much of it is valid.
    memcpy(ns->ns_essid, ni->ni_essid, sizeof(ns->ns_essid));
    ns->ns_erp = ni->ni_erp;
    ns->ns_associd = ni->ni_associd;
    // Inactivity is counted in ticks of IEEE80211_INACT_WAIT seconds and exported in seconds.
    ns->ns_inact = uint32_t(ni->ni_inact * int(IEEE80211_INACT_WAIT));
    ns->ns_rstamp = ni->ni_rstamp;
    ns->ns_nrates = ni->ni_rates.rs_nrates;
    memcpy(ns->ns_rates, ni->ni_rates.rs_rates, sizeof(ns->ns_rates));
    ns->ns_txrate = uint16_t(ni->ni_txrate);
    ns->ns_intval = ni->ni_intval;
    memcpy(ns->ns_tstamp, ni->ni_tstamp, sizeof(ns->ns_tstamp));
    ns->ns_txseq = ni->ni_txseqs[0];
    // Slot 0 is the one for frames without QoS; the input path keeps the numbers of QoS traffic in
    // the slots after it.
    ns->ns_rxseq = ni->ni_rxseqs[0];
    ns->ns_fhdwell = ni->ni_fhdwell;
    ns->ns_fhindex = ni->ni_fhindex;
    ns->ns_fails = uint8_t(ni->ni_fails);
}

// Visits the nodes of the instances an export names, at splvm: station table, scan table, then the bss
// node when no table held it. Returns the number of instances walked.
template <typename Visit>
static int walk_export(unsigned ifindex, Visit visit)
{
    // Held until return, so the tables stay put during the walk. `visit` runs under it and must
    // not sleep.
    spl_guard vm(IPL_VM);
    int instances = 0;
    for (ieee80211com* ic : ieee80211com_head) {
        // An index of 0 selects all instances.
        if (ifindex != 0 && ic->ic_ifp->if_index != ifindex)
            continue;
        instances++;
        // The bss node may also be in a table. Remembering that it was seen keeps it from being
        // exported twice.
        bool saw_bss = false;
        for (auto [nt, flag] : {std::pair{&ic->ic_sta, WLAN_NODE_SYSCTL_F_STA},
                                std::pair{&ic->ic_scan, WLAN_NODE_SYSCTL_F_SCAN}})
            for (ieee80211_node* ni : nt->nt_node) {
                const bool bss = ni == ic->ic_bss;
                saw_bss |= bss;
                visit(ic, ni, flag | (bss ? WLAN_NODE_SYSCTL_F_BSS : 0));
            }
        if (!saw_bss && ic->ic_bss)
            visit(ic, ic->ic_bss, WLAN_NODE_SYSCTL_F_BSS);
    }
    return instances;
}

// Exports node records. The name carries interface index, operation, argument, header type, record
// size and record limit, in this order.
static int ieee80211_sysctl_node(const sysctl_request& rq)
{
    if (rq.is_query())
        return sysctl_query(rq);
    if (rq.namelen != unsigned(WLAN_SYSCTL_NODENAMELEN))
        return EINVAL;
    const unsigned ifindex = unsigned(rq.name[0]) & 0xffff;
    const int op = rq.name[1], arg = rq.name[2], hdr_type = rq.name[3];
    const int elem_size = rq.name[4], elem_count = rq.name[5];
    // Zero is the single accepted operation, argument and header type. The record size must be
    // positive because it is the stride of the output.
    if (op != 0 || arg != 0 || hdr_type != 0 || elem_size <= 0 || elem_count < 0)
        return EINVAL;
    const bool unlimited = elem_count == WLAN_SYSCTL_UNLIMITED;

    // Gather at splvm into a kernel buffer, then copy out: nothing sleeps while the lists are walked.
    size_t total = 0;
    // The first pass counts nodes and instances, so that the buffer can be allocated at normal
    // interrupt level between the two walks.
    const int instances =
        walk_export(ifindex, [&](ieee80211com*, const ieee80211_node*, uint32_t) { total++; });
    if (!unlimited)
        total = min(total, size_t(elem_count));
    kmem_array<wlan_node_sysctl> records(total);
    size_t filled = 0;
    walk_export(ifindex, [&](ieee80211com* ic, const ieee80211_node* ni, uint32_t flags) {
        // Nodes may come or go between the passes. Extra ones are left out by this test, and if
        // there are fewer, the copy loop stops at `filled`.
        if (filled < total)
            fill_node_record(&records[filled++], ic, ni, flags);
    });

    sysctl_output out(rq);
    // A caller built with a smaller record gets its leading part, and one with a larger record
    // still gets its own stride. When no buffer was given, the length reported is enlarged by some
    // spare records per instance, since nodes may appear before the next call.
    for (size_t i = 0; i < filled; i++)
        TRY(out.put(&records[i], min(size_t(elem_size), sizeof(wlan_node_sysctl)), size_t(elem_size)));
    *rq.oldlenp = rq.oldp ? out.needed() : out.needed() + size_t(instances * NODE_EXPORT_SLACK * elem_size);
    return 0;
}

// Events for the routing socket.

void ieee80211_notify_node_join(ieee80211com* ic, ieee80211_node* ni, int newassoc)
{
    ifnet* ifp = ic->ic_ifp;
    // The bss node stands for the instance's own association and the other nodes for peers; this
    // decides the message type, the address reported and whether the link state changes.
    const bool bss = ni == ic->ic_bss;
    if (ieee80211_msg(ic, IEEE80211_MSG_NODE))
        ieee80211_note(ic, "%snode %s join\n", bss ? "bss " : "", ether_sprintf(ni->ni_macaddr));
    wlan_join_event event;
    if (bss) {
        ieee80211_addr_copy(event.iev_addr, ni->ni_bssid);
        rt_ieee80211msg(ifp, newassoc ? RTM_WLAN_ASSOC : RTM_WLAN_REASSOC, &event, sizeof(event));
        if_link_state_change(ifp, LINK_STATE_UP);
    } else {
        ieee80211_addr_copy(event.iev_addr, ni->ni_macaddr);
        rt_ieee80211msg(ifp, newassoc ? RTM_WLAN_JOIN : RTM_WLAN_REJOIN, &event, sizeof(event));
    }
}

// The counterpart of the join event. Leaving the bss carries no address and takes the link down; a
// departing peer is reported by its address and leaves the link state alone.
void ieee80211_notify_node_leave(ieee80211com* ic, ieee80211_node* ni)
{
    ifnet* ifp = ic->ic_ifp;
    const bool bss = ni == ic->ic_bss;
    if (ieee80211_msg(ic, IEEE80211_MSG_NODE))
        ieee80211_note(ic, "%snode %s leave\n", bss ? "bss " : "", ether_sprintf(ni->ni_macaddr));
    if (bss) {
        rt_ieee80211msg(ifp, RTM_WLAN_DISASSOC, nullptr, 0);
        if_link_state_change(ifp, LINK_STATE_DOWN);
    } else {
        wlan_join_event event;
        ieee80211_addr_copy(event.iev_addr, ni->ni_macaddr);
        rt_ieee80211msg(ifp, RTM_WLAN_LEAVE, &event, sizeof(event));
    }
}

void ieee80211_notify_scan_done(ieee80211com* ic)
{
    if (ieee80211_msg(ic, IEEE80211_MSG_SCAN))
        ieee80211_note(ic, "%s", "notify scan done\n");
    rt_ieee80211msg(ic->ic_ifp, RTM_WLAN_SCAN, nullptr, 0);
}

// Reports a frame whose packet counter did not advance. `rsc` is the counter that came in and
// `wk_keyrsc` the one stored with the key, and both are sent along.
void ieee80211_notify_replay_failure(ieee80211com* ic, const ieee80211_frame* wh, const ieee80211_key* k,
                                     uint64_t rsc)
{
    if (ieee80211_msg(ic, IEEE80211_MSG_CRYPTO))
        ieee80211_note_mac(ic, wh->i_addr2, "%s replay detected <rsc %ju, csc %ju, keyix %u rxkeyix %u>\n",
                           k->wk_cipher->ic_name, uintmax_t(rsc), uintmax_t(k->wk_keyrsc), k->wk_keyix,
                           k->wk_rxkeyix);
    // Comes after the debug note, which prints the sender's address and does not need the
    // interface.
    if (ic->ic_ifp == nullptr)
        return;
    wlan_replay_event event = {};
    ieee80211_addr_copy(event.iev_src, wh->i_addr2);
    ieee80211_addr_copy(event.iev_dst, wh->i_addr1);
    event.iev_cipher = uint8_t(k->wk_cipher->ic_cipher);
    // Prefers the receive index and falls back to the general one when the key has none of its
    // own.
    event.iev_keyix = uint8_t(k->wk_rxkeyix != IEEE80211_KEYIX_NONE ? k->wk_rxkeyix : k->wk_keyix);
    event.iev_keyrsc = k->wk_keyrsc;
    event.iev_rsc = rsc;
    rt_ieee80211msg(ic->ic_ifp, RTM_WLAN_REPLAY, &event, sizeof(event));
}

void ieee80211_notify_michael_failure(ieee80211com* ic, const ieee80211_frame* wh, unsigned keyix)
{
    if (ieee80211_msg(ic, IEEE80211_MSG_CRYPTO))
        ieee80211_note_mac(ic, wh->i_addr2, "michael MIC verification failed <keyix %u>\n", keyix);
    // Counted before the interface test, so the statistic is kept even when no event can be sent.
    IEEE80211_STAT(ic, rx_tkip_mic);
    if (ic->ic_ifp == nullptr)
        return;
    wlan_michael_event event = {};
    ieee80211_addr_copy(event.iev_src, wh->i_addr2);
    ieee80211_addr_copy(event.iev_dst, wh->i_addr1);
    event.iev_cipher = WLAN_CIPHER_TKIP;
    event.iev_keyix = uint8_t(keyix);
    rt_ieee80211msg(ic->ic_ifp, RTM_WLAN_MICHAEL, &event, sizeof(event));
}

// Frames and queues.

mbuf* ieee80211_getmgtframe(uint8_t** frm, unsigned pktlen)
{
    // Adds the header and rounds up to a multiple of 4: a body of 101 bytes gives 24 + 101 = 125,
    // rounded to 128.
    const unsigned len = (unsigned(sizeof(ieee80211_frame)) + pktlen + 3) & ~3u;
    if (len > unsigned(MCLBYTES))
        panic("802.11 mgt frame too large: %u", len);
    mbuf* m;
    // A small frame fits a plain packet buffer and is placed at its end; a larger one takes a
    // cluster.
    if (len <= MGT_SMALL_LIMIT) {
        m = m_gethdr(MB_DONTWAIT, MBT_DATA);
        if (m)
            m_align(m, int(len));
    } else {
        m = m_getcl(MB_DONTWAIT, MBT_DATA, MF_PKTHDR);
    }
    if (m == nullptr)
        return nullptr;
    // The body starts right after the space kept for the 802.11 header, so the header can later be
    // put in front without a copy. `frm` is where the caller writes elements; the length is left
    // for the caller to set.
    m->data += sizeof(ieee80211_frame);
    *frm = reinterpret_cast<uint8_t*>(m->data);
    if (reinterpret_cast<uintptr_t>(*frm) % sizeof(uint32_t))
        panic("bad beacon boundary");
    return m;
}

// Empties a queue, dropping for each frame the node reference that it carries and then the frame.
void ieee80211_drain_ifq(if_send_queue* q)
{
    for (;;) {
        mbuf* m;
        {
            // The inner block limits the raised level to the dequeue; the frees below run after it
            // has been restored.
            spl_guard net(IPL_NET);
            m = ifq_take(q);
        }
        if (m == nullptr)
            return;
        // The node pointer is taken from the frame, so it has to be released before the frame is
        // freed.
        if (ieee80211_node* ni = ieee80211_frame_node(m))
            ieee80211_free_node(ni);
        m_freem(m);
    }
}

// The stack as a module, so that wireless drivers can require it.
MODULE(MODULE_CLASS_MISC, wlan, nullptr);

// Accepts being loaded and unloaded without doing any work; other commands are refused.
static int wlan_modcmd(module_cmd command, void*)
{
    return command == MODULE_CMD_INIT || command == MODULE_CMD_FINI ? 0 : ENOTTY;
}
