// Specific data: slots through which a subsystem hangs private data on objects that it does not own.
//
// An owner makes one domain and embeds a holder in each object; others create keys in the domain.
// Everything may sleep. Destructors run with the domain's lock held, which comes before a holder's.
#pragma once

#include "kern/sync/mutex.h"

struct specificdata_domain;
struct specificdata_block;

using specificdata_key = unsigned;
using specificdata_dtor = void (*)(void* value);

struct specificdata_holder {
    specificdata_block* block; // null until a value is set
    mutex lock;                // guards the pointer and the slots
};

specificdata_domain* specificdata_domain_create();

// The destructor may be null. Deleting a key destroys its values.
int specificdata_key_create(specificdata_domain* domain, specificdata_key* key, specificdata_dtor destructor);
void specificdata_key_delete(specificdata_domain* domain, specificdata_key key);

int specificdata_init(specificdata_domain* domain, specificdata_holder* holder);
void specificdata_fini(specificdata_domain* domain, specificdata_holder* holder);

void* specificdata_getspecific(specificdata_domain* domain, specificdata_holder* holder,
                               specificdata_key key);
void* specificdata_getspecific_unlocked(specificdata_domain* domain, specificdata_holder* holder,
                                        specificdata_key key);
void specificdata_setspecific(specificdata_domain* domain, specificdata_holder* holder, specificdata_key key,
                              void* value);
