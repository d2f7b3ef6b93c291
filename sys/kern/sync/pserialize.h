// Passive serialisation: lists that readers walk without a lock.
//
// A reader only marks a read section, in which it must not sleep. A writer unlinks an element under a lock of
// its own, calls pserialize_perform(), which may sleep, and may then free the element. A reader that has to
// sleep takes a passive reference (psref.h) or a local count (localcount.h) inside the section.
#pragma once

#include "lib/base.h"

struct pserialize;

void pserialize_init();
pserialize* pserialize_create();
void pserialize_destroy(pserialize* psz);
void pserialize_perform(pserialize* psz);

[[nodiscard]] int pserialize_read_enter();
void pserialize_read_exit(int saved_ipl);
bool pserialize_in_read_section();
bool pserialize_not_in_read_section();

class [[nodiscard]] pserialize_read_guard : noncopyable {
public:
    pserialize_read_guard() : saved_ipl_(pserialize_read_enter()) {}
    ~pserialize_read_guard() { pserialize_read_exit(saved_ipl_); }

private:
    const int saved_ipl_;
};
