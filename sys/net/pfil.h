// Packet hooks: points in the stack where a filter may look at, change, take or drop packets, and where it
// hears of interface and address events.
//
// A head is created once by the layer that runs it and never destroyed while hooks may run. Hooks are added
// and removed under softnet_lock; pfil_run_hooks runs them in its caller's context, in the order they were
// added for input and the reverse for output.
#pragma once

#include "abi/types.h"
#include "lib/base.h"

struct ifaddr;
struct ifnet;
struct mbuf;
struct pfil_head;

// Directions and kinds of hook.
inline constexpr int PFIL_IN = 0x1;
inline constexpr int PFIL_OUT = 0x2;
inline constexpr int PFIL_ALL = PFIL_IN | PFIL_OUT;
inline constexpr int PFIL_IFADDR = 0x8; // address events: the request word and the address (IPv4: null)
inline constexpr int PFIL_IFNET = 0x10; // interface events: PFIL_IFNET_* and the interface

inline constexpr unsigned long PFIL_IFNET_ATTACH = 0;
inline constexpr unsigned long PFIL_IFNET_DETACH = 1;

// Kinds of head, with their keys.
inline constexpr int PFIL_TYPE_AF = 1;    // key: the address family
inline constexpr int PFIL_TYPE_IFNET = 2; // key: null, the one head if_pfil

// A packet hook answers 0 to pass the packet (possibly another one, through the pointer), anything else
// after taking or freeing it.
using pfil_func_t = int (*)(void* arg, mbuf** m, ifnet* ifp, int direction);
using pfil_ifunc_t = void (*)(void* arg, unsigned long command, void* data);

void pfil_init();
pfil_head* pfil_head_create(int type, void* key); // null when it exists already
void pfil_head_destroy(pfil_head* head);
pfil_head* pfil_head_get(int type, void* key);

// EEXIST for a hook added twice, ENOENT for one not there, EINVAL for a flag that does not fit.
[[nodiscard]] int pfil_add_hook(pfil_func_t function, void* arg, int flags, pfil_head* head);
[[nodiscard]] int pfil_remove_hook(pfil_func_t function, void* arg, int flags, pfil_head* head);
[[nodiscard]] int pfil_add_ihook(pfil_ifunc_t function, void* arg, int flags, pfil_head* head);
[[nodiscard]] int pfil_remove_ihook(pfil_ifunc_t function, void* arg, int flags, pfil_head* head);

// Non-zero, or a null packet pointer, means the packet is gone.
[[nodiscard]] int pfil_run_hooks(pfil_head* head, mbuf** m, ifnet* ifp, int direction);
void pfil_run_addrhooks(pfil_head* head, unsigned long command, ifaddr* ifa);
void pfil_run_ifhooks(pfil_head* head, unsigned long command, ifnet* ifp);
bool pfil_hook_get(int direction, pfil_head* head); // whether any hook of that direction is there

extern pfil_head* if_pfil; // interface events
