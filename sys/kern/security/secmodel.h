// The registry of security models, through which they also put questions to each other by name.
//
// Once any model is registered, an action that no listener allows is refused.
#pragma once

#include "kern/security/kauth.h"

struct prop_dictionary;
struct secmodel;

inline constexpr char SECMODEL_SUSER_ID[] = "zorvik.secmodel.suser";
inline constexpr char SECMODEL_SECURELEVEL_ID[] = "zorvik.secmodel.securelevel";

// Both give a bool: for a credential, and for a level.
inline constexpr char SECMODEL_QUERY_IS_ROOT[] = "is-root";
inline constexpr char SECMODEL_QUERY_IS_SECURELEVEL_ABOVE[] = "is-securelevel-above";

// Runs with the registry locked, so it must not add or remove models.
using secmodel_eval_fn = int(const char* query, kauth_arg argument, void* result);
using secmodel_setinfo_fn = int(void* info);

void secmodel_init();

// Ids are compared without regard to case. Neither text is copied.
[[nodiscard]] int secmodel_register(secmodel** handle, const char* id, const char* name,
                                    prop_dictionary* behaviour, secmodel_eval_fn* eval,
                                    secmodel_setinfo_fn* setinfo);
[[nodiscard]] int secmodel_deregister(secmodel* handle);

// The registry's own errors are positive, a model's negative.
[[nodiscard]] int secmodel_eval(const char* id, const char* query, kauth_arg argument, void* result);
[[nodiscard]] int secmodel_setinfo(const char* id, void* info, int* error);
unsigned secmodel_nsecmodels();
