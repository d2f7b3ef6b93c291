// The packet filter's inner records and the calls between its files.
//
// One instance holds everything. The packet handler reads the active configuration inside a passive-
// serialisation read section and takes no lock; every change runs under the instance's configuration lock
// and frees what a reader may still hold only after a full synchronisation (zfw_config_sync).
//
// Lock order: the configuration lock, then the interface-map lock, a table's lock (then its prefix spin
// lock) or a policy's lock. softnet_lock is held by the callers of the handler; the filter never takes it
// itself, and interface lists are walked in read sections.
#pragma once

#include "abi/zfw.h"
#include "arch/mips/intr.h"
#include "kern/sync/mutex.h"
#include "lib/base.h"
#include "lib/list.h"

struct bpf_ctx;
struct bpf_insn;
struct ifnet;
struct mbuf;
struct nvlist;
struct percpu;
struct pool_cache;
struct pserialize;
struct thmap;
struct zfw_config;
struct zfw_instance;
struct zfw_rproc;

inline constexpr int ZFW_DECISION_BLOCK = 0;
inline constexpr int ZFW_DECISION_PASS = 1;

// Tags on packets the filter makes.
inline constexpr int PACKET_TAG_ZFW = 10;
inline constexpr uint32_t ZFW_NTAG_PASS = 0x1;

// ---- Interface operations and the interface-id map ----

struct zfw_ifops {
    const char* (*getname)(ifnet* ifp);
    ifnet* (*lookup)(const char* name);
    void (*flush)(uint32_t value);
    uint32_t (*getmeta)(const ifnet* ifp);
    void (*setmeta)(ifnet* ifp, uint32_t value);
};

inline constexpr unsigned ZFW_MAX_IFMAP = 64;
inline constexpr size_t ZFW_IFNAME_SLOT = 17; // 15 characters, a NUL, padding

struct zfw_ifmap_slot {
    char name[ZFW_IFNAME_SLOT];
};
static_assert(sizeof(zfw_ifmap_slot) == 17);

// ---- The buffer cursor ----

inline constexpr uint32_t NBUF_DATAREF_RESET = 0x1;

struct nbuf {
    mbuf* head;
    mbuf* current;
    char* data; // the cursor
    ifnet* ifp;
    uint32_t ifid;
    uint32_t flags;
};

void nbuf_init(zfw_instance* zfw, nbuf* nb, mbuf* m, ifnet* ifp);
void nbuf_reset(nbuf* nb);
void* nbuf_dataptr(const nbuf* nb);
size_t nbuf_offset(const nbuf* nb);
mbuf* nbuf_head_mbuf(const nbuf* nb);
bool nbuf_flag_p(const nbuf* nb, uint32_t flag);
void nbuf_unset_flag(nbuf* nb, uint32_t flag);
void* nbuf_advance(nbuf* nb, size_t length, size_t ensure);
void* nbuf_ensure_contig(nbuf* nb, size_t length);
void* nbuf_ensure_writable(nbuf* nb, size_t length);
bool nbuf_cksum_barrier(nbuf* nb, int direction);
[[nodiscard]] int nbuf_add_tag(nbuf* nb, uint32_t value);
[[nodiscard]] int zfw_mbuf_add_tag(mbuf* m, uint32_t value);
[[nodiscard]] int nbuf_find_tag(const nbuf* nb, uint32_t* value);

// ---- The packet cache ----

inline constexpr uint32_t ZFW_CACHE_IP4 = 0x1;
inline constexpr uint32_t ZFW_CACHE_IP6 = 0x2;
inline constexpr uint32_t ZFW_CACHE_IPFRAG = 0x4;
inline constexpr uint32_t ZFW_CACHE_LAYER4 = 0x8;
inline constexpr uint32_t ZFW_CACHE_TCP = 0x10;
inline constexpr uint32_t ZFW_CACHE_UDP = 0x20;
inline constexpr uint32_t ZFW_CACHE_ICMP = 0x40;
inline constexpr uint32_t ZFW_CACHE_ALG_ICMP = 0x80;  // set by the ICMP gateway
inline constexpr uint32_t ZFW_CACHE_ALG_DONE = 0x100; // a gateway's translation has run
inline constexpr uint32_t ZFW_CACHE_FORMAT_ERROR = 0x200;
inline constexpr uint32_t ZFW_CACHE_L4_SHORT = 0x400; // a quoted TCP header that ends after its first 8 bytes

inline constexpr size_t ZFW_IP4_ALEN = 4;
inline constexpr size_t ZFW_IP6_ALEN = 16;

struct zfw_connkey;

struct zfw_cache {
    zfw_instance* zfw;
    uint32_t info;
    nbuf* nb;
    uint8_t* src;
    uint8_t* dst;
    uint8_t alen;
    unsigned hlen;
    uint16_t proto;
    void* ip;
    void* l4;
    const zfw_connkey* key; // a prepared connection key, or null
};

// The IPv6 fixed header, as the filter reads it.
struct zfw_ip6_header {
    uint8_t vfc; // version in the high nibble
    uint8_t flow[3];
    uint8_t plen[2];
    uint8_t nxt;
    uint8_t hlim;
    uint8_t src[16];
    uint8_t dst[16];
};
static_assert(sizeof(zfw_ip6_header) == 40);

uint32_t zfw_cache_all(zfw_cache* cache);
// As zfw_cache_all(), for the packet an ICMP error quotes: a TCP header may end after the 8 bytes that an
// error must quote (ports and sequence number), which ZFW_CACHE_L4_SHORT then tells.
uint32_t zfw_cache_quote(zfw_cache* cache);
void zfw_recache(zfw_cache* cache);
uint16_t zfw_fixup16_cksum(uint16_t cksum, uint16_t old_word, uint16_t new_word);
uint16_t zfw_fixup32_cksum(uint16_t cksum, uint32_t old_word, uint32_t new_word);
uint16_t zfw_addr_cksum(uint16_t cksum, unsigned alen, const void* old_addr, const void* new_addr);
uint32_t zfw_addr_mix(unsigned alen, const void* a1, const void* a2);
void zfw_addr_mask(const void* addr, unsigned mask, unsigned alen, void* out);
void zfw_addr_bitor(const void* addr, unsigned mask, unsigned alen, void* out);
int zfw_addr_cmp(const void* a1, unsigned m1, const void* a2, unsigned m2, unsigned alen);
[[nodiscard]] int zfw_netmask_check(unsigned alen, unsigned mask);
unsigned zfw_tcpsaw(const zfw_cache* cache, uint32_t* seq, uint32_t* ack, uint32_t* win);
bool zfw_fetch_tcpopts(zfw_cache* cache, uint8_t* mss, unsigned* wscale);
bool zfw_set_mss(zfw_cache* cache, const uint8_t mss[2], uint8_t old_words[4], uint8_t new_words[4],
                 bool* straddles);
bool zfw_rwrip(zfw_cache* cache, unsigned which, const void* addr);
// The TCP or UDP port of side `which` (0 source, 1 destination).
uint16_t zfw_port(const zfw_cache* cache, unsigned which);
bool zfw_rwrport(zfw_cache* cache, unsigned which, uint16_t port);
bool zfw_rwrcksum(zfw_cache* cache, unsigned which, const void* addr, uint16_t port);
[[nodiscard]] int zfw_napt_rwr(zfw_cache* cache, unsigned which, const void* addr, uint16_t port);
[[nodiscard]] int zfw_npt66_rwr(zfw_cache* cache, unsigned which, const void* prefix, unsigned length,
                                uint16_t adjustment);
const char* zfw_addr_dump(const void* addr, unsigned alen, char* buffer, size_t size);

// ---- Match information ----

struct zfw_match_info {
    uint64_t rid;
    uint32_t retfl;
    int di;
};

// Answers a blocked packet as the rule's return flags say. True when it took the packet.
bool zfw_return_block(zfw_cache* cache, uint32_t flags);
// Gives an IPv6 header's addresses the zone of the packet's interface; EINVAL for one that had a zone.
[[nodiscard]] int zfw_ip6_setscope(const nbuf* nb, zfw_ip6_header* header);

// ---- Byte-code programs ----

struct zfw_bpf_run {
    uint32_t mem[ZFW_BPF_MEMWORDS];
};

void zfw_bpf_sysinit();
void zfw_bpf_sysfini();
struct bpf_args;
void zfw_bpf_prepare(zfw_cache* cache, bpf_args* args, uint32_t* memwords);
uint32_t zfw_bpf_filter(bpf_args* args, const void* code, void* jcode);
bool zfw_bpf_validate(const void* code, size_t length);
void* zfw_bpf_compile(void* code, size_t length);

// ---- Rules and rule sets ----

struct zfw_natpolicy;

struct zfw_rule {
    uint32_t attr;
    uint32_t ifid;
    uint32_t skip_to;
    int code_type;
    void* jcode;
    void* code;
    size_t clen;
    zfw_natpolicy* nat;
    zfw_rproc* rproc;
    // Dynamic groups keep their members in a list that packets walk; members know their group.
    zfw_rule* members;           // of a group
    list_link<zfw_rule> dynlink; // a group on its set's dynamic list
    int priority;                // of a member
    zfw_rule* parent;            // of a member
    zfw_rule* next_member;
    uint64_t id;
    char name[ZFW_RULE_NAME_MAX];
    uint8_t key[ZFW_RULE_KEY_MAX];
    list_link<zfw_rule> alllink; // on the set's list of all rules, or on its garbage list
    void* info;
    size_t info_len;
};

inline constexpr uint32_t ZFW_RULE_NATOVERRIDE = 0x01000000; // its policy went to a newer configuration
inline constexpr uint32_t ZFW_RULE_SKIPTO_FILLED = 0x80000000;

struct zfw_ruleset {
    list<zfw_rule, &zfw_rule::alllink> all;
    list<zfw_rule, &zfw_rule::dynlink> dynamic;
    list<zfw_rule, &zfw_rule::alllink> garbage;
    uint64_t last_id;
    unsigned capacity;
    unsigned count;
    zfw_rule* rules[];
};

zfw_ruleset* zfw_ruleset_create(size_t capacity);
void zfw_ruleset_destroy(zfw_ruleset* set);
void zfw_ruleset_insert(zfw_ruleset* set, zfw_rule* rule);
zfw_rule* zfw_ruleset_lookup(zfw_ruleset* set, const char* name);
[[nodiscard]] int zfw_ruleset_add(zfw_ruleset* set, const char* name, zfw_rule* rule);
[[nodiscard]] int zfw_ruleset_remove(zfw_ruleset* set, const char* name, uint64_t id);
[[nodiscard]] int zfw_ruleset_remkey(zfw_ruleset* set, const char* name, const void* key, size_t length);
[[nodiscard]] int zfw_ruleset_list(zfw_instance* zfw, zfw_ruleset* set, const char* name, nvlist* reply);
[[nodiscard]] int zfw_ruleset_flush(zfw_ruleset* set, const char* name);
void zfw_ruleset_gc(zfw_ruleset* set);
[[nodiscard]] int zfw_ruleset_export(zfw_instance* zfw, const zfw_ruleset* set, const char* key,
                                     nvlist* reply);
void zfw_ruleset_reload(zfw_instance* zfw, zfw_ruleset* new_set, zfw_ruleset* old_set, bool load);
zfw_rule* zfw_ruleset_inspect(zfw_cache* cache, const zfw_ruleset* set, int di, int layer);

zfw_rule* zfw_rule_alloc(zfw_instance* zfw, const nvlist* rule);
void zfw_rule_setcode(zfw_rule* rule, int type, void* code, size_t size);
void zfw_rule_setrproc(zfw_rule* rule, zfw_rproc* rproc);
void zfw_rule_free(zfw_rule* rule);
[[nodiscard]] int zfw_rule_conclude(const zfw_rule* rule, zfw_match_info* mi);
zfw_rproc* zfw_rule_getrproc(const zfw_rule* rule);
nvlist* zfw_rule_export(zfw_instance* zfw, const zfw_rule* rule);
uint64_t zfw_rule_getid(const zfw_rule* rule);
void zfw_ruleset_dump(zfw_instance* zfw);

// ---- Rule procedures and extensions ----
//
// A procedure is an ordered list of up to 16 extension calls. It is held by its set, by each rule that
// names it, by each connection that recorded it and by each packet between its rule's decision and the end
// of its handling; the last release runs the calls' destructors. An extension stays registered while any
// procedure slot uses it. The instance's extension lock guards the registry; modules load without it.
inline constexpr unsigned ZFW_MAX_RPROC_CALLS = 16;
inline constexpr size_t ZFW_EXT_NAME_MAX = 32;
inline constexpr unsigned ZFW_EXT_VERSION = 1;

struct zfw_ext_ops {
    unsigned version;
    void* context;
    int (*ctor)(zfw_rproc* rp, const nvlist* params);
    void (*dtor)(zfw_rproc* rp, void* data);
    // False when it took the packet; it may change the decision.
    bool (*proc)(zfw_cache* cache, void* data, const zfw_match_info* mi, int* decision);
};

struct zfw_ext {
    char name[ZFW_EXT_NAME_MAX];
    list_link<zfw_ext> link;
    const zfw_ext_ops* ops;
    volatile unsigned refcnt; // procedure slots that call it
};

struct zfw_rproc {
    uint32_t flags;
    volatile unsigned refcnt;
    unsigned count;
    zfw_ext* ext[ZFW_MAX_RPROC_CALLS];
    void* data[ZFW_MAX_RPROC_CALLS];
    char name[ZFW_RPROC_NAME_MAX];
    list_link<zfw_rproc> link;
};

struct zfw_rprocset {
    list<zfw_rproc, &zfw_rproc::link> procs;
};

void zfw_ext_init(zfw_instance* zfw);
void zfw_ext_fini(zfw_instance* zfw);
zfw_ext* zfw_ext_register(zfw_instance* zfw, const char* name, const zfw_ext_ops* ops);
[[nodiscard]] int zfw_ext_unregister(zfw_instance* zfw, zfw_ext* ext);
zfw_ext* zfw_ext_lookup(zfw_instance* zfw, const char* name, bool autoload);
[[nodiscard]] int zfw_ext_construct(zfw_instance* zfw, const char* name, zfw_rproc* rp, const nvlist* params);
// The module side of an extension: registration with the kernel's instance, and the module commands.
[[nodiscard]] int zfw_ext_modcmd(int command, const char* name, const zfw_ext_ops* ops, zfw_ext** id);

zfw_rprocset* zfw_rprocset_create();
void zfw_rprocset_destroy(zfw_rprocset* set);
zfw_rproc* zfw_rprocset_lookup(zfw_rprocset* set, const char* name);
void zfw_rprocset_insert(zfw_rprocset* set, zfw_rproc* rp);
[[nodiscard]] int zfw_rprocset_export(const zfw_rprocset* set, nvlist* reply);
zfw_rproc* zfw_rproc_create(const char* name, uint32_t flags);
void zfw_rproc_acquire(zfw_rproc* rp);
void zfw_rproc_release(zfw_rproc* rp);
const char* zfw_rproc_getname(const zfw_rproc* rp);
void zfw_rproc_assign(zfw_rproc* rp, void* data);
bool zfw_rproc_run(zfw_cache* cache, zfw_rproc* rp, const zfw_match_info* mi, int* decision);

// The three extensions, registered with an instance given explicitly; their modules use the kernel's.
zfw_ext* zfw_ext_normalize_init(zfw_instance* zfw);
[[nodiscard]] int zfw_ext_normalize_fini(zfw_instance* zfw, zfw_ext* id);
zfw_ext* zfw_ext_rndblock_init(zfw_instance* zfw);
[[nodiscard]] int zfw_ext_rndblock_fini(zfw_instance* zfw, zfw_ext* id);
zfw_ext* zfw_ext_log_init(zfw_instance* zfw);
[[nodiscard]] int zfw_ext_log_fini(zfw_instance* zfw, zfw_ext* id);

// The logging interfaces' tap, for the log extension: false when no interface has that index.
bool zfwlog_tap(unsigned index, const void* header, size_t length, mbuf* m);

// ---- Tables ----

struct lpm;
struct zfw_tblent;
struct cdbr;

struct zfw_table {
    void* storage;       // the hash map, the prefix structure, the database image, or IPv4 entries
    void* storage2;      // removed entries (ipset), or IPv6 entries (ifaddr)
    size_t image_length; // const
    cdbr* reader;        // const
    unsigned cap4, count4, cap6, count6; // ifaddr
    zfw_tblent* entries;                 // every entry, on a list through the entries
    unsigned nitems;
    int type;
    unsigned id;
    mutex lock;
    mutex lpm_lock; // a spin lock for prefix lookups, which run in read sections
    unsigned refcnt;
    char name[ZFW_TABLE_NAME_MAX];
};

struct zfw_tableset {
    unsigned nitems;
    zfw_table* tables[];
};

void zfw_tableset_sysinit();
void zfw_tableset_sysfini();
zfw_tableset* zfw_tableset_create(size_t count);
void zfw_tableset_destroy(zfw_tableset* set);
[[nodiscard]] int zfw_tableset_insert(zfw_tableset* set, zfw_table* table);
zfw_table* zfw_tableset_swap(zfw_tableset* set, zfw_table* table);
zfw_table* zfw_tableset_getbyname(zfw_tableset* set, const char* name);
zfw_table* zfw_tableset_getbyid(zfw_tableset* set, unsigned id);
void zfw_tableset_reload(zfw_instance* zfw, zfw_tableset* new_set, zfw_tableset* old_set);
[[nodiscard]] int zfw_tableset_export(const zfw_tableset* set, nvlist* reply);

zfw_table* zfw_table_create(const char* name, unsigned id, int type, const void* data, size_t size);
void zfw_table_destroy(zfw_table* table);
[[nodiscard]] int zfw_table_check(zfw_tableset* set, const char* name, uint64_t id, uint64_t type,
                                  bool replacing);
[[nodiscard]] int zfw_table_insert(zfw_table* table, unsigned alen, const void* addr, unsigned mask);
[[nodiscard]] int zfw_table_remove(zfw_table* table, unsigned alen, const void* addr, unsigned mask);
[[nodiscard]] int zfw_table_lookup(zfw_table* table, unsigned alen, const void* addr);
const void* zfw_table_getsome(zfw_table* table, unsigned alen, unsigned index);
[[nodiscard]] int zfw_table_list(zfw_table* table, void* user_buffer, size_t length);
[[nodiscard]] int zfw_table_flush(zfw_table* table);
void zfw_table_gc(zfw_instance* zfw, zfw_table* table);
unsigned zfw_table_getid(const zfw_table* table);

// ---- Parameters and statistics ----

struct zfw_param {
    const char* name;
    int* valp;
    int default_val;
    int min;
    int max;
};
static_assert(sizeof(void*) != 4 || sizeof(zfw_param) == 20);

inline constexpr unsigned ZFW_PARAMS_GROUPS = 4;
struct zfw_params;

void zfw_param_init(zfw_instance* zfw);
void zfw_param_fini(zfw_instance* zfw);
void zfw_param_register(zfw_instance* zfw, const zfw_param* params, size_t count);
// Takes back the registration whose first parameter is bound to `first`, when no request can look them up.
void zfw_param_unregister(zfw_instance* zfw, const int* first);
void* zfw_param_allocgroup(zfw_instance* zfw, unsigned group, size_t size);
void zfw_param_freegroup(zfw_instance* zfw, unsigned group, size_t size);
[[nodiscard]] int zfw_param_check(zfw_instance* zfw, const char* name, int value);
[[nodiscard]] int zfwk_param_get(zfw_instance* zfw, const char* name, int* value);
[[nodiscard]] int zfwk_param_set(zfw_instance* zfw, const char* name, int value);
[[nodiscard]] int zfw_params_export(zfw_instance* zfw, nvlist* reply);

void zfw_stats_inc(zfw_instance* zfw, zfw_stat_index index);
void zfw_stats_dec(zfw_instance* zfw, zfw_stat_index index);
void zfwk_stats(zfw_instance* zfw, zfw_stats* buffer);
void zfwk_stats_clear(zfw_instance* zfw);

// ---- Connections ----
//
// A connection is stored in the database under two keys, one for each direction of its flow; a packet
// finds it by its own forward key. Keys are words in host order, hashed and compared as bytes.
inline constexpr unsigned ZFW_CONNKEY_WORDS = 2 + 2 * 4;
struct zfw_connkey {
    uint32_t ck_key[ZFW_CONNKEY_WORDS];
};
static_assert(sizeof(zfw_connkey) == 40);

inline constexpr unsigned ZFW_CONNKEY_ALEN_SHIFT = 28;
inline constexpr unsigned ZFW_CONNKEY_PROTO_SHIFT = 20;
inline constexpr unsigned ZFW_CONNKEY_DI_SHIFT = 18;
inline constexpr uint32_t ZFW_CONNKEY_DI_MASK = 0x3u << ZFW_CONNKEY_DI_SHIFT;
inline constexpr uint32_t ZFW_CONNKEY_IFID_MASK = (1u << ZFW_CONNKEY_DI_SHIFT) - 1;
constexpr size_t zfw_connkey_length(unsigned alen) { return 8 + 2 * alen; }
// A key's length from its word 0, which holds the address length in words.
inline size_t zfw_connkey_size(const zfw_connkey* key)
{
    return ((key->ck_key[0] >> ZFW_CONNKEY_ALEN_SHIFT) + 1) * 8;
}
static_assert(zfw_connkey_length(ZFW_IP4_ALEN) == 16 && zfw_connkey_length(ZFW_IP6_ALEN) == 40);

// Connection flags; they only grow, by atomic OR.
inline constexpr uint32_t ZFW_CONN_DIMASK = 0x03;
inline constexpr uint32_t ZFW_CONN_ACTIVE = 0x04;
inline constexpr uint32_t ZFW_CONN_PASS = 0x08;
inline constexpr uint32_t ZFW_CONN_EXPIRE = 0x10;
inline constexpr uint32_t ZFW_CONN_REMOVED = 0x20;
inline constexpr uint32_t ZFW_CONN_IMPORT_MASK = ZFW_CONN_DIMASK | ZFW_CONN_ACTIVE | ZFW_CONN_PASS;

// The protocol state, also the "state" record of a saved connection: its layout is stored.
struct zfw_tcpstate {
    uint32_t end;    // highest sequence seen from this side, plus its length
    uint32_t maxend; // highest acknowledgement plus window from the other side
    uint32_t maxwin; // largest window this side announced, scaled; at least 1
    uint32_t wscale; // this side's window-scale shift from its SYN
};
struct zfw_state {
    uint32_t state;
    zfw_tcpstate tcp[2]; // forward: the side of the first packet; backward
};
static_assert(sizeof(zfw_state) == 36);

enum zfw_generic_state : uint32_t {
    ZFW_STATE_CLOSED,
    ZFW_STATE_NEW,
    ZFW_STATE_ESTABLISHED,
    ZFW_STATE_GENERIC_COUNT
};
enum zfw_tcp_state : uint32_t {
    ZFW_TCPS_CLOSED,
    ZFW_TCPS_SYN_SENT,
    ZFW_TCPS_SIMSYN_SENT,
    ZFW_TCPS_SYN_RECEIVED,
    ZFW_TCPS_ESTABLISHED,
    ZFW_TCPS_FIN_SENT,
    ZFW_TCPS_FIN_RECEIVED,
    ZFW_TCPS_CLOSE_WAIT,
    ZFW_TCPS_FIN_WAIT,
    ZFW_TCPS_CLOSING,
    ZFW_TCPS_LAST_ACK,
    ZFW_TCPS_TIME_WAIT,
    ZFW_TCPS_COUNT,
};
inline constexpr unsigned ZFW_MAX_WSCALE = 14;

struct zfw_nat;
struct zfw_conndb;

struct zfw_conn {
    uint16_t proto;
    uint16_t alen;
    uint32_t ifid;
    volatile uint32_t flags;
    zfw_match_info mi;
    zfw_conn* next; // the new list, then the connection or garbage list
    zfw_conn* prev;
    zfw_rproc* rproc;
    zfw_nat* nat;
    volatile unsigned refcnt;
    uint32_t atime; // seconds of uptime at the last packet
    mutex lock;     // a spin lock: state, NAT association and removal of this connection
    zfw_state state;
    uint32_t keys[]; // the forward key, then the backward key, each zfw_connkey_length(alen) bytes
};

enum zfw_flow : unsigned { ZFW_FLOW_FORW = 0, ZFW_FLOW_BACK = 1 };

size_t zfw_connkey_setkey(zfw_connkey* key, unsigned alen, unsigned proto, const void* const addr[2],
                          const uint16_t id[2], unsigned flow);
void zfw_connkey_getkey(const zfw_connkey* key, unsigned* alen, unsigned* proto, uint8_t addrs[32],
                        uint16_t ids[2]);
size_t zfw_conn_conkey(const zfw_cache* cache, zfw_connkey* key, int di, unsigned flow);
void zfw_conn_adjkey(zfw_connkey* key, const void* addr, uint16_t port, unsigned which);
zfw_connkey* zfw_conn_getforwkey(zfw_conn* conn);
zfw_connkey* zfw_conn_getbackkey(zfw_conn* conn, unsigned alen);

void zfw_conn_init(zfw_instance* zfw);
void zfw_conn_fini(zfw_instance* zfw);
void zfw_conn_tracking(zfw_instance* zfw, bool on);
void zfw_conn_load(zfw_instance* zfw, zfw_conndb* db, bool track);
zfw_conn* zfw_conn_lookup(const zfw_cache* cache, int di, unsigned* flow);
zfw_conn* zfw_conn_inspect(zfw_cache* cache, int di, int* error);
zfw_conn* zfw_conn_establish(zfw_cache* cache, int di, bool per_if);
[[nodiscard]] int zfw_conn_setnat(const zfw_cache* cache, zfw_conn* conn, zfw_nat* nat, int nat_type);
void zfw_conn_setpass(zfw_conn* conn, const zfw_match_info* mi, zfw_rproc* rp);
bool zfw_conn_pass(zfw_conn* conn, zfw_match_info* mi, zfw_rproc** rp);
void zfw_conn_release(zfw_conn* conn);
void zfw_conn_expire(zfw_conn* conn);
zfw_nat* zfw_conn_getnat(const zfw_conn* conn);
bool zfw_conn_expired(zfw_instance* zfw, const zfw_conn* conn, uint32_t now);
void zfw_conn_remove(zfw_conndb* db, zfw_conn* conn);
void zfw_conn_destroy(zfw_instance* zfw, zfw_conn* conn);
void zfw_conn_worker(zfw_instance* zfw);
void zfwk_gc(zfw_instance* zfw); // one collection pass, as the worker makes it
[[nodiscard]] int zfw_conn_export(zfw_instance* zfw, const zfw_conn* conn, nvlist* out);
[[nodiscard]] int zfw_conndb_export(zfw_instance* zfw, nvlist* reply);
[[nodiscard]] int zfw_conn_import(zfw_instance* zfw, zfw_conndb* db, const nvlist* saved,
                                  zfw_ruleset* natset);
[[nodiscard]] int zfw_conn_find(zfw_instance* zfw, const nvlist* request, nvlist* reply);
void zfw_conn_print(zfw_instance* zfw, const zfw_conn* conn);
uint32_t zfw_uptime_seconds();

// The database: a lock-free map from key bytes to connections, the list of all connections, and garbage.
zfw_conndb* zfw_conndb_create();
void zfw_conndb_destroy(zfw_conndb* db);
zfw_conn* zfw_conndb_lookup(zfw_instance* zfw, const zfw_connkey* key, unsigned* flow);
bool zfw_conndb_insert(zfw_conndb* db, const zfw_connkey* key, zfw_conn* conn, unsigned flow);
zfw_conn* zfw_conndb_remove(zfw_conndb* db, const zfw_connkey* key);
void zfw_conndb_enqueue(zfw_conndb* db, zfw_conn* conn);
zfw_conn* zfw_conndb_getlist(zfw_conndb* db);
zfw_conn* zfw_conndb_getnext(zfw_conndb* db, zfw_conn* conn);
void zfw_conndb_gc(zfw_instance* zfw, zfw_conndb* db, bool flush, bool sync);
void zfw_conndb_sysinit(zfw_instance* zfw);
void zfw_conndb_sysfini(zfw_instance* zfw);

// Protocol state.
void zfw_state_sysinit(zfw_instance* zfw);
void zfw_state_sysfini(zfw_instance* zfw);
void zfw_state_tcp_sysinit(zfw_instance* zfw);
void zfw_state_tcp_sysfini(zfw_instance* zfw);
bool zfw_state_init(zfw_cache* cache, zfw_state* state);
bool zfw_state_inspect(zfw_cache* cache, zfw_state* state, unsigned flow);
uint32_t zfw_state_etime(const zfw_instance* zfw, const zfw_state* state, unsigned proto);
void zfw_state_destroy(zfw_state* state);
void zfw_state_dump(const zfw_state* state);
bool zfw_state_tcp(zfw_cache* cache, zfw_state* state, unsigned flow);
uint32_t zfw_state_tcp_timeout(const zfw_instance* zfw, const zfw_state* state);
// A saved state's numbers must index the machine's tables.
bool zfw_state_valid(const zfw_state* state, unsigned proto);

// ---- NAT ----
//
// A policy lives as long as its rule and its entries; an entry as long as its connection. The policy's
// lock guards its list of entries.
struct zfw_alg;
struct zfw_portmap;

inline constexpr uint32_t ZFW_NAT_FROM_TABLE = 0x01000000; // set only by the policy's creation
inline constexpr uint32_t ZFW_NAT_CONFIG_MASK = 0xf0ffffff;

struct zfw_natpolicy {
    zfw_instance* zfw;
    mutex lock;
    zfw_nat* entries;
    volatile unsigned refcnt;
    uint64_t id;
    // From here to the end the record is compared as bytes, so every padding byte is zeroed.
    uint32_t type;
    uint32_t flags;
    uint32_t alen;
    uint8_t taddr[16];
    uint8_t mask;
    uint8_t padding;
    uint16_t tport;
    uint32_t table_id;
    uint32_t algo;
    union {
        uint16_t npt66_adj;
        volatile uint32_t rr_position;
    };
};

struct zfw_nat {
    zfw_natpolicy* policy;
    uint32_t ifid; // whole, so that no id can pass for another
    uint16_t alen;
    uint8_t taddr[16];
    uint8_t oaddr[16];
    uint16_t oport;
    uint16_t tport;
    zfw_alg* alg;
    uintptr_t alg_arg;
    zfw_nat* next; // on the policy's list
    zfw_nat** prevp;
    zfw_conn* conn;
};

void zfw_nat_sysinit();
void zfw_nat_sysfini();
zfw_natpolicy* zfw_natpolicy_create(zfw_instance* zfw, const nvlist* description);
[[nodiscard]] int zfw_natpolicy_export(const zfw_natpolicy* policy, nvlist* out);
void zfw_natpolicy_destroy(zfw_natpolicy* policy);
bool zfw_natpolicy_cmp(const zfw_natpolicy* a, const zfw_natpolicy* b);
void zfw_nat_setid(zfw_natpolicy* policy, uint64_t id);
uint64_t zfw_nat_getid(const zfw_natpolicy* policy);
void zfw_nat_freealg(zfw_natpolicy* policy, zfw_alg* alg);
void zfw_nat_gettrans(const zfw_nat* nat, const void** addr, uint16_t* port);
void zfw_nat_getorig(const zfw_nat* nat, const void** addr, uint16_t* port);
// For a packet of `flow` that quotes one of the other way (an ICMP error): the side of the quote that the
// entry translated (0 source, 1 destination), and the address and port the quote's sender had there.
unsigned zfw_nat_quoted(const zfw_nat* nat, unsigned flow, const void** addr, uint16_t* port);
void zfw_nat_setalg(zfw_nat* nat, zfw_alg* alg, uintptr_t arg);
const zfw_alg* zfw_nat_getalg(const zfw_nat* nat);
uintptr_t zfw_nat_getalgarg(const zfw_nat* nat);
unsigned zfw_nat_alen(const zfw_nat* nat);
zfw_nat* zfw_nat_create(zfw_cache* cache, zfw_natpolicy* policy, zfw_conn* conn);
void zfw_nat_destroy(zfw_conn* conn, zfw_nat* nat);
zfw_nat* zfw_nat_share_policy(zfw_cache* cache, zfw_conn* conn, zfw_nat* src);
[[nodiscard]] int zfw_do_nat(zfw_cache* cache, zfw_conn* conn, int di);
void zfw_nat_export(zfw_instance* zfw, const zfw_nat* nat, nvlist* conn_out);
zfw_nat* zfw_nat_import(zfw_instance* zfw, const nvlist* saved, zfw_ruleset* natset, zfw_conn* conn);
void zfw_nat_dump(const zfw_nat* nat);

zfw_natpolicy* zfw_rule_getnat(const zfw_rule* rule);
void zfw_rule_setnat(zfw_rule* rule, zfw_natpolicy* policy);
zfw_natpolicy* zfw_ruleset_findnat(zfw_ruleset* set, uint64_t id);
void zfw_ruleset_freealg(zfw_ruleset* set, zfw_alg* alg);

// Port maps: ports in network order; 0 when none is free.
void zfw_portmap_sysinit();
void zfw_portmap_sysfini();
void zfw_portmap_init(zfw_instance* zfw);
void zfw_portmap_fini(zfw_instance* zfw);
zfw_portmap* zfw_portmap_create(int min_port, int max_port);
void zfw_portmap_destroy(zfw_portmap* pm);
void zfw_portmap_flush(zfw_portmap* pm);
uint16_t zfw_portmap_get(zfw_portmap* pm, unsigned alen, const void* addr);
bool zfw_portmap_take(zfw_portmap* pm, unsigned alen, const void* addr, uint16_t port);
void zfw_portmap_put(zfw_portmap* pm, unsigned alen, const void* addr, uint16_t port);
uint64_t bitmap_word_cax(uint64_t word, int expected, unsigned new_offset);
bool zfw_portmap_word_has(uint64_t word, unsigned offset);

// ---- Application-level gateways ----
//
// Their operations run inside the configuration's read section; registration and removal run under the
// configuration lock, and removal waits for readers before detaching from entries.
inline constexpr unsigned ZFW_MAX_ALGS = 4;

struct zfwa_funcs {
    bool (*match)(zfw_cache* cache, zfw_nat* nat, int di);
    bool (*translate)(zfw_cache* cache, zfw_nat* nat, unsigned flow);
    zfw_conn* (*inspect)(zfw_cache* cache, int di);
    void (*destroy)(zfw_instance* zfw, zfw_nat* nat, zfw_conn* conn);
};

struct zfw_alg {
    const char* name; // owned by the registering module; null for an empty slot
    unsigned slot;
};

struct zfw_algset {
    zfw_alg algs[ZFW_MAX_ALGS];
    unsigned count; // one more than the highest slot ever used
    zfwa_funcs funcs[ZFW_MAX_ALGS];
};

void zfw_alg_init(zfw_instance* zfw);
void zfw_alg_fini(zfw_instance* zfw);
zfw_alg* zfw_alg_register(zfw_instance* zfw, const char* name, const zfwa_funcs* funcs);
[[nodiscard]] int zfw_alg_unregister(zfw_instance* zfw, zfw_alg* alg);
zfw_alg* zfw_alg_construct(zfw_instance* zfw, const char* name);
bool zfw_alg_match(zfw_cache* cache, zfw_nat* nat, int di);
void zfw_alg_exec(zfw_cache* cache, zfw_nat* nat, unsigned flow);
zfw_conn* zfw_alg_conn(zfw_cache* cache, int di);
void zfw_alg_destroy(zfw_instance* zfw, zfw_alg* alg, zfw_nat* nat, zfw_conn* conn);
[[nodiscard]] int zfw_alg_export(zfw_instance* zfw, nvlist* reply);
zfw_alg* zfw_alg_icmp_init(zfw_instance* zfw);
void zfw_alg_icmp_fini(zfw_instance* zfw, zfw_alg* alg);

// ---- The worker thread ----

inline constexpr unsigned ZFW_WORKER_FUNCS = 4;
inline constexpr unsigned ZFW_WORKER_MIN_WAIT = 10; // milliseconds
inline constexpr unsigned ZFW_WORKER_MAX_WAIT = 10000;
inline constexpr uint32_t ZFW_WORKER_ATTACHED = 0x1;
inline constexpr uint32_t ZFW_WORKER_REGISTERED = 0x2;
inline constexpr uint32_t ZFW_WORKER_REMOVING = 0x4;
using zfw_workfunc = void (*)(zfw_instance*);

[[nodiscard]] int zfw_worker_sysinit(unsigned threads);
void zfw_worker_sysfini();
[[nodiscard]] int zfw_worker_addfunc(zfw_instance* zfw, zfw_workfunc function);
void zfw_worker_enlist(zfw_instance* zfw);
void zfw_worker_signal(zfw_instance* zfw);
void zfw_worker_discharge(zfw_instance* zfw);

// ---- Configuration ----

struct zfw_config {
    zfw_ruleset* ruleset;
    zfw_ruleset* nat_ruleset;
    zfw_rprocset* rule_procs;
    zfw_tableset* tableset;
    bool default_pass;
};

void zfw_config_init(zfw_instance* zfw);
void zfw_config_fini(zfw_instance* zfw);
zfw_config* zfw_config_create();
void zfw_config_destroy(zfw_config* config);
void zfw_config_load(zfw_instance* zfw, zfw_config* config, zfw_conndb* db, bool flush);
zfw_config* zfw_config_enter(zfw_instance* zfw);
void zfw_config_exit(zfw_instance* zfw);
bool zfw_config_locked_p(zfw_instance* zfw);
void zfw_config_sync(zfw_instance* zfw);
[[nodiscard]] int zfw_config_read_enter(zfw_instance* zfw);
void zfw_config_read_exit(zfw_instance* zfw, int cookie);
zfw_ruleset* zfw_config_ruleset(zfw_instance* zfw);
zfw_ruleset* zfw_config_natset(zfw_instance* zfw);
zfw_tableset* zfw_config_tableset(zfw_instance* zfw);
bool zfw_default_pass(zfw_instance* zfw);

// The control operations, numbered by their request's number.
[[nodiscard]] int zfwctl_run_op(zfw_instance* zfw, unsigned long op, const nvlist* request, nvlist* reply);
[[nodiscard]] int zfwctl_table(zfw_instance* zfw, const zfw_table_request* request);

// ---- The instance ----

struct zfw_instance {
    mutex config_lock;
    zfw_config* config;
    pserialize* ebr;

    zfw_params* params;
    int* params_group[ZFW_PARAMS_GROUPS];
    int ip4_reassembly;
    int ip6_reassembly;

    const zfw_ifops* ifops;
    zfw_ifmap_slot* ifmap;
    unsigned ifmap_count;
    uint32_t ifmap_base;
    mutex ifmap_lock;

    percpu* stats; // zfw_stats on each processor
    void* arg;     // the caller's, from zfwk_create

    // Connections: the instance's connection lock serialises collection, loads and listings.
    pool_cache* conn_cache[2]; // IPv4 and IPv6 records
    mutex conn_lock;
    volatile int conn_tracking;
    zfw_conndb* conn_db;
    int key_interface;
    int key_direction;
    int gc_step;
    int gc_interval_min;
    int gc_interval_max;
    int generic_timeout[ZFW_STATE_GENERIC_COUNT];
    int generic_timeout_gre;
    // The TCP tunables, in the order of their timeout map's indexes after the first two.
    int tcp_max_ack_win;
    int tcp_strict_order_rst;
    int tcp_timeout[5]; // new, established, half-close, close, time-wait

    zfw_portmap* portmap;
    zfw_algset* algset;
    mutex ext_lock;
    list<zfw_ext, &zfw_ext::link> exts;

    // The worker.
    uint32_t worker_flags;
    zfw_instance* worker_next;
    unsigned worker_wait; // milliseconds, set by the connection collector
    zfw_workfunc worker_funcs[ZFW_WORKER_FUNCS];
};

inline constexpr int ZFWK_NO_WORKER = 0x1; // the instance's connections are collected only when asked
zfw_instance* zfwk_create(int flags, const zfw_ifops* ifops, void* arg = nullptr);
void zfwk_destroy(zfw_instance* zfw);
void* zfwk_getarg(zfw_instance* zfw);
[[nodiscard]] int zfwk_load(zfw_instance* zfw, const nvlist* config);
void zfwk_thread_register(zfw_instance* zfw);
void zfwk_thread_unregister(zfw_instance* zfw);
void zfw_setkernctx(zfw_instance* zfw);
zfw_instance* zfw_getkernctx();
[[nodiscard]] int zfwk_sysinit(unsigned workers);
void zfwk_sysfini();
[[nodiscard]] int zfwk_packet_handler(zfw_instance* zfw, mbuf** mp, ifnet* ifp, int di);

void zfw_ifmap_init(zfw_instance* zfw, const zfw_ifops* ifops);
void zfw_ifmap_fini(zfw_instance* zfw);
uint32_t zfw_ifmap_register(zfw_instance* zfw, const char* name);
// The id of a name the map holds, or 0; unlike registering, it takes no slot.
uint32_t zfw_ifmap_lookup(zfw_instance* zfw, const char* name);
void zfw_ifmap_flush(zfw_instance* zfw);
uint32_t zfw_ifmap_getid(zfw_instance* zfw, const ifnet* ifp);
void zfw_ifmap_copylogname(zfw_instance* zfw, uint32_t id, char* buffer, size_t size);
void zfw_ifmap_copyname(zfw_instance* zfw, uint32_t id, char* buffer, size_t size);
void zfwk_ifmap_attach(zfw_instance* zfw, ifnet* ifp);
void zfwk_ifmap_detach(zfw_instance* zfw, ifnet* ifp);
void zfw_ifaddr_sync(zfw_instance* zfw, ifnet* ifp);
void zfw_ifaddr_flush(zfw_instance* zfw, ifnet* ifp);
void zfw_ifaddr_syncall(zfw_instance* zfw);

// The kernel's glue: the epoch and the instance the hooks use.
pserialize* zfw_ebr_create();
void zfw_ebr_destroy(pserialize* ebr);
[[nodiscard]] int zfw_ebr_enter(pserialize* ebr);
void zfw_ebr_exit(pserialize* ebr, int cookie);
void zfw_ebr_full_sync(pserialize* ebr);
void zfw_ebr_register(pserialize* ebr);
void zfw_ebr_unregister(pserialize* ebr);
bool zfw_ebr_incrit_p(pserialize* ebr);
bool zfw_active_p();
// Whether the filter could go: off and passing everything.
bool zfw_autounload_p();
