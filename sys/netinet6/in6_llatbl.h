// The IPv6 neighbour cache of an interface as a link-layer table (net/if_llatbl.h): keyed by the neighbour's
// address with its zone embedded.
#pragma once

#include "lib/base.h"

struct ifnet;
struct lltable;

lltable* in6_lltable_create(ifnet* ifp, uint32_t buckets);
