// The access-control policy "mac": an access point admits stations by their addresses. Policy open admits
// everyone, allow only the listed stations, deny all but the listed ones.
//
// Locking: the list is changed by requests and read by the receive path; its spin mutex at IPL_VM guards
// it, and nothing is copied to or from user space while it is held.
#include "arch/mips/copy.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/module/module.h"
#include "lib/cstring.h"
#include "net80211/wlan.h"

namespace {

constexpr unsigned ACL_MAX = 128;

struct acl_list {
    int policy;
    unsigned count;
    uint8_t macs[ACL_MAX][WLAN_ADDR_LEN];
};

struct acl_state : acl_list {
    mutex lock;
};

acl_state* state_of(ieee80211com* ic) { return static_cast<acl_state*>(ic->ic_as); }

int find(const acl_list* as, const uint8_t* mac)
{
    for (unsigned i = 0; i < as->count; i++)
        if (ieee80211_addr_eq(as->macs[i], mac))
            return int(i);
    return -1;
}

int acl_attach(ieee80211com* ic)
{
    if (ic->ic_as)
        return 1;
    acl_state* as = kmem_new<acl_state>(KM_SLEEP);
    mutex_init(&as->lock, MUTEX_DEFAULT, IPL_VM);
    as->policy = WLAN_MACCMD_POLICY_OPEN;
    ic->ic_as = as;
    return 1;
}

void acl_detach(ieee80211com* ic)
{
    acl_state* as = state_of(ic);
    if (as == nullptr)
        return;
    ic->ic_as = nullptr;
    mutex_destroy(&as->lock);
    kmem_delete(as);
}

int acl_check(ieee80211com* ic, const uint8_t mac[WLAN_ADDR_LEN])
{
    acl_state* as = state_of(ic);
    if (as == nullptr)
        return 1;
    spin_guard held(as->lock);
    switch (as->policy) {
    case WLAN_MACCMD_POLICY_ALLOW:
        return find(as, mac) >= 0;
    case WLAN_MACCMD_POLICY_DENY:
        return find(as, mac) < 0;
    default:
        return 1;
    }
}

int acl_add(ieee80211com* ic, const uint8_t mac[WLAN_ADDR_LEN])
{
    acl_state* as = state_of(ic);
    spin_guard held(as->lock);
    if (find(as, mac) >= 0)
        return EEXIST;
    if (as->count == ACL_MAX)
        return ENOSPC;
    ieee80211_addr_copy(as->macs[as->count++], mac);
    return 0;
}

int acl_remove(ieee80211com* ic, const uint8_t mac[WLAN_ADDR_LEN])
{
    acl_state* as = state_of(ic);
    spin_guard held(as->lock);
    const int at = find(as, mac);
    if (at < 0)
        return ENOENT;
    as->count--;
    memmove(as->macs[at], as->macs[at + 1], (as->count - unsigned(at)) * WLAN_ADDR_LEN);
    return 0;
}

int acl_flush(ieee80211com* ic)
{
    if (acl_state* as = state_of(ic)) {
        spin_guard held(as->lock);
        as->count = 0;
    }
    return 0;
}

int acl_setpolicy(ieee80211com* ic, int policy)
{
    if (policy < WLAN_MACCMD_POLICY_OPEN || policy > WLAN_MACCMD_POLICY_DENY)
        return EINVAL;
    acl_state* as = state_of(ic);
    spin_guard held(as->lock);
    as->policy = policy;
    return 0;
}

int acl_getpolicy(ieee80211com* ic)
{
    acl_state* as = state_of(ic);
    if (as == nullptr)
        return WLAN_MACCMD_POLICY_OPEN;
    spin_guard held(as->lock);
    return as->policy;
}

int acl_setioctl(ieee80211com*, wlan_request*) { return EINVAL; }

// The policy in the value, and as many listed addresses as the buffer holds, 6 bytes each.
int acl_getioctl(ieee80211com* ic, wlan_request* req)
{
    acl_state* as = state_of(ic);
    if (as == nullptr)
        return EINVAL;
    kmem_ptr<acl_list> copy;
    {
        spin_guard held(as->lock);
        *copy = *as;
    }
    req->i_val = int16_t(copy->policy);
    const size_t room = req->i_data ? req->i_len / WLAN_ADDR_LEN : 0;
    const size_t n = min<size_t>(room, copy->count);
    req->i_len = uint16_t(n * WLAN_ADDR_LEN);
    return n ? copyout(copy->macs, user_ptr<void>(req->i_data), n * WLAN_ADDR_LEN) : 0;
}

constexpr ieee80211_aclator_ops mac_policy = {
    .iac_name = "mac",
    .iac_attach = acl_attach,
    .iac_detach = acl_detach,
    .iac_check = acl_check,
    .iac_add = acl_add,
    .iac_remove = acl_remove,
    .iac_flush = acl_flush,
    .iac_setpolicy = acl_setpolicy,
    .iac_getpolicy = acl_getpolicy,
    .iac_setioctl = acl_setioctl,
    .iac_getioctl = acl_getioctl,
};

int wlan_acl_init()
{
    ieee80211_aclator_register(&mac_policy);
    return 0;
}

int wlan_acl_fini()
{
    ieee80211_aclator_unregister(&mac_policy);
    return 0;
}

} // namespace

MODULE_WITH_LIFE_CYCLE(MODULE_CLASS_MISC, wlan_acl, nullptr);
