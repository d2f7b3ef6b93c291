// PPPoE interfaces and their PPP parameters: the requests' checks and defaults, names and secrets at the
// length limit, the privilege they need, and an Ethernet interface that goes away under a session.
#include "abi/if_sppp.h"
#include "abi/if_vlan.h"
#include "abi/mman.h"
#include "abi/module.h"
#include "cloned.h"

namespace {

template <typename T>
T record(const char* name)
{
    T r = {};
    strlcpy(r.ifname, name, sizeof r.ifname);
    return r;
}

int set_parms(int fd, const char* ethernet, const char* ac = nullptr, uint32_t ac_len = 0)
{
    auto parms = record<pppoediscparms>("pppoe0");
    strlcpy(parms.eth_ifname, ethernet, sizeof parms.eth_ifname);
    parms.ac_name = const_cast<char*>(ac);
    parms.ac_name_len = ac_len;
    return ioctl(fd, PPPOESETPARMS, &parms);
}

int mtu_of(int fd, const char* name)
{
    ifreq ifr = named(name);
    CHECK_OK(ioctl(fd, SIOCGIFMTU, &ifr));
    return ifr.ifr_ifru.ifru_mtu;
}

int set_mtu(int fd, const char* name, int mtu)
{
    ifreq ifr = named(name);
    ifr.ifr_ifru.ifru_mtu = mtu;
    return ioctl(fd, SIOCSIFMTU, &ifr);
}

uint16_t flags_of(int fd, const char* name)
{
    ifreq ifr = named(name);
    CHECK_OK(ioctl(fd, SIOCGIFFLAGS, &ifr));
    return uint16_t(ifr.ifr_ifru.ifru_flags);
}

void set_flags(int fd, const char* name, uint16_t flags)
{
    ifreq ifr = named(name);
    ifr.ifr_ifru.ifru_flags = int16_t(flags);
    CHECK_OK(ioctl(fd, SIOCSIFFLAGS, &ifr));
}

uint32_t lcp_options(int fd)
{
    auto status = record<sppplcpstatus>("pppoe0");
    CHECK_OK(ioctl(fd, SPPPGETLCPSTATUS, &status));
    return status.opts;
}

// A string of `length` bytes with its NUL, in a malloc() block.
char* text_of(size_t length, char fill)
{
    char* text = static_cast<char*>(malloc(length));
    memset(text, fill, length - 1);
    text[length - 1] = '\0';
    return text;
}

constexpr uint32_t LCP_OPT_MAGIC_BIT = 0x20, LCP_OPT_AUTH_BIT = 0x8;

// Secrets made here and looked for in the machine's memory. The program keeps no copy of one: it makes each
// into a buffer it wipes after the request, and looks for a stretch of it that it holds only masked.
constexpr size_t SECRET_LENGTH = 100, STRETCH_AT = 16, STRETCH = 32;
constexpr uint8_t MASK = 0x5a;

uint8_t secret_byte(uint32_t which, size_t i)
{
    uint32_t x = which * 2654435761u + uint32_t(i) * 40503u;
    x ^= x >> 13;
    return uint8_t('a' + x % 26);
}

char* make_secret(uint32_t which)
{
    char* text = static_cast<char*>(malloc(SECRET_LENGTH + 1));
    for (size_t i = 0; i < SECRET_LENGTH; i++)
        text[i] = char(secret_byte(which, i));
    text[SECRET_LENGTH] = '\0';
    return text;
}

void wipe(char* text)
{
    for (volatile char* p = text; *p; p++)
        *p = 0;
    free(text);
}

// Whether the stretch of secret `which` is anywhere in physical memory.
bool in_memory(uint32_t which)
{
    uint8_t masked[STRETCH];
    for (size_t k = 0; k < STRETCH; k++)
        masked[k] = secret_byte(which, STRETCH_AT + k) ^ MASK;
    const int memory = CHECK_OK(open("/dev/mem", O_RDONLY));
    constexpr size_t WINDOW = 1 << 20;
    const size_t size = size_t(sysctl_get("hw.physmem"));
    bool found = false;
    for (size_t base = 0; base < size && !found; base += WINDOW) {
        const size_t length = size - base < WINDOW ? size - base : WINDOW;
        void* mapped = CHECK_OK(mmap(nullptr, length, PROT_READ, MAP_SHARED, memory, off_t(base)));
        const auto* bytes = static_cast<const uint8_t*>(mapped);
        for (size_t at = 0; at + STRETCH <= length && !found; at += 4) {
            size_t k = 0;
            while (k < STRETCH && (bytes[at + k] ^ MASK) == masked[k])
                k++;
            found = k == STRETCH;
        }
        CHECK_OK(munmap(mapped, length));
    }
    CHECK_OK(close(memory));
    return found;
}

void set_secrets(int fd, uint32_t his, uint32_t mine)
{
    auto auth = record<spppauthcfg>("pppoe0");
    auth.myauth = auth.hisauth = SPPP_AUTHPROTO_CHAP;
    auth.myname = auth.hisname = const_cast<char*>("peer");
    auth.myname_length = auth.hisname_length = 5;
    char* his_secret = his ? make_secret(his) : nullptr;
    char* my_secret = mine ? make_secret(mine) : nullptr;
    auth.hissecret = his_secret;
    auth.hissecret_length = his ? SECRET_LENGTH + 1 : 0;
    auth.mysecret = my_secret;
    auth.mysecret_length = mine ? SECRET_LENGTH + 1 : 0;
    CHECK_OK(ioctl(fd, SPPPSETAUTHCFG, &auth));
    if (his_secret)
        wipe(his_secret);
    if (my_secret)
        wipe(my_secret);
}

} // namespace

// A new interface: the PPP defaults, the MTU limits of PPP and of PPPoE, and the Ethernet interface and
// names that the parameters request takes.
TEST(defaults_and_parameter_checks)
{
    const int fd = control_socket();
    create(fd, "pppoe0");
    CHECK_EQ(mtu_of(fd, "pppoe0"), 1492);
    auto status = record<spppstatusncp>("pppoe0");
    CHECK_OK(ioctl(fd, SPPPGETSTATUSNCP, &status));
    CHECK_EQ(status.phase, SPPP_PHASE_DEAD);
    CHECK_EQ(status.ncpup, 0);
    CHECK_EQ(lcp_options(fd), LCP_OPT_MAGIC_BIT);
    auto common = record<spppcommon>("pppoe0");
    CHECK_OK(ioctl(fd, SPPPGETNCPCFG, &common));
    CHECK_EQ(common.value, 3);
    auto keepalive = record<spppkeepalivesettings>("pppoe0");
    CHECK_OK(ioctl(fd, SPPPGETKEEPALIVE, &keepalive));
    CHECK(keepalive.maxalive == 3 && keepalive.max_noreceive == 15 && keepalive.alive_interval == 1);
    auto failures = record<spppauthfailurestats>("pppoe0");
    CHECK_OK(ioctl(fd, SPPPGETAUTHFAILURES, &failures));
    CHECK(failures.auth_failures == 0 && failures.max_failures == 5);
    common.value = 7;
    CHECK_OK(ioctl(fd, SPPPSETDNSOPTS, &common));
    CHECK_OK(ioctl(fd, SPPPGETDNSOPTS, &common));
    CHECK_EQ(common.value, 3);

    // PPP allows 128 to 1500; without an Ethernet interface PPPoE allows up to 1492.
    CHECK_ERROR(set_mtu(fd, "pppoe0", 127), EINVAL);
    CHECK_ERROR(set_mtu(fd, "pppoe0", 1493), EINVAL);
    CHECK_OK(set_mtu(fd, "pppoe0", 128));
    CHECK_EQ(mtu_of(fd, "pppoe0"), 128);

    CHECK_ERROR(set_parms(fd, "nosuch0"), ENXIO);
    CHECK_ERROR(set_parms(fd, "lo0"), ENXIO);
    CHECK_OK(set_parms(fd, "le0"));
    CHECK_EQ(mtu_of(fd, "pppoe0"), 1492);
    CHECK_ERROR(set_mtu(fd, "pppoe0", 1493), EINVAL);
    auto parms = record<pppoediscparms>("pppoe0");
    CHECK_OK(ioctl(fd, PPPOEGETPARMS, &parms));
    CHECK_TEXT(parms.ifname, "le0");
    // A name's length must be its own; lengths no discovery frame could carry are refused before anything
    // is allocated, the largest one too.
    CHECK_ERROR(set_parms(fd, "", "isp", 2), EINVAL);
    CHECK_ERROR(set_parms(fd, "", "isp", 4), EINVAL);
    CHECK_ERROR(set_parms(fd, "", "isp", 0xffffffff), EINVAL);
    char* long_name = text_of(1026, 'a');
    CHECK_ERROR(set_parms(fd, "", long_name, 1025), EINVAL);
    free(long_name);
    CHECK_OK(set_parms(fd, "", "isp", 3));
    auto session = record<pppoeconnectionstate>("pppoe0");
    CHECK_OK(ioctl(fd, PPPOEGETSESSION, &session));
    CHECK_EQ(session.state, PPPOE_STATE_INITIAL);

    // The idle timeout and keepalive in the layouts of the earlier release, through the compatibility
    // module, meet the current ones.
    auto idle = record<spppidletimeout>("pppoe0");
    idle.idle_seconds = 77;
    CHECK_OK(ioctl(fd, SPPPSETIDLETO, &idle));
    auto old_idle = record<spppidletimeout50>("pppoe0");
    CHECK_OK(ioctl(fd, SPPPGETIDLETO50, &old_idle));
    CHECK_EQ(old_idle.idle_seconds, 77);
    old_idle.idle_seconds = 60;
    CHECK_OK(ioctl(fd, SPPPSETIDLETO50, &old_idle));
    CHECK_OK(ioctl(fd, SPPPGETIDLETO, &idle));
    CHECK_EQ(idle.idle_seconds, 60);
    auto old_keepalive = record<spppkeepalivesettings50>("pppoe0");
    old_keepalive.maxalive = 4;
    old_keepalive.max_noreceive = 30;
    CHECK_OK(ioctl(fd, SPPPSETKEEPALIVE50, &old_keepalive));
    CHECK_OK(ioctl(fd, SPPPGETKEEPALIVE, &keepalive));
    CHECK(keepalive.maxalive == 4 && keepalive.max_noreceive == 30 && keepalive.alive_interval == 1);
    destroy(fd, "pppoe0");
}

// Names and secrets of up to 2,047 bytes with their NUL are kept whole, longer ones refused; the get
// request reports the names and never the secrets, and the authentication option follows his protocol.
TEST(authentication_settings_keep_long_names_whole)
{
    const int fd = control_socket();
    create(fd, "pppoe0");
    char* longest = text_of(SPPP_NAME_MAX, 'n');
    char* too_long = text_of(SPPP_NAME_MAX + 1, 's');
    auto auth = record<spppauthcfg>("pppoe0");
    auth.myauth = SPPP_AUTHPROTO_CHAP;
    auth.hisauth = SPPP_AUTHPROTO_PAP;
    auth.myname = longest;
    auth.myname_length = SPPP_NAME_MAX;
    auth.hisname = const_cast<char*>("peer");
    auth.hisname_length = 5;
    auth.hissecret = too_long;
    auth.hissecret_length = SPPP_NAME_MAX + 1;
    CHECK_ERROR(ioctl(fd, SPPPSETAUTHCFG, &auth), ENAMETOOLONG);
    auth.hissecret = longest;
    auth.hissecret_length = SPPP_NAME_MAX;
    auth.mysecret = const_cast<char*>("mine");
    auth.mysecret_length = 5;
    CHECK_OK(ioctl(fd, SPPPSETAUTHCFG, &auth));
    CHECK_EQ(lcp_options(fd), LCP_OPT_MAGIC_BIT | LCP_OPT_AUTH_BIT);

    auto got = record<spppauthcfg>("pppoe0");
    got.mysecret_length = got.hissecret_length = 99;
    CHECK_OK(ioctl(fd, SPPPGETAUTHCFG, &got));
    CHECK(got.myauth == SPPP_AUTHPROTO_CHAP && got.hisauth == SPPP_AUTHPROTO_PAP);
    CHECK_EQ(got.myname_length, SPPP_NAME_MAX);
    CHECK_EQ(got.hisname_length, 5);
    CHECK(got.mysecret_length == 99 && got.hissecret_length == 99);
    char* mine = static_cast<char*>(calloc(1, SPPP_NAME_MAX));
    char his[4] = {};
    got.myname = mine;
    got.hisname = his;
    got.hisname_length = sizeof his; // one byte short
    CHECK_ERROR(ioctl(fd, SPPPGETAUTHCFG, &got), ENAMETOOLONG);
    CHECK_TEXT(mine, longest);
    free(mine);

    // His protocol 3 keeps PAP and the option; 0 switches the option off.
    auto change = record<spppauthcfg>("pppoe0");
    change.myauth = change.hisauth = SPPP_AUTHPROTO_NOCHG;
    CHECK_OK(ioctl(fd, SPPPSETAUTHCFG, &change));
    CHECK_EQ(lcp_options(fd), LCP_OPT_MAGIC_BIT | LCP_OPT_AUTH_BIT);
    change.hisauth = SPPP_AUTHPROTO_NONE;
    CHECK_OK(ioctl(fd, SPPPSETAUTHCFG, &change));
    CHECK_EQ(lcp_options(fd), LCP_OPT_MAGIC_BIT);
    free(longest);
    free(too_long);
    destroy(fd, "pppoe0");
}

// Secrets replaced by new settings, and those of an interface that is destroyed, are wiped before their
// memory goes back: nothing of them is left in the machine's memory.
TEST(secrets_are_wiped_when_they_go)
{
    const int fd = control_socket();
    create(fd, "pppoe0");
    set_secrets(fd, 531, 532);
    CHECK(in_memory(531) && in_memory(532)); // the search finds what is there
    set_secrets(fd, 0, 0);
    CHECK(!in_memory(531));
    CHECK(!in_memory(532));
    set_secrets(fd, 533, 534);
    CHECK(in_memory(533));
    destroy(fd, "pppoe0");
    CHECK(!in_memory(533));
    CHECK(!in_memory(534));
}

// Changing private settings and reading the authentication needs the privilege; the status does not.
TEST(settings_need_the_privilege)
{
    const int fd = control_socket();
    create(fd, "pppoe0");
    const pid_t child = CHECK_OK(fork());
    if (child == 0) {
        CHECK_OK(setuid(1000));
        auto common = record<spppcommon>("pppoe0");
        common.value = 1;
        CHECK_ERROR(ioctl(fd, SPPPSETDNSOPTS, &common), EPERM);
        CHECK_ERROR(ioctl(fd, SPPPGETLCPCFG, &common), EPERM);
        auto auth = record<spppauthcfg>("pppoe0");
        CHECK_ERROR(ioctl(fd, SPPPGETAUTHCFG, &auth), EPERM);
        CHECK_ERROR(set_parms(fd, "le0"), EPERM);
        CHECK_OK(ioctl(fd, SPPPGETSTATUS, &common));
        CHECK_EQ(common.value, SPPP_PHASE_DEAD);
        CHECK_OK(ioctl(fd, SPPPGETDNSOPTS, &common));
        CHECK_EQ(common.value, 0);
        exit(0);
    }
    CHECK_CHILD(child);
    destroy(fd, "pppoe0");
}

// Passive wins over dial on demand, and neither starts the link when the interface goes up.
TEST(a_passive_interface_waits_when_set_up)
{
    const int fd = control_socket();
    create(fd, "pppoe0");
    set_flags(fd, "pppoe0", IFF_UP | IFF_LINK0 | IFF_LINK1);
    const uint16_t flags = flags_of(fd, "pppoe0");
    CHECK(flags & IFF_LINK0);
    CHECK(!(flags & (IFF_LINK1 | IFF_RUNNING)));
    auto lcp = record<sppplcpstatus>("pppoe0");
    CHECK_OK(ioctl(fd, SPPPGETLCPSTATUS, &lcp));
    CHECK_EQ(lcp.state, 0); // initial: nothing was opened
    set_flags(fd, "pppoe0", IFF_UP);
    CHECK(flags_of(fd, "pppoe0") & IFF_RUNNING);
    destroy(fd, "pppoe0");
}

// A PPPoE interface whose Ethernet interface is destroyed goes down and forgets it. The Ethernet
// interface here is a VLAN interface, the one kind that can be destroyed.
TEST(losing_the_ethernet_interface_takes_the_interface_down)
{
    const int fd = control_socket();
    create(fd, "vlan0");
    vlan_req vlr = {};
    strlcpy(vlr.vlr_parent, "le0", sizeof vlr.vlr_parent);
    vlr.vlr_tag = 9;
    ifreq ifr = named("vlan0");
    ifr.ifr_ifru.ifru_data = &vlr;
    CHECK_OK(ioctl(fd, SIOCSETVLAN, &ifr));
    create(fd, "pppoe0");
    CHECK_OK(set_parms(fd, "vlan0"));
    set_flags(fd, "pppoe0", IFF_UP);
    CHECK(flags_of(fd, "pppoe0") & IFF_UP);
    destroy(fd, "vlan0");
    CHECK(!(flags_of(fd, "pppoe0") & (IFF_UP | IFF_RUNNING)));
    auto parms = record<pppoediscparms>("pppoe0");
    CHECK_OK(ioctl(fd, PPPOEGETPARMS, &parms));
    CHECK_EQ(parms.ifname[0], 0);
    destroy(fd, "pppoe0");
}

// Without the compatibility module of the earlier release, its layouts are refused.
TEST(old_layouts_need_the_compatibility_module)
{
    // The modules that build on it go first, and all come back afterwards.
    static constexpr const char* releases[] = {"compat_ultrix",   "compat_12",      "compat_13", "compat_14",
                                               "compat_16",       "compat_20",      "compat_30", "compat_40",
                                               "compat_50_quota", "compat_raid_50", "compat_50"};
    const int fd = control_socket();
    create(fd, "pppoe0");
    for (const char* name : releases)
        CHECK_OK(modctl(MODCTL_UNLOAD, const_cast<char*>(name)));
    auto old_idle = record<spppidletimeout50>("pppoe0");
    const int set = ioctl(fd, SPPPSETIDLETO50, &old_idle);
    const int set_error = errno;
    const int get = ioctl(fd, SPPPGETKEEPALIVE50, &old_idle);
    const int get_error = errno;
    for (size_t i = sizeof releases / sizeof releases[0]; i-- > 0;) {
        modctl_load forced = {};
        forced.name = releases[i];
        forced.flags = MODCTL_F_FORCE;
        CHECK_OK(modctl(MODCTL_LOAD, &forced));
    }
    CHECK(set == -1 && set_error == EINVAL);
    CHECK(get == -1 && get_error == EINVAL);
    CHECK_OK(ioctl(fd, SPPPSETIDLETO50, &old_idle));
    destroy(fd, "pppoe0");
}
