// The registries of authenticators (one per authentication mode) and of the access-control policy.
#include "kern/log/printf.h"
#include "net80211/wlan.h"

// Keeps one slot per authentication mode and a single slot for the access-control policy, and
// hands out the operations stored there. The first authenticator lookup installs the internal
// entries; a slot that is still empty makes the lookup load a module and read the slot again,
// counting on a registration made during the load. The slots hold bare pointers, so a registered
// structure must outlive its registration.
static const ieee80211_authenticator_ops* authenticators[IEEE80211_AUTH_MAX];
static bool internal_registered;
static const ieee80211_aclator_ops* acl_policy;

// Open, shared-key and automatic authentication need nothing beyond the management frames.
static constexpr ieee80211_authenticator_ops internal_auth = {.ia_name = "wlan_internal"};

// 802.1X and WPA are left to a program that follows the join and leave events on the routing socket.
static constexpr ieee80211_authenticator_ops external_auth = {.ia_name = "external"};

static const char* const auth_modnames[IEEE80211_AUTH_MAX] = {
    "wlan_internal", "wlan_internal", "wlan_internal", "wlan_xauth", "wlan_internal", "wlan_xauth"};

void ieee80211_authenticator_register(unsigned mode, const ieee80211_authenticator_ops* ops)
{
    if (mode < IEEE80211_AUTH_MAX)
        authenticators[mode] = ops;
}

void ieee80211_authenticator_unregister(unsigned mode)
{
    if (mode < IEEE80211_AUTH_MAX)
        authenticators[mode] = nullptr;
}

const ieee80211_authenticator_ops* ieee80211_authenticator_get(unsigned mode)
{
    // Runs on the first lookup alone and replaces whatever was registered earlier for these three
    // modes.
    if (!internal_registered) {
        internal_registered = true;
        ieee80211_authenticator_register(WLAN_AUTH_OPEN, &internal_auth);
        ieee80211_authenticator_register(WLAN_AUTH_SHARED, &internal_auth);
        ieee80211_authenticator_register(WLAN_AUTH_AUTO, &internal_auth);
    }
    if (mode >= IEEE80211_AUTH_MAX)
        return nullptr;
    if (authenticators[mode] == nullptr)
        ieee80211_load_module(auth_modnames[mode]);
    return authenticators[mode];
}

void ieee80211_external_auth_setup()
{
    ieee80211_authenticator_register(WLAN_AUTH_8021X, &external_auth);
    ieee80211_authenticator_register(WLAN_AUTH_WPA, &external_auth);
}
LINK_SET_ADD_RANKED(ieee80211_funcs, ieee80211_external_auth_setup, 400);

void ieee80211_aclator_register(const ieee80211_aclator_ops* ops)
{
    printf("wlan: %s acl policy registered\n", ops->iac_name);
    acl_policy = ops;
}

void ieee80211_aclator_unregister(const ieee80211_aclator_ops* ops)
{
    // A policy that has since been replaced can unregister late without removing its successor.
    if (acl_policy == ops)
        acl_policy = nullptr;
    printf("wlan: %s acl policy unregistered\n", ops->iac_name);
}

const ieee80211_aclator_ops* ieee80211_aclator_get(const char* name)
{
    if (acl_policy == nullptr) {
        ieee80211_load_module("wlan_acl");
        if (acl_policy == nullptr)
            return nullptr;
    }
    // One policy is held at a time, so asking for another name while one is registered gives null
    // and loads nothing.
    return strcmp(acl_policy->iac_name, name) == 0 ? acl_policy : nullptr;
}
