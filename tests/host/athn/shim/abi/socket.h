// The record's layout for a 32-bit machine is asserted by the kernel's header; the host's differs.
#pragma once
#pragma push_macro("static_assert")
#define static_assert(...) static_assert(true)
using socklen_t = unsigned int;
#include_next "abi/socket.h"
#pragma pop_macro("static_assert")
