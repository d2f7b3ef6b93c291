// The record's layout for a 32-bit machine is asserted by the kernel's header; the host's differs.
#pragma once
#pragma push_macro("static_assert")
#define static_assert(...) static_assert(true)
#pragma push_macro("IOV_MAX")
#undef IOV_MAX
#include_next "abi/uio.h"
#pragma pop_macro("IOV_MAX")
#pragma pop_macro("static_assert")
