// The kernel's symbol table.
#pragma once

#include "lib/base.h"

inline constexpr int KSYMS_EXTERN = 0; // global symbols only

void ksyms_init();

// A null table name means every table.
[[nodiscard]] int ksyms_getval(const char* table, const char* name, unsigned long* value, int type);
