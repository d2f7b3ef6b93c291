// What credentials and scopes need of each other.
#pragma once

#include "kern/security/kauth.h"

void kauth_cred_init();
void kauth_cred_notify(kauth_cred* cred, kauth_cred_action action, kauth_arg arg0 = {}, kauth_arg arg1 = {});
