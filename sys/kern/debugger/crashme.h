// Deliberate crashes, for testing dumps, the debugger and the lock checks: writing to debug.crashme.<name>
// runs a request, once debug.crashme_enable is set.
#pragma once

#include "lib/list.h"

struct crashme_node {
    const char* name;
    const char* description;
    int (*function)(int value); // returns non-zero if the crash that it meant to cause did not happen
    int number = 0;             // of its sysctl node
    list_link<crashme_node> link = {};
};

// 0 or -1.
int crashme_add(crashme_node* request);
int crashme_remove(crashme_node* request);
