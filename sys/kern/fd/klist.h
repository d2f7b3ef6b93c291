// The list on which an event source keeps the knotes that watch it. The source's own lock guards it.
#pragma once

struct knote;

// Valid when zeroed.
struct klist {
    struct knote* first;

    bool empty() const { return first == nullptr; }
};

inline void klist_init(klist* list) { list->first = nullptr; }

// The source is going away: the knotes still on the list never call it again, and those on a descriptor
// report end of file from then on.
void klist_fini(klist* list);

void klist_insert(klist* list, struct knote* kn);
// Returns whether the list is now empty.
bool klist_remove(klist* list, struct knote* kn);

// Runs every knote's event operation with the hint, and activates those that are ready.
void knote(klist* list, long hint);
