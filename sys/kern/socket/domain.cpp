// The attached domains, their timers, and what can be done to an address of any family.
#include "kern/socket/domain.h"

#include "abi/in.h"

#include "kern/alloc/kmem.h"
#include "kern/socket/init.h"
#include "kern/socket/mbuf.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "lib/endian.h"
#include "lib/string.h"

// Keeps the attached protocol families and finds their protocols by family, type or number.
// domaininit() attaches the built-in domains, running their start-up hooks, and then starts two
// callouts that keep calling the protocols' timer hooks. Control messages and drain requests go
// out over the same list of domains. The rest handles socket addresses: the generic routines
// allocate, copy, compare and take apart an address, asking its domain where the family has a rule
// of its own. The printers turn addresses into text, chosen by family from a table that works even
// for families with no domain attached.
constexpr int MIN_LINK_HEADER = 16;
constexpr int FAST_TIMER_HZ = 5, SLOW_TIMER_HZ = 2;

namespace {

// The families that have no domain here yet, as far as printing needs them.
struct inet_address {
    // This struct and the two after it are laid over a sockaddr by a cast, and their sizes, 16, 28
    // and 16 bytes, are what sockaddr_getsize_by_family() answers. The order and width of their
    // members must therefore stay as they are.
    uint8_t len, family;
    be16 port;
    uint8_t host[4], zero[8];
};

struct inet6_address {
    uint8_t len, family;
    be16 port;
    uint8_t flow[4], host[16], scope[4];
};

struct appletalk_address {
    uint8_t len, family, port, pad;
    be16 net;
    uint8_t node, range[9];
};

} // namespace

// Each goes up by one per run of its timer, before the protocols' hooks are called, so a hook sees
// the new count.
unsigned pffasttimo_now, pfslowtimo_now;

// The domains that only some images have.
[[gnu::weak]] extern domain compat_50_routedomain;
// A weak symbol that nothing defines has a null address, which is what domaininit() tests for.
[[gnu::weak]] extern domain inet6domain;
[[gnu::weak]] extern domain btdomain;
[[gnu::weak]] extern domain atalkdomain;
// The AppleTalk family prints its own addresses when it is there.
[[gnu::weak]] int sat_print(char* text, size_t size, const sockaddr* sa);

// In the order of attachment, which a protocol's start-up may rely on. An image without a domain has null
// in its place.
static domain* const link_set_domains[] = {&compat_50_routedomain,
                                           &atalkdomain,
                                           &btdomain,
                                           &inetdomain,
                                           &inet6domain,
                                           &linkdomain,
                                           &unixdomain,
                                           &arpdomain,
                                           &routedomain};

// The list holds every attached domain in order; the array beside it is a shortcut for families
// below AF_MAX.
static constinit list<domain, &domain::link> domains;
static const domain* domain_array[AF_MAX];
static callout pffasttimo_ch, pfslowtimo_ch;

// Both chains are freed even though the call fails, since senders give up their mbufs whatever the
// result.
int pru_sendoob_unsupported(socket*, mbuf* data, mbuf* control)
{
    m_freem(data);
    m_freem(control);
    return EOPNOTSUPP;
}

int pru_send_unsupported(socket* so, mbuf* data, const sockaddr*, mbuf* control, lwp*)
{
    return pru_sendoob_unsupported(so, data, control);
}

// The hook is a pointer to a member of protosw, so one loop serves init, the two timers and drain.
// Entries that leave the hook null are skipped.
static void call_protocols(const domain* dom, void (*protosw::*hook)())
{
    for (const protosw& proto : *dom)
        if (proto.*hook)
            (proto.*hook)();
}

static void call_all_protocols(void (*protosw::*hook)())
{
    for (const domain* dom : domains)
        call_protocols(dom, hook);
}

void pfdrain() { call_all_protocols(&protosw::drain); }

static void pffasttimo(void*)
{
    pffasttimo_now++;
    call_all_protocols(&protosw::fasttimo);
    // The callout fires once per scheduling, so each run books the next. It does so after the
    // hooks, which makes their running time add to the interval. With hz at 100 the wait is 20
    // ticks, and 50 for the slow timer.
    callout_schedule(&pffasttimo_ch, hz / FAST_TIMER_HZ);
}

static void pfslowtimo(void*)
{
    pfslowtimo_now++;
    call_all_protocols(&protosw::slowtimo);
    callout_schedule(&pfslowtimo_ch, hz / SLOW_TIMER_HZ);
}

void domain_attach(domain* dom)
{
    // The domain is entered in the list and the array before its hooks run, so they can already
    // look it up. The domain's own init comes before those of its protocols.
    domains.push_back(dom);
    if (dom->family < AF_MAX)
        domain_array[dom->family] = dom;
    if (dom->init)
        dom->init();
    call_protocols(dom, &protosw::init);

    // The header sizes are worked out again after the hooks, so that a value raised by one of them
    // is counted. The link header gets at least 16 bytes: a max_linkhdr of 14 becomes 16, and
    // max_hdr grows with it. What is left of MHLEN is max_datalen.
    max_linkhdr = max(max_linkhdr, MIN_LINK_HEADER);
    max_hdr = max_linkhdr + max_protohdr;
    max_datalen = MHLEN - max_hdr;
}

static void domain_init_timers()
{
    // Both callouts are set up before either is started. The first run comes one tick later, and
    // from then on the handlers reschedule themselves.
    callout_init(&pffasttimo_ch, CALLOUT_MPSAFE);
    callout_init(&pfslowtimo_ch, CALLOUT_MPSAFE);
    callout_reset(&pffasttimo_ch, 1, pffasttimo, nullptr);
    callout_reset(&pfslowtimo_ch, 1, pfslowtimo, nullptr);
}

void domaininit_post() { domain_init_timers(); }

void domaininit(bool attach)
{
    // With false nothing is attached and no timer starts; the caller attaches its own domains and
    // then calls domaininit_post().
    if (!attach)
        return;
    for (domain* dom : link_set_domains)
        if (dom)
            domain_attach(dom);
    domaininit_post();
}

const domain* pffinddomain(int family)
{
    // The cast turns a negative family into a large number, which keeps it from indexing the
    // array. Families outside the array are sought in the list, and null means that none matched.
    if (unsigned(family) < AF_MAX)
        return domain_array[family];
    return domains.find([&](const domain* dom) { return dom->family == family; });
}

template <typename Predicate>
static const protosw* find_protocol(int family, Predicate wanted)
{
    if (const domain* dom = pffinddomain(family))
        for (const protosw& proto : *dom)
            if (wanted(proto))
                return &proto;
    return nullptr;
}

const protosw* pffindtype(int family, int type)
{
    // Type 0 marks entries without sockets, so asking for type 0 finds nothing rather than one of
    // those.
    return find_protocol(family, [&](const protosw& p) { return p.type != 0 && p.type == type; });
}

const protosw* pffindproto(int family, int protocol, int type)
{
    const protosw* exact =
        find_protocol(family, [&](const protosw& p) { return p.protocol == protocol && p.type == type; });
    // A raw socket for a protocol with no entry of its own falls back to the family's raw entry
    // for protocol 0. The second call passes 0 and so cannot recurse again.
    return exact || type != SOCK_RAW || protocol == 0 ? exact : pffindproto(family, 0, SOCK_RAW);
}

static void control_input(const domain* dom, int command, const sockaddr* address, void* parameter)
{
    for (const protosw& proto : *dom)
        if (proto.ctlinput)
            proto.ctlinput(command, address, parameter);
}

void pfctlinput(int command, const sockaddr* address)
{
    for (const domain* dom : domains)
        control_input(dom, command, address, nullptr);
}

void pfctlinput2(int command, const sockaddr* address, void* parameter)
{
    // Without an address there is no family to choose by, and nobody is told.
    if (const domain* dom = address ? pffinddomain(address->sa_family) : nullptr)
        control_input(dom, command, address, parameter);
}

sockaddr* sockaddr_alloc(int family, socklen_t length, int flags)
{
    // Even a length of 0 gets room for the head, as both head fields are written below. A length
    // above SOCKADDR_MAX_SIZE gives null, just like a failed allocation. Only the head is filled
    // in here.
    length = max(length, SOCKADDR_HEAD_SIZE);
    auto* sa = length <= SOCKADDR_MAX_SIZE ? static_cast<sockaddr*>(kern_malloc(length, flags)) : nullptr;
    if (sa) {
        sa->sa_len = length;
        sa->sa_family = family;
    }
    return sa;
}

void sockaddr_free(sockaddr* sa) { kern_free(sa); }

sockaddr* sockaddr_copy(sockaddr* to, socklen_t size, const sockaddr* from)
{
    // The length comes from the source itself: a 28-byte address does not go into a 16-byte
    // buffer. When it fits, bytes of the buffer beyond the source's length are left as they were.
    if (size < from->sa_len)
        panic("%s: source too long, %d < %d bytes", __func__, size, from->sa_len);
    return static_cast<sockaddr*>(memcpy(to, from, from->sa_len));
}

sockaddr* sockaddr_dup(const sockaddr* from, int flags)
{
    sockaddr* copy = sockaddr_alloc(from->sa_family, from->sa_len, flags);
    // The copy's length is that of the source, or the head's size if that is larger, so
    // sockaddr_copy() finds enough room.
    return copy ? sockaddr_copy(copy, copy->sa_len, from) : nullptr;
}

sockaddr* sockaddr_externalize(sockaddr* to, socklen_t size, const sockaddr* from)
{
    const domain* dom = pffinddomain(from->sa_family);
    // Families without a conversion of their own get a plain copy, with the same panic on too
    // small a buffer.
    return (dom && dom->externalize_address ? dom->externalize_address : sockaddr_copy)(to, size, from);
}

int sockaddr_cmp(const sockaddr* a, const sockaddr* b)
{
    if (a->sa_family != b->sa_family)
        return a->sa_family - b->sa_family;
    const domain* dom = pffinddomain(a->sa_family);
    if (dom && dom->compare)
        return dom->compare(a, b);

    const bool partial = dom && dom->compare_length != 0;
    // Offsets count from sa_len, the first byte of the address. An offset of 4 and a length of 4
    // compare bytes 4 to 7 and ignore the rest, such as a port.
    const int start = partial ? dom->compare_offset : 0,
              limit = partial ? start + dom->compare_length : SOCKADDR_MAX_SIZE;
    const int a_end = min<int>(a->sa_len, limit), b_end = min<int>(b->sa_len, limit);
    const int order = memcmp(&a->sa_len + start, &b->sa_len + start, max(min(a_end, b_end) - start, 0));
    // When the shared bytes agree, the address that ends earlier within the compared range sorts
    // first. Ends of 6 and 8 give -2. The max() above keeps the byte count from going negative
    // when an address stops before the range begins.
    return order != 0 ? order : a_end - b_end;
}

const void* sockaddr_const_addr(const sockaddr* sa, socklen_t* length)
{
    const domain* dom = pffinddomain(sa->sa_family);
    return dom && dom->address_of ? dom->address_of(sa, length) : nullptr;
}

void* sockaddr_addr(sockaddr* sa, socklen_t* length)
{
    return const_cast<void*>(sockaddr_const_addr(sa, length));
}

const sockaddr* sockaddr_any_by_family(int family)
{
    const domain* dom = pffinddomain(family);
    return dom ? dom->any : nullptr;
}

const sockaddr* sockaddr_any(const sockaddr* sa) { return sockaddr_any_by_family(sa->sa_family); }

const void* sockaddr_anyaddr(const sockaddr* sa, socklen_t* length)
{
    const sockaddr* any = sockaddr_any(sa);
    // The wildcard is a whole address, so the host's part is taken out of it in the same way as
    // for any other.
    return any ? sockaddr_const_addr(any, length) : nullptr;
}

int in_print(char* text, size_t size, const uint8_t address[4])
{
    return snprintf(text, size, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
}

// Continues a text of which `length` characters have been asked for so far, and returns the new length.
template <typename... Args>
static int print_more(char* text, size_t size, int length, const char* format, Args... args)
{
    // Once the text is full, the remaining size is 0: nothing more is written, but the length
    // still grows, as it does with snprintf().
    const size_t used = min<size_t>(length, size);
    return length + snprintf(text + used, size - used, format, args...);
}

int in6_print(char* text, size_t size, const uint8_t address[16])
{
    constexpr int GROUPS = 8;
    static constexpr uint8_t V4MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(address, V4MAPPED_PREFIX, sizeof V4MAPPED_PREFIX) == 0) {
        char v4[INET_ADDRSTRLEN];
        in_print(v4, sizeof v4, address + sizeof V4MAPPED_PREFIX);
        return snprintf(text, size, "::ffff:%s", v4);
    }
    const auto group = [address](int i) { return unsigned(address[2 * i]) << 8 | address[2 * i + 1]; };

    // Only the first run of two or more zero groups is left out, however long later runs are.
    enum { BEFORE_RUN, IN_RUN, AFTER_RUN } state = BEFORE_RUN;
    int length = 0;
    for (int i = 0; i < GROUPS; i++) {
        const bool zero = group(i) == 0;
        if (state == BEFORE_RUN && zero && i + 1 < GROUPS && group(i + 1) == 0) {
            // Every printed group has left a colon behind it, so one more makes "::", except at
            // the very start, where both are needed. Groups 2001, db8, five zeros and 1 build up
            // "2001:db8::1:", and the last colon is dropped below.
            length = print_more(text, size, length, "%s", i == 0 ? "::" : ":");
            state = IN_RUN;
            continue;
        }
        if (state == IN_RUN) {
            if (zero) {
                // A run that reaches the end has no group after it to supply the colon taken back
                // below. All zeros thus go from "::" to ":::" and back to "::".
                if (i == GROUPS - 1)
                    length = print_more(text, size, length, ":");
                continue;
            }
            state = AFTER_RUN;
        }
        length = print_more(text, size, length, "%x:", group(i));
    }
    // Take back the last colon, the one every group leaves behind it.
    if (length > 0) {
        length--;
        if (size_t(length) < size)
            text[length] = '\0';
    }
    return length;
}

int link_address_print(char* text, size_t size, const uint8_t* address, size_t count)
{
    // Printing an empty string ends the text with a NUL even when there are no address bytes.
    int length = print_more(text, size, 0, "%s", "");
    for (size_t i = 0; i < count; i++)
        length = print_more(text, size, length, i == 0 ? "%02x" : ":%02x", address[i]);
    return length;
}

static int print_local(char* text, size_t size, const sockaddr* sa)
{
    // A local path need not end in a NUL, so the address's length bounds it. A length below the
    // head's size prints nothing.
    return snprintf(text, size, "%.*s", max<int>(sa->sa_len - SOCKADDR_HEAD_SIZE, 0), &sa->sa_data[0]);
}

static int print_inet(char* text, size_t size, const sockaddr* sa)
{
    const auto* sin = reinterpret_cast<const inet_address*>(sa);
    const int length = in_print(text, size, sin->host);
    return sin->port == 0 ? length : print_more(text, size, length, ":%u", unsigned(sin->port));
}

int sin6_print(char* text, size_t size, const sockaddr* sa)
{
    const auto* sin6 = reinterpret_cast<const inet6_address*>(sa);
    char host[ADDRESS_TEXT_SIZE];
    in6_print(host, sizeof(host), sin6->host);
    // Brackets keep the port's colon apart from those of the address, as in "[::1]:80".
    return sin6->port == 0 ? snprintf(text, size, "%s", host)
                           : snprintf(text, size, "[%s]:%u", host, unsigned(sin6->port));
}

static int print_link(char* text, size_t size, const sockaddr* sa)
{
    return sdl_print(text, size, reinterpret_cast<const sockaddr_dl*>(sa));
}

static int print_appletalk(char* text, size_t size, const sockaddr* sa)
{
    if (sat_print)
        return sat_print(text, size, sa);
    const auto* sat = reinterpret_cast<const appletalk_address*>(sa);
    return snprintf(text, size, "%u.%u:%u", unsigned(sat->net), sat->node, sat->port);
}

constexpr struct {
    int family;
    socklen_t size;
    const char* prefix;
    int (*print)(char* text, size_t size, const sockaddr* sa);
} known_families[] = {
    {AF_LOCAL, sizeof(sockaddr_un), "unix: ", print_local},
    {AF_INET, sizeof(inet_address), "inet: ", print_inet},
    {AF_APPLETALK, sizeof(appletalk_address), "atalk: ", print_appletalk},
    {AF_LINK, sizeof(sockaddr_dl), "link: ", print_link},
    {AF_INET6, sizeof(inet6_address), "inet6: ", sin6_print},
};

socklen_t sockaddr_getsize_by_family(int family)
{
    for (const auto& known : known_families)
        if (known.family == family)
            return known.size;
    return 0;
}

int sockaddr_format(const sockaddr* sa, char* text, size_t size)
{
    if (!sa)
        return strlcpy(text, "(null)", size);
    for (const auto& known : known_families) {
        if (known.family == sa->sa_family) {
            // strlcpy() returns the prefix's full length even if it was cut, so min() keeps the
            // printer's start inside the buffer and the size left from wrapping below zero.
            const size_t used = min(strlcpy(text, known.prefix, size), size);
            return known.print(text + used, size - used, sa);
        }
    }
    return snprintf(text, size, "(unknown socket family %d)", sa->sa_family);
}
