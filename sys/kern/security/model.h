// What the built-in security models have in common as modules.
#pragma once

#include "kern/module/module.h"
#include "kern/security/secmodel.h"
#include "kern/sysctl/sysctl.h"

inline constexpr unsigned SECMODEL_MAX_SCOPES = 7;

struct secmodel_module {
    const char* module_name;
    const char* id;
    const char* name;
    secmodel_eval_fn* eval;
    struct {
        const char* scope; // null in an unused entry
        kauth_listener_fn* callback;
        kauth_action deniable = KAUTH_ANY_ACTION; // as kauth_listen_scope() takes it
        kauth_listener* listener;
    } scopes[SECMODEL_MAX_SCOPES];
    secmodel* handle;
};

// Registers and starts the model, or stops and removes it. It never lets itself be unloaded automatically.
int secmodel_command(secmodel_module* model, module_cmd command);

// security.models.<name>
sysctl_dir secmodel_sysctl_dir(sysctllog** log, const char* name);
