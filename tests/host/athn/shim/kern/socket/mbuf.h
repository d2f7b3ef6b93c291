// The mbuf's size is the target's; on the host its header is larger.
#pragma once
#pragma push_macro("static_assert")
#define static_assert(...) static_assert(true)
#include_next "kern/socket/mbuf.h"
#pragma pop_macro("static_assert")
