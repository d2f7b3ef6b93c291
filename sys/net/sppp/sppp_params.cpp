// The parameter requests of a synchronous PPP interface. sppp_ioctl has checked the caller's privilege;
// readers hold pp_lock as reader, setters as writer. Requests in the layouts of an earlier release go to
// the compatibility module's hook.
#include "arch/mips/copy.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/sppp/sppp_private.h"

// Moves settings and status between a PPP interface record and the request structures. sppp_params
// picks the case for the command, holds pp_lock through record_lock for the length of that case
// and copies the fields; the authentication requests go on to get_auth and set_auth, which also
// carry names and secrets across the user boundary with copyout and copyin. proto_of and
// request_of translate between the request's protocol values and the PPP numbers kept in the
// record, where 0 stands for no protocol. Strings are recorded with their length without the NUL,
// so a buffer is one byte larger than its recorded length.
static uint16_t proto_of(uint32_t request)
{
    switch (request) {
    case SPPP_AUTHPROTO_PAP:
        return PPP_PAP;
    case SPPP_AUTHPROTO_CHAP:
        return PPP_CHAP;
    default:
        return 0;
    }
}

static uint32_t request_of(uint16_t proto)
{
    switch (proto) {
    case PPP_PAP:
        return SPPP_AUTHPROTO_PAP;
    case PPP_CHAP:
        return SPPP_AUTHPROTO_CHAP;
    default:
        return SPPP_AUTHPROTO_NONE;
    }
}

// A name for the get request: its length when asked, else the name with its NUL.
static int copy_name_out(const char* name, uint16_t name_len, uint32_t* length, char* user)
{
    // A caller can ask twice: length 0 returns the size needed, and the second call passes a
    // buffer that large. A stored name of 3 bytes is reported as 4, and 0 means that no name is
    // set.
    if (*length == 0) {
        *length = name ? uint32_t(name_len) + 1 : 0;
        return 0;
    }
    if (name == nullptr) {
        *length = 0;
        return 0;
    }
    // The name goes out whole or not at all: a stored name of 3 bytes fails with a length of 3,
    // because the NUL needs a fourth.
    if (*length < uint32_t(name_len) + 1)
        return ENAMETOOLONG;
    return copyout(name, user_ptr<void>(user), size_t(name_len) + 1);
}

// A name or secret from the request: up to SPPP_NAME_MAX bytes with the NUL, never cut.
static int copy_string_in(const char* user, uint32_t length, char*& text, uint16_t& len)
{
    // An omitted string leaves text and len as they are, which means unset, since set_auth has
    // just cleared them.
    if (user == nullptr || length == 0)
        return 0;
    if (length > SPPP_NAME_MAX)
        return ENAMETOOLONG;
    auto* copy = static_cast<char*>(kmem_alloc(length, KM_SLEEP));
    if (const int error = copyin(user_ptr<const void>(user), copy, length)) {
        explicit_memset(copy, 0, length); // what came of a secret before the fault
        kmem_free(copy, length);
        return error;
    }
    // The request's length counts the NUL, so whatever the caller put in the last byte is replaced
    // to guarantee termination.
    copy[length - 1] = '\0';
    text = copy;
    // sppp_free_string adds the 1 back to find the allocation size: a length of 9 is stored as 8
    // and freed as 9.
    len = uint16_t(length - 1);
    return 0;
}

// Only names, protocols and flags are reported; the secrets are not copied to the request. When
// our own name does not fit, the peer's name is not attempted.
static int get_auth(sppp* sp, spppauthcfg* cfg)
{
    memcpy(cfg->ifname, sp->pp_if.if_xname, IFNAMSIZ);
    cfg->ifname[IFNAMSIZ - 1] = '\0';
    cfg->hisauth = request_of(sp->hisauth.proto);
    cfg->myauth = request_of(sp->myauth.proto);
    cfg->hisauthflags = sp->hisauth.flags;
    cfg->myauthflags = sp->myauth.flags;
    TRY(copy_name_out(sp->myauth.name, sp->myauth.name_len, &cfg->myname_length, cfg->myname));
    return copy_name_out(sp->hisauth.name, sp->hisauth.name_len, &cfg->hisname_length, cfg->hisname);
}

// The old strings go first because copy_string_in overwrites the pointers without freeing them. A
// string left out of the request therefore ends up unset, even when the protocol is given as
// unchanged. A copy that fails returns before the flags and protocols are touched.
static int set_auth(sppp* sp, const spppauthcfg* cfg)
{
    sppp_free_string(sp->myauth.name, sp->myauth.name_len);
    sppp_free_string(sp->myauth.secret, sp->myauth.secret_len);
    sppp_free_string(sp->hisauth.name, sp->hisauth.name_len);
    sppp_free_string(sp->hisauth.secret, sp->hisauth.secret_len);
    TRY(copy_string_in(cfg->hisname, cfg->hisname_length, sp->hisauth.name, sp->hisauth.name_len));
    TRY(copy_string_in(cfg->hissecret, cfg->hissecret_length, sp->hisauth.secret, sp->hisauth.secret_len));
    TRY(copy_string_in(cfg->myname, cfg->myname_length, sp->myauth.name, sp->myauth.name_len));
    TRY(copy_string_in(cfg->mysecret, cfg->mysecret_length, sp->myauth.secret, sp->myauth.secret_len));

    sp->myauth.flags = uint16_t(cfg->myauthflags);
    // Any value other than the no-change one is applied, and one that proto_of does not know
    // becomes 0, which switches the role off.
    if (cfg->myauth != SPPP_AUTHPROTO_NOCHG)
        sp->myauth.proto = proto_of(cfg->myauth);
    sp->hisauth.flags = uint16_t(cfg->hisauthflags);
    if (cfg->hisauth != SPPP_AUTHPROTO_NOCHG)
        sp->hisauth.proto = proto_of(cfg->hisauth);
    sp->pp_auth_failures = 0;
    // The option bit, 1 << 3 or 8, has to follow the protocol, because sppp_auth_role_in_use reads
    // the two together.
    if (sp->hisauth.proto != 0)
        sp->lcp_params.opts |= 1u << LCP_OPT_AUTH_PROTO;
    else
        sp->lcp_params.opts &= ~(1u << LCP_OPT_AUTH_PROTO);
    return 0;
}

// Keeps pp_lock until the enclosing case block ends, so each return releases it, and only after
// the returned expression, such as the call of get_auth, has been evaluated.
class [[nodiscard]] record_lock {
public:
    record_lock(sppp* sp, rw_op op) : sp_(sp) { rw_enter(&sp->pp_lock, op); }
    ~record_lock() { rw_exit(&sp_->pp_lock); }

private:
    sppp* sp_;
};

int sppp_params(sppp* sp, ioctl_word command, void* data)
{
    auto* common = static_cast<spppcommon*>(data);
    switch (command) {
    case SPPPGETAUTHCFG: {
        record_lock held(sp, RW_READER);
        return get_auth(sp, static_cast<spppauthcfg*>(data));
    }
    case SPPPSETAUTHCFG: {
        record_lock held(sp, RW_WRITER);
        return set_auth(sp, static_cast<const spppauthcfg*>(data));
    }
    case SPPPGETLCPCFG: {
        record_lock held(sp, RW_READER);
        common->value = uint32_t(sp->lcp_params.timeout);
        return 0;
    }
    case SPPPSETLCPCFG: {
        record_lock held(sp, RW_WRITER);
        // The value is in clock ticks: sppp_cp_timer_restart passes it to callout_schedule, so it
        // applies from the next restart and does not alter a timer already running.
        sp->lcp_params.timeout = int(common->value);
        return 0;
    }
    case SPPPGETSTATUS: {
        record_lock held(sp, RW_READER);
        common->value = uint32_t(sp->pp_phase);
        return 0;
    }
    case SPPPGETSTATUSNCP: {
        auto* status = static_cast<spppstatusncp*>(data);
        record_lock held(sp, RW_READER);
        status->phase = sp->pp_phase;
        status->ncpup = sppp_ncp_check(sp);
        return 0;
    }
    case SPPPSETIDLETO: {
        auto* idle = static_cast<spppidletimeout*>(data);
        record_lock held(sp, RW_WRITER);
        sp->pp_idle_timeout = uint64_t(idle->idle_seconds);
        return 0;
    }
    case SPPPGETIDLETO: {
        auto* idle = static_cast<spppidletimeout*>(data);
        record_lock held(sp, RW_READER);
        idle->idle_seconds = int64_t(sp->pp_idle_timeout);
        return 0;
    }
    case SPPPSETAUTHFAILURE: {
        record_lock held(sp, RW_WRITER);
        // A limit of 0 means no limit, as sppp_tlf tests for it. The count starts again so that
        // earlier failures do not weigh against the new limit.
        sp->pp_max_auth_fail = int(common->value);
        sp->pp_auth_failures = 0;
        return 0;
    }
    case SPPPSETDNSOPTS: {
        record_lock held(sp, RW_WRITER);
        // Only the two low bits are kept, so 7 is stored as 3.
        sp->query_dns = common->value & 3;
        return 0;
    }
    case SPPPGETDNSOPTS: {
        record_lock held(sp, RW_READER);
        common->value = sp->query_dns;
        return 0;
    }
    case SPPPGETAUTHFAILURES: {
        auto* stats = static_cast<spppauthfailurestats*>(data);
        record_lock held(sp, RW_READER);
        stats->auth_failures = sp->pp_auth_failures;
        stats->max_failures = sp->pp_max_auth_fail;
        return 0;
    }
    case SPPPSETKEEPALIVE: {
        auto* settings = static_cast<spppkeepalivesettings*>(data);
        record_lock held(sp, RW_WRITER);
        sp->pp_maxalive = settings->maxalive;
        sp->pp_max_noreceive = uint64_t(settings->max_noreceive);
        sp->pp_alive_interval = settings->alive_interval;
        return 0;
    }
    case SPPPGETKEEPALIVE: {
        auto* settings = static_cast<spppkeepalivesettings*>(data);
        record_lock held(sp, RW_READER);
        settings->maxalive = sp->pp_maxalive;
        settings->max_noreceive = int64_t(sp->pp_max_noreceive);
        settings->alive_interval = sp->pp_alive_interval;
        return 0;
    }
    case SPPPGETDNSADDRS: {
        auto* dns = static_cast<spppdnsaddrs*>(data);
        record_lock held(sp, RW_READER);
        dns->dns[0] = sp->dns_addrs[0];
        dns->dns[1] = sp->dns_addrs[1];
        return 0;
    }
    case SPPPGETLCPSTATUS: {
        auto* status = static_cast<sppplcpstatus*>(data);
        record_lock held(sp, RW_READER);
        status->state = sp->scp[IDX_LCP].state;
        status->opts = sp->lcp_params.opts;
        status->magic = sp->lcp_params.magic;
        status->mru = sp->lcp_params.mru;
        return 0;
    }
    case SPPPGETIPCPSTATUS: {
        auto* status = static_cast<spppipcpstatus*>(data);
        record_lock held(sp, RW_READER);
        status->state = sp->scp[IDX_IPCP].state;
        status->opts = sp->ipcp_params.opts;
        uint32_t local;
        sppp_get_ip_addrs(sp, &local, nullptr);
        status->myaddr = htonl(local);
        return 0;
    }
    case SPPPGETIPV6CPSTATUS: {
        auto* status = static_cast<spppipv6cpstatus*>(data);
        record_lock held(sp, RW_READER);
        status->state = sp->scp[IDX_IPV6CP].state;
        memcpy(status->my_ifid, sp->ipv6cp_params.my_ifid, sizeof status->my_ifid);
        memcpy(status->his_ifid, sp->ipv6cp_params.his_ifid, sizeof status->his_ifid);
        return 0;
    }
    case SPPPGETNCPCFG: {
        record_lock held(sp, RW_READER);
        common->value = sp->pp_ncpflags;
        return 0;
    }
    case SPPPSETNCPCFG: {
        record_lock held(sp, RW_WRITER);
        sp->pp_ncpflags = common->value;
        return 0;
    }
    default: {
        // ENOSYS, which is also the answer when no hook is installed, becomes EINVAL; any other
        // result of the hook is passed on unchanged.
        const int error = sppp_params_50_hook.call_or(ENOSYS, sp, command, data);
        return error == ENOSYS ? EINVAL : error;
    }
    }
}
