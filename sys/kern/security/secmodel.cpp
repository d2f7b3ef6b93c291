// The registry, and the traditional model: no rules of its own, but the three models that make it up.
#include "kern/security/secmodel.h"

#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/security/model.h"
#include "kern/sync/rwlock.h"
#include "lib/list.h"
#include "lib/string.h"

// Keeps a locked list of security models, each with an id and an optional function that answers
// questions, and starts and stops models as kernel modules. A module command goes to
// secmodel_command(), which registers the model and then attaches its callbacks to their kauth
// scopes; stopping takes the listeners off first and the registration last. The list and its count
// change under the writer lock, while questions run under the reader lock. secmodel_init() has to
// run before the first registration, because it sets up that lock. The traditional model at the
// end has no scopes, so starting it only registers it.
struct secmodel {
    list_link<secmodel> link;
    const char* id;
    const char* name;
    prop_dictionary* behaviour;
    secmodel_eval_fn* eval;
    secmodel_setinfo_fn* setinfo;
};

static rwlock secmodels_lock;
static list<secmodel, &secmodel::link> secmodels;
static unsigned nsecmodels; // read without the lock

static secmodel* find_model(const char* id)
{
    return secmodels.find([=](const secmodel* model) { return strcasecmp(model->id, id) == 0; });
}

void secmodel_init() { rw_init(&secmodels_lock); }
unsigned secmodel_nsecmodels() { return nsecmodels; }
int secmodel_setinfo(const char*, void*, int*) { return EOPNOTSUPP; }

int secmodel_register(secmodel** handle, const char* id, const char* name, prop_dictionary* behaviour,
                      secmodel_eval_fn* eval, secmodel_setinfo_fn* setinfo)
{
    // Held from the lookup to the insertion, so that two callers cannot both find the same id
    // free.
    rw_guard held(secmodels_lock, RW_WRITER);
    *handle = nullptr;
    if (find_model(id))
        return EEXIST;

    *handle = kmem_new<secmodel>();
    **handle = {{}, id, name, behaviour, eval, setinfo};
    secmodels.push_front(*handle);
    nsecmodels++;
    return 0;
}

int secmodel_deregister(secmodel* handle)
{
    if (!handle)
        return EFAULT;
    rw_guard held(secmodels_lock, RW_WRITER);
    // The handle is searched for by address before it is used, so one that is no longer registered
    // gives ENOENT and is not freed twice.
    if (!secmodels.contains(handle))
        return ENOENT;
    secmodels.remove(handle);
    nsecmodels--;
    kmem_delete(handle);
    return 0;
}

int secmodel_eval(const char* id, const char* query, kauth_arg argument, void* result)
{
    rw_guard held(secmodels_lock, RW_READER);
    const secmodel* const model = find_model(id);
    if (!model)
        return EINVAL;
    if (!model->eval)
        return ENOENT;
    // A model that answers ENOENT comes back as -ENOENT, while a positive ENOENT means that the
    // model takes no questions at all. With nowhere to put the result the model is not called.
    return result ? -model->eval(query, argument, result) : EFAULT;
}

// The rules apply even if the registry will not have the model.
static int start_model(secmodel_module* model)
{
    const int error =
        secmodel_register(&model->handle, model->id, model->name, nullptr, model->eval, nullptr);
    if (error)
        printf("%s_modcmd::init: secmodel_register returned %d\n", model->module_name, error);
    for (auto& binding : model->scopes) {
        if (binding.scope)
            binding.listener = kauth_listen_scope(binding.scope, binding.callback, binding.deniable);
    }
    return error;
}

static int stop_model(secmodel_module* model)
{
    for (auto& binding : model->scopes)
        kauth_unlisten_scope(std::exchange(binding.listener, nullptr));
    // A model whose registration failed at start has a null handle, so this gives EFAULT, by which
    // time its listeners are already gone.
    const int error = secmodel_deregister(std::exchange(model->handle, nullptr));
    if (error)
        printf("%s_modcmd::fini: secmodel_deregister returned %d\n", model->module_name, error);
    return error;
}

int secmodel_command(secmodel_module* model, module_cmd command)
{
    switch (command) {
    case MODULE_CMD_INIT:
        return start_model(model);
    case MODULE_CMD_FINI:
        return stop_model(model);
    case MODULE_CMD_AUTOUNLOAD:
        return EPERM;
    default:
        return ENOTTY;
    }
}

sysctl_dir secmodel_sysctl_dir(sysctllog** log, const char* name)
{
    return sysctl_dir(log, {CTL_SECURITY}).node("models", nullptr).node(name, nullptr);
}

static constinit secmodel_module vrx44_model = {
    .module_name = "secmodel_vrx44",
    .id = "zorvik.secmodel.vrx44",
    .name = "Traditional Zorvik: 4.4VRX",
};

MODULE(MODULE_CLASS_SECMODEL, secmodel_vrx44, "suser,securelevel,extensions");

static int secmodel_vrx44_modcmd(module_cmd command, void*)
{
    // The shared code would answer an autounload with EPERM. This model has no scopes, so its
    // going takes no rule away.
    return command == MODULE_CMD_AUTOUNLOAD ? ENOTTY : secmodel_command(&vrx44_model, command);
}

SYSCTL_SETUP(sysctl_security_vrx44_setup)
{
    secmodel_sysctl_dir(log, "vrx44").string("name", nullptr, vrx44_model.name);
}
