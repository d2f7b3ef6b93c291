// Callback lists: functions that a consumer calls in rotation until one of them deals with the event.
#pragma once

#include "kern/sync/condvar.h"
#include "lib/list.h"

struct callback_entry;

// Returns 0 to let the run go on; anything else ends it and is its result.
using callback_fn = int(callback_entry* entry, void* object, void* arg);

struct callback_entry {
    list_link<callback_entry> link;
    callback_fn* function;
    void* object;
};

struct callback_head {
    mutex lock;
    condvar idle;
    list<callback_entry, &callback_entry::link> entries;
    callback_entry* next; // where the next run starts; null for the first
    int count;
    int running;
};

void callback_head_init(callback_head* head, int ipl);
void callback_head_destroy(callback_head* head);
void callback_register(callback_head* head, callback_entry* entry, void* object, callback_fn* function);
void callback_unregister(callback_head* head, callback_entry* entry); // waits until no run is under way
int callback_run_roundrobin(callback_head* head, void* arg);
