// Accept filters hold a listener's new connections back until their first data is worth waking the server
// for.
//
// A filter's callback runs as the upcall of each such connection, with the socket locked and without
// sleeping, and calls soisready() when it is content.
#pragma once

#include "kern/socket/socket.h"

struct accept_filter {
    char name[sizeof(accept_filter_arg::af_name)];
    socket_upcall callback;
    void* (*create)(socket* listener, const char* arg) = nullptr; // the callback's argument; null refuses
    void (*destroy)(socket* listener) = nullptr;
    hlist_link<accept_filter> link = {};
    unsigned refs = 0;
};

// What a listener keeps.
struct accept_filter_use {
    accept_filter* filter;
    void* arg;
};

[[nodiscard]] int accept_filt_add(accept_filter* filter);
[[nodiscard]] int accept_filt_del(accept_filter* filter);

// With the socket locked. Setting unlocks it while it looks for the filter.
[[nodiscard]] int accept_filt_setopt(socket* so, const sockopt* option);
[[nodiscard]] int accept_filt_getopt(socket* so, sockopt* option);
int accept_filt_clear(socket* so);
