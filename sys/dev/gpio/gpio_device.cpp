// The character device of a set of pins.
#include "dev/gpio/unit.h"
#include "kern/device/devsw.h"
#include "kern/fd/file.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "lib/string.h"

// Serves ioctl requests on the pins of one gpio unit. gpioioctl finds the unit by minor number,
// holds its lock for the whole request and passes all but the pin count on to gpio_ioctl, which
// picks a handler by command. Handlers resolve a name or number with chosen_pin, then check range,
// mapping and authorisation before they touch the pin. Checks return 0 or an errno value, so they
// chain with TRY and ?:, and their order matters: the range check must come before pins is
// indexed.
static constexpr int NO_PIN = -1;

static int authorise() { return kauth_authorize_device(curlwp->cred, KAUTH_DEVICE_GPIO_PIN_SET); }

template <size_t Size>
static bool has_name(char (&name)[Size])
{
    // The name comes from the caller and may fill the whole array, so it is terminated here, in
    // place, before strcmp or strcpy sees it.
    name[Size - 1] = '\0';
    return name[0] != '\0';
}

// The first match wins. An empty name would match the first unnamed pin, so callers ask has_name
// first.
static int find_pin(const gpio_unit* gpio, const char* name)
{
    for (int pin = 0; pin < gpio->pin_count; ++pin) {
        if (strcmp(gpio->names[pin], name) == 0)
            return pin;
    }
    return NO_PIN;
}

// A name, when given, wins over the number. An unknown name gives NO_PIN and the number is passed
// on unchecked, so callers must still run check_exists.
static int chosen_pin(const gpio_unit* gpio, auto* request)
{
    return has_name(request->name) ? find_pin(gpio, request->name) : request->pin;
}

static int check_exists(const gpio_unit* gpio, int pin)
{
    return pin >= 0 && pin < gpio->pin_count ? 0 : EINVAL;
}
static int check_unmapped(const gpio_unit* gpio, int pin)
{
    // Reads as check_exists ?: (mapped ? EBUSY : 0); a pin out of range stops at EINVAL before
    // pins is indexed.
    return check_exists(gpio, pin) ?: gpio->pins[pin].mapped ? EBUSY : 0;
}
// A pin marked GPIO_PIN_CONFIGURED by set_pin is open to whoever has the device open; the others
// need authorisation on each access. The pin must already be in range.
static int check_open_to_caller(const gpio_unit* gpio, int pin)
{
    return gpio->pins[pin].flags & GPIO_PIN_CONFIGURED ? 0 : authorise();
}

static int read_pin(gpio_unit* gpio, int pin, int* value)
{
    TRY(check_exists(gpio, pin));
    TRY(check_open_to_caller(gpio, pin));
    *value = gpio->read(pin);
    return 0;
}

static int read_named_pin(gpio_unit* gpio, gpio_request* request)
{
    request->pin = chosen_pin(gpio, request);
    TRY(read_pin(gpio, request->pin, &request->value));
    // Fills in the name for a caller who gave a number. The index is known to be in range only
    // because read_pin succeeded.
    strcpy(request->name, gpio->names[request->pin]);
    return 0;
}

// Leaves the previous value in `*value`.
static int change_pin(gpio_unit* gpio, ioctl_word command, int pin, int* value, int file_flags)
{
    if (!(file_flags & FWRITE))
        return EBADF;
    TRY(check_unmapped(gpio, pin));
    TRY(check_open_to_caller(gpio, pin));

    const bool toggle = command == GPIO_IOC_TOGGLE || command == GPIO_IOC_OLD_TOGGLE;
    // Taken before `*value` is overwritten, since one location carries both the request and the
    // reply. A toggle flips the remembered value, not a fresh read, so a remembered 0 gives 1.
    const int wanted = toggle ? !gpio->pins[pin].value : *value;
    if (wanted != 0 && wanted != 1)
        return EINVAL;
    *value = command == GPIO_IOC_WRITE ? gpio->read(pin) : gpio->pins[pin].value;
    gpio->write(pin, wanted);
    return 0;
}

static int configure_pin(gpio_unit* gpio, int pin, auto* request, int mark)
{
    const int wanted = request->flags;
    // Refuses a bit the pin lacks: capabilities 0x3 and wanted 0x5 leave 0x4, hence ENODEV.
    if (wanted & ~gpio->pins[pin].capabilities)
        return ENODEV;
    request->capabilities = gpio->pins[pin].capabilities;
    // The request doubles as the reply and now holds the old flags, which is why `wanted` was
    // saved first. Flags of 0 only report and change nothing.
    request->flags = gpio->pins[pin].flags;
    if (wanted > 0)
        gpio->configure(pin, wanted | mark);
    return 0;
}

static int set_pin(gpio_unit* gpio, gpio_setting* request)
{
    const int pin = chosen_pin(gpio, request);
    TRY(check_exists(gpio, pin));

    const int namesake = has_name(request->new_name) ? find_pin(gpio, request->new_name) : NO_PIN;
    // Names stay unique, yet a pin may be given the name it already has.
    if (namesake != NO_PIN && namesake != pin)
        return EINVAL;
    // Configured before renaming, so refused flags leave the old name in place.
    TRY(configure_pin(gpio, pin, request, GPIO_PIN_CONFIGURED));
    if (has_name(request->new_name))
        strcpy(gpio->names[pin], request->new_name);
    return 0;
}

static int unset_pin(gpio_unit* gpio, gpio_setting* request)
{
    const int pin = chosen_pin(gpio, request);
    TRY(check_unmapped(gpio, pin));
    if (!(gpio->pins[pin].flags & GPIO_PIN_CONFIGURED))
        return EINVAL;
    gpio->names[pin][0] = '\0';
    // Without the mark, later reads and writes need authorisation again. The controller is not
    // called.
    gpio->pins[pin].flags &= ~GPIO_PIN_CONFIGURED;
    return 0;
}

static int control_pin(gpio_unit* gpio, gpio_old_control* request)
{
    TRY(check_unmapped(gpio, request->pin));
    return configure_pin(gpio, request->pin, request, 0);
}

static int attach_child(gpio_unit* gpio, gpio_old_child* request, uint32_t flags)
{
    if (!gpio_pin_can_map(gpio, request->offset, request->mask))
        return EBUSY;
    if (!has_name(request->name))
        return EINVAL;

    gpio_attach_args args = {gpio, request->offset, request->mask, request->name, flags};
    const int locators[] = {request->offset, static_cast<int>(request->mask), static_cast<int>(flags)};
    cfdata* entry = config_search(gpio->dev, &args, {.locators = locators});
    return entry && config_attach(gpio->dev, entry, &args, gpiobus_print, {.locators = locators}) ? 0
                                                                                                  : EINVAL;
}

static int detach_child(gpio_unit* gpio, gpio_old_child* request)
{
    const device_t child = has_name(request->name) ? device_find_by_xname(request->name) : nullptr;
    // The parent must be this unit, so a name cannot detach a device that belongs elsewhere.
    return child && device_parent(child) == gpio->dev && config_detach(child, 0) == 0 ? 0 : EINVAL;
}

static int gpio_ioctl(gpio_unit* gpio, ioctl_word command, void* data, int flags)
{
    auto request = static_cast<gpio_request*>(data);
    auto old_request = static_cast<gpio_old_request*>(data);
    auto child = static_cast<gpio_child*>(data);

    switch (command) {
    case GPIO_IOC_READ:
        return read_named_pin(gpio, request);
    case GPIO_IOC_OLD_READ:
        return read_pin(gpio, old_request->pin, &old_request->value);
    case GPIO_IOC_WRITE:
    case GPIO_IOC_TOGGLE:
        return change_pin(gpio, command, chosen_pin(gpio, request), &request->value, flags);
    case GPIO_IOC_OLD_WRITE:
    case GPIO_IOC_OLD_TOGGLE:
        return change_pin(gpio, command, old_request->pin, &old_request->value, flags);
    case GPIO_IOC_SET:
        return authorise() ?: set_pin(gpio, static_cast<gpio_setting*>(data));
    case GPIO_IOC_UNSET:
        return authorise() ?: unset_pin(gpio, static_cast<gpio_setting*>(data));
    case GPIO_IOC_OLD_CONTROL:
        return authorise() ?: control_pin(gpio, static_cast<gpio_old_control*>(data));
    case GPIO_IOC_ATTACH:
    case GPIO_IOC_OLD_ATTACH:
        // The flags are read from the buffer for GPIO_IOC_ATTACH alone; the old command passes 0.
        return authorise() ?: attach_child(gpio, child, command == GPIO_IOC_ATTACH ? child->flags : 0);
    case GPIO_IOC_DETACH:
    case GPIO_IOC_OLD_DETACH:
        return authorise() ?: detach_child(gpio, child);
    default:
        return ENOTTY;
    }
}

static gpio_unit* unit_of(dev_t dev) { return device_lookup_private<gpio_unit>(&gpio_cd, minor(dev)); }

static int gpioopen(dev_t dev, int, int, lwp*)
{
    const gpio_unit* gpio = unit_of(dev);
    if (!gpio)
        return ENXIO;
    return gpio->controller->open ? gpio->controller->open(gpio->controller->cookie, gpio->dev) : 0;
}

static int gpioclose(dev_t dev, int, int, lwp*)
{
    const gpio_unit* gpio = unit_of(dev);
    if (gpio && gpio->controller->close)
        gpio->controller->close(gpio->controller->cookie, gpio->dev);
    return 0;
}

static int gpioioctl(dev_t dev, ioctl_word command, void* data, int flags, lwp*)
{
    gpio_unit* gpio = unit_of(dev);
    if (!gpio)
        return ENXIO;

    TRY(gpio_lock(gpio));
    // Set up only after gpio_lock succeeds, so a failed lock is not released; it then covers each
    // return below.
    scope_exit unlock([&] { gpio_unlock(gpio); });
    // The pin count is answered even while the device is inactive; other commands get EBUSY then.
    if (command == GPIO_IOC_INFO) {
        *static_cast<int*>(data) = gpio->pin_count;
        return 0;
    }
    return device_is_active(gpio->dev) ? gpio_ioctl(gpio, command, data, flags) : EBUSY;
}

extern const cdevsw gpio_cdevsw = {
    .open = gpioopen, .close = gpioclose, .ioctl = gpioioctl, .flags = DEVSW_MPSAFE};
