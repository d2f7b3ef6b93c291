// Starting and stopping the built-in modules. There is no object linker, so nothing can be loaded from a
// file.
#include "arch/mips/param.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/module/kmodule.h"
#include "kern/proc/proc.h"
#include "kern/sched/kthread.h"
#include "kern/security/kauth.h"
#include "kern/sync/kernel_lock.h"
#include "kern/sysctl/identity.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "lib/string.h"
#include "uvm/km.h"
#include "uvm/page.h"
#include "uvm/uvm.h"

static constexpr unsigned COMPATIBLE_VERSIONS = 10000;

// One registration. Its address is the handle that module_unregister_callbacks() takes and frees.
struct module_callbacks {
    list_link<module_callbacks> link;
    void (*load)(kmodule*);
    void (*unload)(kmodule*);
};

// Started modules, newest first; modules waiting to be started; and those pushed by the boot
// loader. A record moves between the lists by its single link, so it must leave one before it
// joins another.
kmodule_list module_list, module_builtins, module_bootlist;
// The last of these counts the waiting modules, and must change with each lasting move into or out
// of `module_builtins`.
unsigned module_gen, module_count, module_builtinlist;
kmodule* module_active;
const char* module_machine;
vm_map* module_map;

// Holds a place in the link set that registration skips, so that the set is never empty.
static constexpr modinfo module_dummy = {0, MODULE_CLASS_ANY, nullptr, ""};
LINK_SET_ADD(modules, module_dummy);

static constexpr modinfo module_zorvik_modinfo = {MODULE_INTERFACE_VERSION, MODULE_CLASS_MISC, nullptr,
                                                  "zorvik"};
// Stands for the kernel itself. It is on no list, so a search by name does not find it.
static kmodule* module_zorvik;
static list<module_callbacks, &module_callbacks::link> module_callback_list;
// Must exist before the first new_module(), which sets up each record's specific data in it.
static specificdata_domain* module_domain;
// Until this is set, a load that would need a file fails with EOPNOTSUPP instead of ENOSYS.
static bool root_is_mounted;

static char module_base[64];
static bool autoload_on, autounload_unsafe, verbose;
// Zero keeps module_thread() from unloading idle modules while memory is plentiful. Negative
// values are refused by sysctl_module_autotime().
static int autotime = 10;

static void report(const char* prefix, const char* format, va_list args)
{
    printf("%s", prefix);
    vprintf(format, args);
    printf("\n");
}

void module_error(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    report("WARNING: module error: ", format, args);
    va_end(args);
}

void module_print(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    if (verbose)
        report("DEBUG: module: ", format, args);
    va_end(args);
}

// Answers MODULE_CMD_AUTOUNLOAD with ENOTTY like any other unknown command, so a library goes by
// itself only if `autounload_unsafe` is set.
int module_library_command(module_cmd command, void*)
{
    return command == MODULE_CMD_INIT || command == MODULE_CMD_FINI ? 0 : ENOTTY;
}

static kmodule* find(const kmodule_list& modules, const char* name)
{
    return modules.find([=](const kmodule* mod) { return streq(mod->info->name, name); });
}

// A bit for the name of every module record ever made, at the name's hash: a name whose bit is clear is that
// of no record on any list, which the check for a duplicate then need not read. A record freed leaves its bit
// set, which costs only a reading. Every record is made by new_module(), with its name for good.
static constexpr uint32_t NAME_BITS = 1024, WORD_BITS = 32;
static uint32_t names_made[NAME_BITS / WORD_BITS];

// The 32-bit FNV-1a hash, reduced to 0..1023. The cast to uint8_t gives the same result whether
// char is signed or not.
static uint32_t name_bit(const char* name)
{
    constexpr uint32_t FNV_OFFSET = 2166136261u, FNV_PRIME = 16777619u;
    uint32_t hash = FNV_OFFSET;
    for (; *name; name++)
        hash = (hash ^ uint8_t(*name)) * FNV_PRIME;
    return hash % NAME_BITS;
}

static bool may_have_been_made(const char* name)
{
    const uint32_t bit = name_bit(name);
    // Bit 70, for example, is bit 6 of word 2. A set bit proves nothing, since names can share
    // one; the lists must then be searched.
    return names_made[bit / WORD_BITS] & 1u << bit % WORD_BITS;
}

// The record is on no list yet; the caller puts it on one. The name's bit is set here so that no
// record can exist without it.
static kmodule* new_module(const modinfo* info)
{
    const uint32_t bit = name_bit(info->name);
    names_made[bit / WORD_BITS] |= 1u << bit % WORD_BITS;
    auto* const mod = kmem_new<kmodule>();
    mod->info = info;
    specificdata_init(module_domain, &mod->specific);
    return mod;
}

// Frees only the array and leaves reference counts alone: they must have been dropped already, or
// never taken. Clearing the fields lets the same record be started again.
static void free_required(kmodule* mod)
{
    if (mod->required)
        kmem_free(mod->required, mod->arequired * sizeof(kmodule*));
    mod->required = nullptr;
    mod->nrequired = mod->arequired = 0;
}

static void free_module(kmodule* mod)
{
    free_required(mod);
    specificdata_fini(module_domain, &mod->specific);
    kmem_delete(mod);
}

// Grows the array by ten entries whenever it is full: the eleventh requirement moves the first ten
// into an array of twenty. Takes no reference; module_enqueue() does that once the start has
// succeeded.
static void add_required(kmodule* mod, kmodule* required)
{
    constexpr unsigned GROWTH = 10;
    if (mod->nrequired == mod->arequired) {
        auto** grown =
            static_cast<kmodule**>(kmem_zalloc((mod->arequired + GROWTH) * sizeof(kmodule*), KM_SLEEP));
        if (mod->required) {
            memcpy(grown, mod->required, mod->nrequired * sizeof(kmodule*));
            kmem_free(mod->required, mod->arequired * sizeof(kmodule*));
        }
        mod->required = grown;
        mod->arequired += GROWTH;
    }
    mod->required[mod->nrequired++] = required;
}

// With the command, the module is the active one.
static int module_command(kmodule* mod, module_cmd command, void* argument)
{
    // The previous value is put back afterwards because calls nest: a command may start another
    // module, whose own command then runs inside this one.
    kmodule* const outer = std::exchange(module_active, mod);
    const int error = mod->info->command(command, argument);
    module_active = outer;
    return error;
}

// A started module goes to the head of the list and holds those it requires.
static void module_enqueue(kmodule* mod)
{
    // Pushing to the front keeps a module ahead of those it requires, which were started before
    // it. Walking the list backwards therefore gives the order of starting.
    module_list.push_front(mod);
    for (unsigned i = 0; i < mod->nrequired; i++)
        mod->required[i]->refcount++;
    module_count++;
    module_gen++;
}

// Calls visit with the name of each module that this one requires, until it returns an error.
template <typename Visit>
static int for_each_required(const kmodule* mod, Visit visit)
{
    // An empty name ends the walk, so whatever follows a doubled comma is not visited.
    for (const char* rest = mod->info->required; rest && *rest && *rest != ',';) {
        const char* const comma = strchr(rest, ',');
        char name[MODULE_NAME_SIZE];
        // The size passed to strlcpy() includes the terminator: for "ufs,wapbl" it is 4, which
        // copies "ufs". The next round finds no comma and takes the rest. Longer names are cut to
        // fit the buffer.
        strlcpy(name, rest, comma ? min<size_t>(comma - rest + 1, sizeof(name)) : sizeof(name));
        TRY(visit(name));
        rest = comma ? comma + 1 : nullptr;
    }
    return 0;
}

// Calls itself through start_required(), so the depth of the recursion is the length of the chain
// of requirements.
static int module_do_builtin(kmodule* mod, prop_dictionary* properties);

static int start_required(kmodule* mod, const char* name)
{
    kmodule* required = find(module_list, name);
    int error = 0;
    // A running module is used as it is; only a waiting one has to be started. Neither being found
    // is an error of the requiring module, which then does not start.
    if (!required && (required = find(module_builtins, name))) {
        error = module_do_builtin(required, nullptr);
    } else if (!required) {
        module_error("built-in module %s can't find builtin dependency `%s'", mod->info->name, name);
        error = ENOENT;
    }
    if (error) {
        module_error("built-in module %s prerequisite %s failed, error %d", mod->info->name, name, error);
        return error;
    }
    // Recorded only once the required module runs, so the array never names one that failed.
    add_required(mod, required);
    return 0;
}

// Starts a waiting module, and before it those that it requires.
static int module_do_builtin(kmodule* mod, prop_dictionary* properties)
{
    // The record stays on the waiting list while it starts, so a cycle leads back to it. If A
    // requires B and B requires A, the second entry for A finds the flag set, and EDEADLK travels
    // back through B to the first.
    if (mod->starting) {
        module_error("circular dependency detected for `%s'", mod->info->name);
        return EDEADLK;
    }
    mod->starting = true;
    // Clears the flag on each way out, failures included, so that a later attempt is not taken for
    // a cycle.
    scope_exit done([=] { mod->starting = false; });

    if (const int error =
            for_each_required(mod, [=](const char* name) { return start_required(mod, name); })) {
        // No reference has been taken at this point, so dropping the array undoes everything.
        // Requirements that did start keep running.
        free_required(mod);
        return error;
    }
    // Runs after the requirements have started, as the command may use them, and before the record
    // moves, so that a failure leaves it waiting for another try.
    if (const int error = module_command(mod, MODULE_CMD_INIT, properties)) {
        module_error("built-in module %s failed its MODULE_CMD_INIT, error %d", mod->info->name, error);
        free_required(mod);
        return error;
    }

    module_builtins.remove(mod);
    module_builtinlist--;
    module_enqueue(mod);
    // Called last, so that a callback sees the module on the list with its references taken.
    for (const module_callbacks* callbacks : module_callback_list)
        callbacks->load(mod);
    return 0;
}

// A module that the boot loader pushed would be linked from memory, which needs the object linker: none is
// ever queued, and one that were could only be given up.
int module_prime(const char* name, void*, size_t)
{
    kernconfig_guard held;
    if (find(module_bootlist, name)) {
        module_error("duplicate bootlist entry for module `%s'", name);
        return EEXIST;
    }
    module_error("unable to load `%s' pushed by boot loader, error %d", name, ENOSYS);
    return ENOSYS;
}

// Frees the record whatever the outcome, so the caller must not touch it again. Taking it off the
// list first is also what lets the loop in module_init_class() end.
static int module_prime_load(kmodule* mod)
{
    module_bootlist.remove(mod);
    const int error = find(module_list, mod->info->name) ? EEXIST : ENOSYS;
    if (error == EEXIST)
        module_error("module `%s' pushed by boot loader already exists", mod->info->name);
    free_module(mod);
    return error;
}

// Starting one module may start any others, so the search begins anew each time.
void module_init_class(module_class class_code)
{
    kernconfig_guard held;
    const auto in_class = [=](const kmodule* mod) {
        return class_code == MODULE_CLASS_ANY || mod->info->class_code == class_code;
    };

    // Modules that cannot start are set aside here, or the search would find the same one forever.
    // They return to the waiting list at the end and stay counted in `module_builtinlist`
    // meanwhile.
    kmodule_list failed;
    while (kmodule* mod = module_builtins.find(in_class)) {
        // A module that needs force is passed over without an attempt.
        if ((mod->flags & MODULE_F_MUST_FORCE) || module_do_builtin(mod, nullptr) != 0) {
            module_builtins.remove(mod);
            failed.push_back(mod);
        }
    }
    while (kmodule* mod = module_bootlist.find(in_class))
        (void)module_prime_load(mod);
    module_builtins.append(failed);
}

// Marks only the modules waiting at this moment; running ones and those added later are
// unaffected.
void module_builtin_require_force()
{
    kernconfig_guard held;
    for (kmodule* mod : module_builtins)
        mod->flags |= MODULE_F_MUST_FORCE;
}

static int authorize(modctl_command command, bool automatic = false)
{
    return kauth_authorize_system(kauth_cred_get(), KAUTH_SYSTEM_MODULE, {}, command, automatic);
}

// Permits requests that authorize() marked as automatic, so an ordinary user's action can bring in
// a module through try_autoload(). Explicit loads and unloads are not permitted by this listener.
static kauth_result module_listener_cb(const kauth_request& rq)
{
    return kauth_allow_if(rq.action == KAUTH_SYSTEM_MODULE && rq.arg2.as<bool>());
}

// All names are checked before any record is made, so a duplicate leaves the lists as they were.
// Only with `init` does the call need authorization, because only then does it start modules.
int module_builtin_add(const modinfo* const* infos, size_t count, bool init)
{
    if (init)
        TRY(authorize(MODCTL_LOAD));

    kernconfig_guard held;
    for (size_t i = 0; i < count; i++) {
        const char* const name = infos[i]->name;
        if (name[0] && may_have_been_made(name) && (find(module_builtins, name) || find(module_list, name)))
            return EEXIST;
    }
    for (size_t i = 0; i < count; i++) {
        if (infos[i] == &module_dummy || !infos[i]->name[0])
            continue;
        module_builtins.push_back(new_module(infos[i]));
        module_builtinlist++;
    }

    for (size_t i = 0; init && i < count; i++) {
        // Null when the module was already started as a requirement of an earlier one in the
        // array, or when its entry was skipped above. Neither is an error.
        kmodule* const mod = find(module_builtins, infos[i]->name);
        if (const int error = mod ? module_do_builtin(mod, nullptr) : 0)
            panic("%s: builtin module \"%s\" init failed: %d", __func__, infos[i]->name, error);
    }
    return 0;
}

// Reached for names that are not built in, and always fails; the messages tell which kind of
// request it was.
static int module_load_vfs(const char* name, bool automatic)
{
    if (!root_is_mounted)
        return EOPNOTSUPP;
    if (automatic)
        module_print("Loading module from %s/%s/%s.kmod", module_base, name, name);
    else
        module_print("Loading module from %s", name);
    module_print("Cannot %sload kernel object `%s' error=%d", automatic ? "auto" : "", name, ENOSYS);
    return ENOSYS;
}

static int refuse_if_loaded(const char* name)
{
    if (!find(module_list, name))
        return 0;
    module_print("%s module `%s' already loaded", "requested", name);
    return EEXIST;
}

// The configuration lock must be held, or a module found waiting could start or vanish before it
// is used.
static int module_do_load(const char* name, int flags, prop_dictionary* properties, bool automatic)
{
    TRY(refuse_if_loaded(name));
    kmodule* const mod = find(module_builtins, name);
    if (!mod)
        return module_load_vfs(name, automatic);

    // Set when an administrator unloaded the module or by module_builtin_require_force(). An
    // automatic load passes no flags, so it cannot override this, and it fails without a warning.
    if ((mod->flags & MODULE_F_MUST_FORCE) && !(flags & MODCTL_F_FORCE)) {
        if (!automatic)
            module_error("use -f to reinstate builtin module `%s'", name);
        return EPERM;
    }
    return module_do_builtin(mod, properties);
}

int module_load(const char* name, int flags, prop_dictionary* properties, module_class)
{
    kernconfig_guard held;
    // Comes before the authorization, so a module that is already running gives EEXIST even to a
    // caller without the privilege.
    TRY(refuse_if_loaded(name));
    TRY(authorize(MODCTL_LOAD));
    return module_do_load(name, flags, properties, false);
}

static int try_autoload(const char* name)
{
    // The name may come from any user, and must not be taken for a path.
    if (!autoload_on || strchr(name, '/') || strchr(name, '@') || strchr(name, '.'))
        return EPERM;
    kernconfig_guard held;
    TRY(authorize(MODCTL_LOAD, true));
    return module_do_load(name, 0, nullptr, true);
}

// The result is logged whether or not the load succeeded; the message appears only in verbose
// mode.
int module_autoload(const char* name, module_class)
{
    const int error = try_autoload(name);
    module_print("Autoload for `%s' requested by pid %d (%s), status %d", name, curproc()->pid,
                 curproc()->comm, error);
    return error;
}

// Accepts the null that a failed search returns, and turns it into ENOENT. A nonzero reference
// count means that another module requires this one or that module_hold() was called.
static int check_unloadable(const kmodule* mod, const char* name)
{
    if (!mod) {
        module_error("module `%s' not found", name);
        return ENOENT;
    }
    if (mod->refcount != 0) {
        module_print("module `%s' busy (%d refs)", name, mod->refcount);
        return EBUSY;
    }
    if (mod->info->class_code == MODULE_CLASS_SECMODEL) {
        module_print("cannot unload built-in secmodel module `%s'", name);
        return EPERM;
    }
    return 0;
}

// A built-in record goes back among the waiting ones; with `load_requires_force`, only force starts it again.
static int module_do_unload(const char* name, bool load_requires_force)
{
    module_print("unload requested for '%s' (%s)", name, load_requires_force ? "TRUE" : "FALSE");
    kmodule* const mod = find(module_list, name);
    TRY(check_unloadable(mod, name));

    kmodule* const outer = std::exchange(module_active, mod);
    // The callbacks run before MODULE_CMD_FINI, while the module is still intact, and with it as
    // the active one.
    for (const module_callbacks* callbacks : module_callback_list)
        callbacks->unload(mod);
    module_active = outer;
    // A module that refuses stays on the list and keeps its references to those it requires.
    if (const int error = module_command(mod, MODULE_CMD_FINI, nullptr)) {
        module_print("could not unload module `%s' error=%d", name, error);
        return error;
    }

    sysctl_teardown(&mod->log);
    module_list.remove(mod);
    module_count--;
    // Gives back what module_enqueue() took. This needs the array, so it has to come before
    // free_required() or free_module().
    for (unsigned i = 0; i < mod->nrequired; i++)
        mod->required[i]->refcount--;
    module_print("unloaded module `%s'", name);
    if (mod->source == MODULE_SOURCE_BUILTIN) {
        free_required(mod);
        if (load_requires_force)
            mod->flags |= MODULE_F_MUST_FORCE;
        module_builtins.push_back(mod);
        module_builtinlist++;
    } else {
        free_module(mod);
    }
    module_gen++;
    return 0;
}

int module_unload(const char* name)
{
    TRY(authorize(MODCTL_UNLOAD));
    kernconfig_guard held;
    return module_do_unload(name, true);
}

// With `fini`, a running module is unloaded first, which puts its record back among the waiting
// ones, where the search below finds it. Without it, a running module gives ENOENT. The lock is
// taken again inside module_unload().
int module_builtin_remove(const modinfo* info, bool fini)
{
    kernconfig_guard held;
    if (fini)
        TRY(module_unload(info->name));
    kmodule* const mod = find(module_builtins, info->name);
    if (!mod)
        return ENOENT;
    module_builtins.remove(mod);
    module_builtinlist--;
    free_module(mod);
    return 0;
}

// A held module cannot be unloaded: check_unloadable() answers EBUSY until module_rele() has been
// called as often.
void module_hold(kmodule* mod)
{
    kernconfig_guard held;
    mod->refcount++;
}

void module_rele(kmodule* mod)
{
    kernconfig_guard held;
    KASSERT(mod->refcount > 0);
    mod->refcount--;
}

module_callbacks* module_register_callbacks(void (*load)(kmodule*), void (*unload)(kmodule*))
{
    auto* const callbacks = kmem_new<module_callbacks>();
    *callbacks = {.load = load, .unload = unload};

    kernconfig_guard held;
    module_callback_list.push_back(callbacks);
    // Goes backwards to report modules in the order they were started. The lock makes this one
    // step with the registration, so no module is missed or reported twice.
    for (kmodule* mod : module_list.reversed())
        load(mod);
    return callbacks;
}

void module_unregister_callbacks(module_callbacks* callbacks)
{
    kernconfig_guard held;
    // Runs before the removal and under the lock, so each module reported as loaded is also
    // reported as unloaded to this registrant.
    for (kmodule* mod : module_list)
        callbacks->unload(mod);
    module_callback_list.remove(callbacks);
    kmem_delete(callbacks);
}

// A key is valid for all modules, while each keeps its own value under it. The destructor is
// applied to values left when free_module() ends a record's specific data.
int module_specific_key_create(unsigned* key, void (*destructor)(void*))
{
    return specificdata_key_create(module_domain, key, destructor);
}

void module_specific_key_delete(unsigned key) { specificdata_key_delete(module_domain, key); }

void* module_getspecific(kmodule* mod, unsigned key)
{
    return specificdata_getspecific(module_domain, &mod->specific, key);
}

void module_setspecific(kmodule* mod, unsigned key, void* value)
{
    specificdata_setspecific(module_domain, &mod->specific, key, value);
}

const char* module_name(const kmodule* mod) { return mod->info->name; }
module_origin module_source(const kmodule* mod) { return mod->source; }
kmodule* module_kernel() { return module_zorvik; }

// Compatible versions differ by less than 10000: 1000000000 goes with 1000009999 but not with
// 1000010000. Subtracting the smaller from the larger keeps the unsigned result from wrapping.
bool module_compatible(unsigned version1, unsigned version2)
{
    return max(version1, version2) - min(version1, version2) < COMPATIBLE_VERSIONS;
}

static const char* source_name(module_origin source)
{
    switch (source) {
    case MODULE_SOURCE_BUILTIN:
        return "builtin";
    case MODULE_SOURCE_BOOT:
        return "boot";
    case MODULE_SOURCE_FILESYS:
        return "filesys";
    default:
        return "unknown";
    }
}

// Without an object linker no module has an address or size of its own.
void module_print_list(print_function print)
{
    print("%16s %16s %8s %8s\n", "NAME", "TEXT/DATA", "SIZE", "SOURCE");
    for (const kmodule* mod : module_list)
        print("%16s %16lx %8ld %8s\n", mod->info->name, 0L, 0L, source_name(mod->source));
}

// A section of the running module's object; built-in modules have none.
int module_find_section(const char* name, void** address, size_t* size)
{
    (void)name;
    *address = nullptr;
    *size = 0;
    // Between commands no module is active, which gives ENOENT just as for a built-in one. The
    // outputs have been cleared in either case.
    return module_active && module_active->source != MODULE_SOURCE_BUILTIN ? ENOSYS : ENOENT;
}

// Modules are built in and lie in the kernel's own image, which has no object per module: only a module read
// from a file would have one, and such modules are refused. So no address belongs to a module object.
void module_whatis(uintptr_t, print_function) {}

static mutex module_thread_lock;
static condvar module_thread_cv{};
static int module_thread_ticks; // module_thread_lock; 0: until woken

// Asks the module first. Zero agrees, and ENOTTY counts as agreement only with
// `autounload_unsafe`. Passing false to module_do_unload() leaves the module free to be loaded on
// demand again.
static void try_autounload(kmodule* mod)
{
    const int answer = module_command(mod, MODULE_CMD_AUTOUNLOAD, nullptr);
    if (answer == 0 || (answer == ENOTTY && autounload_unsafe))
        (void)module_do_unload(mod->info->name, false);
    else
        module_print("module `%s' declined to be auto-unloaded error=%d", mod->info->name, answer);
}

static void set_next_wait(int ticks)
{
    mutex_guard held(module_thread_lock);
    module_thread_ticks = ticks;
}

// Unloads the modules that were loaded on demand once they have been idle for a while, or at once when memory
// is short. Built-in modules stay.
[[noreturn]] static void module_thread(void*)
{
    for (;;) {
        {
            // Covers the scan only, and is released before the thread sleeps, or no module could
            // be loaded in the meantime.
            kernconfig_guard held;
            // The loop may unload the module it stands on, so the iteration has to survive removal
            // of the current entry.
            for (kmodule* mod : module_list.removable()) {
                if (mod->source == MODULE_SOURCE_BUILTIN || !(mod->flags & MODULE_F_AUTOLOADED))
                    continue;
                // Short memory overrides the idle time: the module is asked to go now, and the
                // next scan is due in a second.
                if (uvm_availmem(false) < int(uvmexp.freemin)) {
                    set_next_wait(hz);
                } else if (autotime == 0 || mod->autounload == 0) {
                    continue;
                } else if (time_second < mod->autounload) {
                    // Not due yet, so the thread looks again in a second instead of sleeping until
                    // woken.
                    set_next_wait(hz);
                    continue;
                } else {
                    // Cleared before asking, so a module that declines is not asked again every
                    // second on account of its age.
                    mod->autounload = 0;
                }
                try_autounload(mod);
            }
        }
        // The wait is read and the sleep begun under one lock. A kick that arrives during the scan
        // leaves `hz` here, so the thread sleeps a second at most instead of missing it.
        mutex_enter(&module_thread_lock);
        (void)cv_timedwait(&module_thread_cv, &module_thread_lock, module_thread_ticks);
        module_thread_ticks = 0;
        mutex_exit(&module_thread_lock);
    }
}

void module_thread_kick()
{
    mutex_guard held(module_thread_lock);
    module_thread_ticks = hz;
    cv_broadcast(&module_thread_cv);
}

void module_start_unload_thread()
{
    if (const int error =
            kthread_create(PRI_VM, KTHREAD_MPSAFE, nullptr, module_thread, nullptr, nullptr, "modunload"))
        panic("%s: %d", "module_start_unload_thread", error);
}

void module_load_vfs_init()
{
    root_is_mounted = true;
    aprint_normal("kern.module.path=%s\n", module_base);
}

static int sysctl_module_autotime(const sysctl_request& rq)
{
    int seconds = autotime;
    // The exchange works on a copy, so a negative value is refused before it can reach `autotime`.
    TRY(sysctl_exchange(rq, &seconds));
    if (seconds < 0)
        return EINVAL;
    if (rq.is_write())
        autotime = seconds;
    return 0;
}

static void add_sysctl_nodes()
{
    static sysctllog* log;
    constexpr sysctl_options rw = {.flags = SYSCTL_F_READWRITE};
    const auto dir = sysctl_dir(&log, {CTL_KERN}).node("module", "Module options");
    dir.value("autoload", "Enable automatic load of modules", &autoload_on, rw);
    dir.value("autounload_unsafe", "Enable automatic unload of unaudited modules", &autounload_unsafe, rw);
    dir.value("verbose", "Enable verbose output", &verbose, rw);
    dir.string("path", "Default module load path", module_base);
    dir.computed<int>("autotime", "Auto-unload delay", sysctl_module_autotime, rw);
}

void module_init()
{
    mutex_init(&module_thread_lock, MUTEX_DEFAULT, IPL_NONE);
    cv_init(&module_thread_cv, "mod_unld");
    // Map and machine name are filled in only if nothing has set them earlier.
    if (!module_map)
        module_map = kernel_map;
    if (!module_machine)
        module_machine = MACHINE;
    snprintf(module_base, sizeof(module_base), "/stand/%s/%d.%d/modules", module_machine, OS_MAJOR, OS_MINOR);
    kauth_listen_scope(KAUTH_SCOPE_SYSTEM, module_listener_cb);
    add_sysctl_nodes();

    // The domain has to be there before new_module() is called, here and in the loop below.
    module_domain = specificdata_domain_create();
    module_zorvik = new_module(&module_zorvik_modinfo);
    module_zorvik->refcount = 1;
    for (const modinfo* info : link_set_modules()) {
        // Modules are added one by one, so a duplicate name costs only its own entry. They are
        // merely queued; module_init_class() starts them later.
        if (const int error = module_builtin_add(&info, 1, false))
            module_error("builtin %s failed: %d\n", info->name, error);
    }
}
