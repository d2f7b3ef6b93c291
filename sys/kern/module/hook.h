// Hooks: functions that other code installs, to be called while they are there or when an event occurs.
#pragma once

#include "kern/sync/localcount.h"
#include "lib/base.h"

struct device;
struct mutex;
struct proc;

void module_hook_set(bool* hooked, localcount* users);
void module_hook_unset(bool* hooked, localcount* users);
[[nodiscard]] bool module_hook_tryenter(bool* hooked, localcount* users);
void module_hook_exit(localcount* users);

// A function that an optional module lends to resident code. Calling takes no lock and the function may
// sleep; unset() returns once every caller has left. The resident side defines the hook:
//
//     inline constinit module_hook<int(tty*, unsigned long, void*)> tty_ioctl_60_hook;
//     error = tty_ioctl_60_hook.call_or(EPASSON, tp, command, data);
template <typename Signature>
class module_hook;

template <typename Result, typename... Args>
class module_hook<Result(Args...)> {
public:
    void set(Result (*function)(Args...))
    {
        function_ = function;
        module_hook_set(&hooked_, &users_);
    }

    void unset() { module_hook_unset(&hooked_, &users_); }
    bool is_set() const { return hooked_; }

    // The function's result, or `absent` if none is installed.
    template <typename Absent>
    [[nodiscard]] Result call_or(Absent absent, Args... args)
    {
        if (!hooked_ || !module_hook_tryenter(&hooked_, &users_))
            return absent;
        const Result result = function_(args...);
        module_hook_exit(&users_);
        return result;
    }

    // Returns whether there was a function to call.
    bool call(Args... args)
    {
        if (!hooked_ || !module_hook_tryenter(&hooked_, &users_))
            return false;
        function_(args...);
        module_hook_exit(&users_);
        return true;
    }

private:
    bool hooked_ = false;
    localcount users_ = {};
    Result (*function_)(Args...) = nullptr;
};

// The global event lists. Establishing does not sleep for memory, and returns null without it. Hooks run
// newest first in the thread that causes the event. Only the exit and exec lists have locks: the others are
// changed at set-up time or under the caller's own serialisation. An exec hook may be taken away while an
// exec is inside it, and must keep what its argument points to for as long as it runs.
struct event_hook;

event_hook* shutdownhook_establish(void (*function)(void* arg), void* arg);
void shutdownhook_disestablish(event_hook* hook);
void doshutdownhooks(); // each hook runs at most once

event_hook* mountroothook_establish(void (*function)(device* dev), device* dev);
void mountroothook_disestablish(event_hook* hook);
void mountroothook_destroy();
void domountroothook(device* root); // only the newest hook for that device

event_hook* exechook_establish(void (*function)(proc* p, void* arg), void* arg);
void exechook_disestablish(event_hook* hook);
void doexechooks(proc* p);

event_hook* exithook_establish(void (*function)(proc* p, void* arg), void* arg);
void exithook_disestablish(event_hook* hook);
void doexithooks(proc* p);

event_hook* forkhook_establish(void (*function)(proc* child, proc* parent));
void forkhook_disestablish(event_hook* hook);
void doforkhooks(proc* child, proc* parent);

event_hook* critpollhook_establish(void (*function)(void* arg), void* arg);
void critpollhook_disestablish(event_hook* hook);
void docritpollhooks();

enum : int { PWR_RESUME, PWR_SUSPEND, PWR_STANDBY, PWR_SOFTRESUME, PWR_SOFTSUSPEND, PWR_SOFTSTANDBY };

event_hook* powerhook_establish(const char* name, void (*function)(int why, void* arg), void* arg);
void powerhook_disestablish(event_hook* hook);
void dopowerhooks(int why); // oldest first when resuming

// A subsystem's own list, whose hooks may sleep and may be removed while it runs.
struct simplehook;
struct simplehook_entry;

simplehook* simplehook_create(int ipl, const char* name);
void simplehook_destroy(simplehook* hooks);
simplehook_entry* simplehook_establish(simplehook* hooks, void (*function)(void* arg), void* arg);
// Waits for the hook if another thread is running it. `held` is a lock of the caller's that the hook may
// take, or null; it is released during the wait.
void simplehook_disestablish(simplehook* hooks, simplehook_entry* hook, mutex* held);
int simplehook_dohooks(simplehook* hooks); // EBUSY while another run is under way
bool simplehook_has_hooks(simplehook* hooks);
