/*
 * Calls registered functions in turn, with the list's lock dropped around each call, until one
 * returns nonzero. Each run counts itself in running, and removal waits for that to reach zero, so
 * an entry stays linked while its function runs. A callback must therefore not unregister from its
 * own list: it would wait for itself.
 */
#include "kern/sched/callback.h"

void callback_head_init(callback_head* head, int ipl)
{
    *head = {};
    mutex_init(&head->lock, MUTEX_DEFAULT, ipl);
    cv_init(&head->idle, "callback");
}

void callback_head_destroy(callback_head* head)
{
    cv_destroy(&head->idle);
    mutex_destroy(&head->lock);
}

void callback_register(callback_head* head, callback_entry* entry, void* object, callback_fn* function)
{
    *entry = {.function = function, .object = object};
    mutex_guard held(head->lock);
    head->entries.push_back(entry);
    head->count++;
}

void callback_unregister(callback_head* head, callback_entry* entry)
{
    mutex_guard held(head->lock);
    while (head->running != 0)
        cv_wait(&head->idle, &head->lock);
    if (head->next == entry)
        head->next = head->entries.next(entry);
    head->entries.remove(entry);
    head->count--;
}

int callback_run_roundrobin(callback_head* head, void* arg)
{
    mutex_guard held(head->lock);
    head->running++;

    int result = 0;
    for (int left = head->count; left > 0 && result == 0; left--) {
        callback_entry* const entry = head->next ? head->next : head->entries.first();
        // Moved on before the lock is dropped, so a concurrent run starts with the following
        // entry. From B in A, B, C the order is B, C, A.
        head->next = head->entries.next(entry);
        mutex_released unlocked(head->lock);
        result = entry->function(entry, entry->object, arg);
    }

    if (--head->running == 0)
        cv_broadcast(&head->idle);
    return result;
}
