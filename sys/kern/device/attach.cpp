// Finding the configuration entry that suits a child best, and making a device of it.
#include "kern/device/autoconf.h"
#include "kern/device/configuration.h"
#include "kern/entropy/entropy.h"
#include "kern/init/init.h"
#include "kern/log/printf.h"
#include "lib/string.h"
#include "libprop/proplib.h"

int (*devmon_insert_vec)(const char*, prop_dictionary*) = no_devmon_insert;

int no_devmon_insert(const char*, prop_dictionary*) { return ENODEV; }

void devmon_report_device(device_t dev, bool attached)
{
    if (devmon_insert_vec == no_devmon_insert)
        return;
    prop_ref event(prop_dictionary_create());
    if (!event)
        return;

    const char* name = attached ? "device-attach" : "device-detach";
    const char* parent = dev->parent ? dev->parent->xname : "root";
    if (const char* location; prop_dictionary_get_string(dev->properties, "location", &location)) {
        prop_dictionary_set_string(event, "location", location);
        aprint_debug("ev: %s %s at %s in [%s]\n", name, dev->xname, parent, location);
    }
    if (prop_dictionary_set_string(event, "device", dev->xname) &&
        prop_dictionary_set_string(event, "parent", parent) && devmon_insert_vec(name, event) == 0)
        event.release();
}

// Returns the function that judges the entries in place of their match routines, if there is one.
static cfsubmatch_fn cfargs_canonicalize(const cfargs& args)
{
    if (args.version != CFARGS_VERSION)
        panic("cfargs_canonicalize: unknown version %lu\n", static_cast<unsigned long>(args.version));
    if (args.submatch && args.search)
        panic("cfargs_canonicalize: submatch and search are mutually-exclusive");
    return args.submatch ? args.submatch : args.search;
}

// Whether the parent's driver has this name, as device_is_a() tells, with the first letters compared in line:
// most of the parents asked about are not the one named.
static bool is_named_driver(device_t parent, const char* name)
{
    const cfdriver* driver = parent->driver;
    return driver && driver->name[0] == name[0] && strcmp(driver->name, name) == 0;
}

// An entry that names its parent's driver is judged by that first: it costs less than the search of the
// parent's attributes.
bool cfparent_match(device_t parent, const cfparent* spec)
{
    if (!spec)
        return false;
    if (spec->driver &&
        !(is_named_driver(parent, spec->driver) && (spec->unit == CFUNIT_ANY || spec->unit == parent->unit)))
        return false;
    return cfiattr_lookup(spec->iattr, parent->driver) != nullptr;
}

int config_match(device_t parent, cfdata* entry, void* aux)
{
    const cfattach* attachment = config_cfattach_lookup(entry->name, entry->attachment);
    return attachment ? attachment->match(parent, entry, aux) : 0;
}

int config_probe(device_t parent, cfdata* entry, void* aux) { return config_match(parent, entry, aux); }

int config_stdsubmatch(device_t parent, cfdata* entry, const int* locators, void* aux)
{
    const cfiattrdata* attribute = cfiattr_lookup(cfdata_ifattr(entry), parent->driver);
    for (int i = 0; i < attribute->locator_count; i++) {
        const cflocdesc& locator = attribute->locators[i];
        const bool wildcard = locator.default_text && entry->locators[i] == locator.default_value;
        if (!wildcard && entry->locators[i] != locators[i])
            return 0;
    }
    return config_match(parent, entry, aux);
}

namespace {

// Keeps the first entry with the highest priority above 0.
struct best_match {
    cfdata* entry = nullptr;
    int priority = 0;

    void consider(cfdata* candidate, int candidate_priority)
    {
        if (candidate_priority > priority)
            *this = {candidate, candidate_priority};
    }
};

} // namespace

cfdata* config_search(device_t parent, void* aux, const cfargs& args)
{
    const cfsubmatch_fn judge = cfargs_canonicalize(args);
    best_match best;
    for_each_cfdata([&](cfdata* entry) {
        if (entry->state != CFSTATE_NOT_FOUND && entry->state != CFSTATE_STAR)
            return;
        if (!cfparent_match(parent, entry->parent) || !ifattr_match(args.iattr, cfdata_ifattr(entry)))
            return;
        best.consider(entry,
                      judge ? judge(parent, entry, args.locators, aux) : config_match(parent, entry, aux));
    });
    rnd_add_uint32(&rnd_autoconf_source, 0);
    return best.entry;
}

device_t config_rootfound(const char* name, void* aux)
{
    best_match best;
    for (const int16_t* root = cfroots; *root >= 0; root++) {
        cfdata* entry = &cfdata_initial[*root];
        if (strcmp(entry->name, name) == 0)
            best.consider(entry, config_match(nullptr, entry, aux));
    }
    if (best.entry)
        return config_attach(nullptr, best.entry, aux, nullptr);
    aprint_error("root device %s not configured\n", name);
    return nullptr;
}

// Until the clock runs, progress is shown by whoever makes it.
static bool twiddle_by_hand()
{
    if (!config_do_twiddle || !cold)
        return false;
    twiddle();
    return true;
}

device_t config_found(device_t parent, void* aux, cfprint_fn print, const cfargs& args)
{
    static const char* const verdicts[] = {"", " not configured\n", " unsupported\n"};

    if (cfdata* entry = config_search(parent, aux, args))
        return config_attach(parent, entry, aux, print, args);
    if (print) {
        twiddle_by_hand();
        const unsigned verdict = print(aux, parent->xname);
        KASSERT(verdict < countof(verdicts));
        aprint_normal("%s", verdicts[verdict]);
    }
    return nullptr;
}

// Moves the entries for the device's unit from one state to another.
void config_mark_unit(device_t dev, cfstate from, cfstate to)
{
    for_each_cfdata([&](cfdata* entry) {
        if (entry->state == from && int(entry->unit) == dev->unit && device_is_a(dev, entry->name))
            entry->state = to;
    });
}

void config_warn_no_power_hooks(device_t dev)
{
    if (!device_pmf_is_registered(dev))
        aprint_debug_dev(dev, "WARNING: power management not supported\n");
}

static void config_devlink(device_t dev)
{
    if (dev->entry->state != CFSTATE_STAR)
        dev->entry->state = CFSTATE_FOUND;

    mutex_guard held(alldevs_lock);
    dev->added_generation = alldevs_gen;
    alldevs.push_back(dev);
}

static void print_attach_line(device_t dev, void* aux, cfprint_fn print)
{
    if (!twiddle_by_hand())
        aprint_naive("Found ");
    if (!dev->parent) {
        aprint_naive("%s (root)", dev->xname);
        aprint_normal("%s (root)", dev->xname);
        return;
    }
    aprint_naive("%s at %s", dev->xname, dev->parent->xname);
    aprint_normal("%s at %s", dev->xname, dev->parent->xname);
    if (print)
        print(aux, nullptr);
}

// Leaves the device's pending count raised by one: a detach cannot free the record before the caller is done.
static void run_attach(device_t dev, void* aux)
{
    config_pending_incr(dev);
    devmon_report_device(dev, true);
    dev->attachment->attach(dev->parent, dev, aux);

    mutex_guard held(config_misc_lock);
    dev->attaching = nullptr;
    cv_broadcast(&config_misc_cv);
}

device_t config_attach(device_t parent, cfdata* entry, void* aux, cfprint_fn print, const cfargs& args)
{
    cfargs_canonicalize(args);
    device_t dev = config_devalloc(parent, entry, args);
    if (!dev)
        panic("config_attach: allocation of device softc failed");

    config_devlink(dev);
    print_attach_line(dev, aux, print);
    config_mark_unit(dev, CFSTATE_NOT_FOUND, CFSTATE_FOUND);
    device_register(dev, aux);

    run_attach(dev, aux);
    if (dev->pending == 1)
        config_warn_no_power_hooks(dev);
    config_process_child_work(dev);
    device_register_post_config(dev, aux);
    config_pending_decr(dev);

    rnd_add_uint32(&rnd_autoconf_source, 0);
    return dev;
}

device_t config_attach_pseudo(cfdata* entry)
{
    device_t dev = config_devalloc(nullptr, entry, {});
    if (!dev)
        return nullptr;

    config_devlink(dev);
    run_attach(dev, nullptr);
    config_process_child_work(dev);
    config_pending_decr(dev);
    return dev;
}
