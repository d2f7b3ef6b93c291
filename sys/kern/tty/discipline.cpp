// The registry of line disciplines, and the two names of the built-in one.
#include "kern/device/devsw.h"
#include "kern/tty/tty.h"
#include "lib/string.h"

static constexpr int FIRST_FREE_NUMBER = 10;

// The built-in disciplines share these methods and differ only in name and number.
static constexpr ttyldisc built_in(const char* name)
{
    return {
        .name = name,
        .open = ttylopen,
        .close = ttylclose,
        .read = ttread,
        .write = ttwrite,
        .ioctl = ttynullioctl,
        .input = ttyinput,
        .start = ttstart,
        .modem = ttymodem,
        .poll = ttpoll,
    };
}

static constinit ttyldisc termios_disc = built_in("termios");
static constinit ttyldisc ntty_disc = built_in("ntty");

static constinit list<ttyldisc, &ttyldisc::link> ttyldisc_list; // newest first; tty_lock

// These stay for ever, and their references are not counted.
static bool is_built_in(const ttyldisc* disc) { return disc == &termios_disc || disc == &ntty_disc; }

// Both searches need tty_lock.
static ttyldisc* find_by_name(const char* name)
{
    return ttyldisc_list.find([name](const ttyldisc* disc) { return strcmp(disc->name, name) == 0; });
}

static ttyldisc* find_by_number(int number)
{
    return ttyldisc_list.find([number](const ttyldisc* disc) { return disc->number == number; });
}

static int number_for(const char* name)
{
    static constexpr struct {
        const char* name;
        int number;
    } traditional[] = {
        {"termios", TTYDISC}, {"ntty", NTTYDISC},   {"tablet", TABLDISC}, {"slip", SLIPDISC},
        {"ppp", PPPDISC},     {"strip", STRIPDISC}, {"hdlc", HDLCDISC},
    };
    for (const auto& known : traditional)
        if (strcmp(known.name, name) == 0)
            return known.number;
    // Other names get the lowest unused number: 10 for the first, 11 for the second, and 10 again
    // once its holder has been detached.
    int number = FIRST_FREE_NUMBER;
    while (find_by_number(number))
        number++;
    return number;
}

// The caller's own record is linked into the list, so it must stay in place until
// ttyldisc_detach() has succeeded.
int ttyldisc_attach(ttyldisc* disc)
{
    if (strlen(disc->name) >= TTY_LDISC_NAME_SIZE)
        return ENAMETOOLONG;
    // Held from the search to the insertion, so that two attaches cannot both find the same name
    // or number free.
    spin_guard held(tty_lock);
    if (find_by_name(disc->name))
        return EEXIST;
    disc->number = number_for(disc->name);
    ttyldisc_list.push_front(disc);
    return 0;
}

int ttyldisc_detach(ttyldisc* disc)
{
    spin_guard held(tty_lock);
    // A built-in discipline is always busy; any other can go once the references from lookups have
    // been released.
    if (is_built_in(disc) || disc->refcount != 0)
        return EBUSY;
    ttyldisc_list.remove(disc);
    return 0;
}

// Counts under the same hold of tty_lock as the search, so that no detach can slip in between.
// Null passes through, which is how a lookup reports that it found nothing.
static ttyldisc* referenced(ttyldisc* disc)
{
    if (disc && !is_built_in(disc))
        disc->refcount++;
    return disc;
}

ttyldisc* ttyldisc_lookup(const char* name)
{
    spin_guard held(tty_lock);
    return referenced(find_by_name(name));
}

ttyldisc* ttyldisc_lookup_bynum(int number)
{
    spin_guard held(tty_lock);
    return referenced(find_by_number(number));
}

void ttyldisc_release(ttyldisc* disc)
{
    spin_guard held(tty_lock);
    if (disc && !is_built_in(disc))
        disc->refcount--;
}

// Takes no reference. Passing the result to ttyldisc_release() does no harm, since built-in
// disciplines are not counted.
ttyldisc* ttyldisc_default() { return &termios_disc; }

int ttyldisc_init()
{
    if (ttyldisc_attach(&termios_disc) != 0)
        panic("ttyldisc_init: termios_disc");
    if (ttyldisc_attach(&ntty_disc) != 0)
        panic("ttyldisc_init: ntty_disc");
    return 0;
}

int tty_device_read(dev_t dev, uio* io, int ioflags)
{
    // The discipline is looked up at each call, so a change of discipline applies from the next
    // one.
    tty* tp = cdev_tty(dev);
    return tp->linesw->read(tp, io, ioflags);
}

int tty_device_write(dev_t dev, uio* io, int ioflags)
{
    tty* tp = cdev_tty(dev);
    return tp->linesw->write(tp, io, ioflags);
}

int tty_device_poll(dev_t dev, int events, lwp* l)
{
    tty* tp = cdev_tty(dev);
    return tp->linesw->poll(tp, events, l);
}
