// The console's polled routines, and /dev/console, which stands for whichever device is the console.
#include "kern/tty/cons.h"

#include "abi/poll.h"
#include "abi/tty.h"
#include "kern/device/devsw.h"
#include "kern/log/printf.h"
#include "kern/module/hook.h"
#include "kern/module/module.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/sync/pserialize.h"
#include "kern/tty/tty.h"
#include "kern/vfs/vnode_ops.h"

// Null while there is no console; the routines below must work, or quietly do nothing, even then.
consdev* cn_tab;
// The terminal that has claimed the console, or null. Taking the claim back is done under
// constty_lock, while `cn_redirect` reads it without that lock, in a pserialize section.
tty* volatile constty;

void cn_set_tab(consdev* cn) { cn_tab = cn; }
// For devices with nothing to switch: `cnpollc` calls the routine without a test for null.
void nullcnpollc(dev_t, int) {}

void cnputc(int c)
{
    if (!cn_tab || c == '\0')
        return;
    // A newline is sent as a carriage return and a newline.
    if (c == '\n') {
        cn_tab->putc(cn_tab->dev, '\r');
        docritpollhooks();
    }
    cn_tab->putc(cn_tab->dev, c);
}

int cngetc()
{
    if (!cn_tab)
        return 0;
    spl_guard quiet(IPL_HIGH);
    // The device answers at once, with a negative value if no character is there, so this spins
    // until one comes, with interrupts blocked.
    for (;; docritpollhooks()) {
        if (const int c = cn_tab->getc(cn_tab->dev); c >= 0)
            return c;
    }
}

void cnpollc(int on)
{
    static int depth;
    // Calls nest, and only the outermost pair reaches the device: of on, on, off, off it sees the
    // first and the last. Each call to turn it on needs one to turn it off.
    if (cn_tab && (on ? depth++ == 0 : --depth == 0))
        cn_tab->pollc(cn_tab->dev, on);
}

int cngetsn(char* line, int size)
{
    constexpr int CONTROL_U = 0x15, DEL = 0x7f;
    int length = 0;
    cnpollc(1);
    // `cn_tab` is tested each time because `cngetc` returns 0 without a console, which would keep
    // this loop going for ever.
    for (int c; cn_tab && (c = cngetc()) != '\n' && c != '\r';) {
        // `#` erases a character and `@`, below, the whole line, so neither can be part of the
        // input.
        if (c == '\b' || c == '#' || c == DEL) {
            if (length > 0) {
                length--;
                printf("\b \b");
            }
        } else if (c == CONTROL_U || c == '@') {
            length = 0;
            // The old text stays on the screen, and input goes on in a new line.
            printf("\n");
        } else if (c >= ' ' && length + 1 < size) {
            line[length++] = c;
            printf("%c", c);
        } else {
            printf("\007");
        }
    }
    printf("\n");
    line[length] = '\0';
    cnpollc(0);
    return length;
}

void cnbell(unsigned pitch, unsigned period, unsigned volume)
{
    // `bell`, `flush` and `halt` are optional for a device.
    if (cn_tab && cn_tab->bell)
        cn_tab->bell(cn_tab->dev, pitch, period, volume);
}

void cnflush()
{
    if (cn_tab && cn_tab->flush)
        cn_tab->flush(cn_tab->dev);
}

void cnhalt()
{
    if (cn_tab && cn_tab->halt)
        cn_tab->halt(cn_tab->dev);
}

// The device. Unit 0 follows a terminal that has claimed the console; unit 1 is always the real one.

static constexpr unsigned CONSOLE_UNITS = 2;

// Guards `cn_devvp` and is held over the real device's open and close, so that these can't
// overlap.
static mutex cn_lock;
static vnode* cn_devvp[CONSOLE_UNITS]; // the real device, held open while the unit is

static int cnopen(dev_t dev, int flags, int, lwp*)
{
    if (minor(dev) >= CONSOLE_UNITS)
        return ENODEV;
    mutex_guard held(cn_lock);
    // A unit holds the real device open once, however often it is opened itself. Without a console
    // the open succeeds too, and reads and writes then give ENXIO.
    if (!cn_tab || cn_devvp[minor(dev)])
        return 0;
    if (cn_tab->dev == DEV_NONE)
        panic("cnopen: no console device");
    // Opening itself would lead back into this function, which already holds `cn_lock`.
    if (cn_tab->dev == dev)
        panic("cnopen: cn_tab->cn_dev == dev");

    vnode* vp;
    int error = cdevvp(cn_tab->dev, &vp);
    if (error) {
        printf("cnopen: unable to get vnode reference\n");
        return error;
    }
    {
        // The block ends the vnode lock before `vrele` below may drop the reference.
        vnode_lock_guard locked(vp, VL_EXCLUSIVE);
        error = VOP_OPEN(vp, flags, kauth_cred_get());
    }
    // The slot stays null after a failure, so the next open tries again.
    if (error)
        vrele(vp);
    else
        cn_devvp[minor(dev)] = vp;
    return error;
}

static int cnclose(dev_t dev, int flags, int, lwp*)
{
    if (minor(dev) >= CONSOLE_UNITS)
        return ENODEV;
    mutex_guard held(cn_lock);
    // The slot is cleared first, so the unit counts as closed even if the device's close reports
    // an error.
    vnode* vp = std::exchange(cn_devvp[minor(dev)], nullptr);
    if (!vp)
        return 0;
    // Declared before the lock guard and so run after it: the vnode is unlocked, then released.
    scope_exit release([vp] { vrele(vp); });
    vnode_lock_guard locked(vp, VL_EXCLUSIVE);
    return VOP_CLOSE(vp, flags, kauth_cred_get());
}

static bool follows_claims(dev_t dev)
{
    // With a console of priority CN_REMOTE, unit 0 ignores claims as unit 1 does.
    return minor(dev) == 0 && !(cn_tab && cn_tab->priority == CN_REMOTE);
}

// Runs the operation on the device that stands behind `dev`; answers `absent` if there is none.
template <typename Operation>
static int cn_redirect(dev_t dev, int absent, Operation operation)
{
    tty* claimant;
    {
        // The reference is taken inside the read section, where the claimant can't go away. It
        // then protects the terminal during the operation, which may sleep and so must run
        // outside.
        pserialize_read_guard reading;
        claimant = follows_claims(dev) ? constty : nullptr;
        if (claimant)
            tty_acquire(claimant);
    }
    if (!claimant)
        return cn_tab ? operation(cn_tab->dev) : absent;
    scope_exit release([claimant] { tty_release(claimant); });
    return operation(claimant->dev);
}

// The claim is on the output only; the claimant's input is not the console's.
static int cnread(dev_t dev, uio* io, int flags)
{
    // While unit 0 is claimed its readers get end of file. The claimant is only compared with
    // null, so no reference is needed.
    if (constty && follows_claims(dev))
        return 0;
    return cn_tab ? cdev_read(cn_tab->dev, io, flags) : ENXIO;
}

static int cnwrite(dev_t dev, uio* io, int flags)
{
    return cn_redirect(dev, ENXIO, [=](dev_t real) { return cdev_write(real, io, flags); });
}

static int cnioctl(dev_t dev, ioctl_word command, void* data, int flags, lwp* l)
{
    // Claiming the console for the console itself takes it back.
    if (command == TIOCCONS) {
        // Held only within this block, so it is free again before the request goes on to a device.
        // If nobody has claimed the console, the request is passed on like any other.
        mutex_guard held(constty_lock);
        if (constty) {
            // If this is refused, the error is returned and the claim stands.
            TRY(kauth_authorize_device_tty(l->cred, KAUTH_DEVICE_TTY_CONSOLE, constty));
            constty = nullptr;
            return 0;
        }
    }
    return cn_redirect(dev, ENXIO, [=](dev_t real) { return cdev_ioctl(real, command, data, flags, l); });
}

static int cnpoll(dev_t dev, int events, lwp* l)
{
    // Poll answers with events, not error numbers, hence POLLHUP where the others give ENXIO.
    return cn_redirect(dev, POLLHUP, [=](dev_t real) { return cdev_poll(real, events, l); });
}

static int cnkqfilter(dev_t dev, struct knote* kn)
{
    return cn_redirect(dev, ENXIO, [=](dev_t real) { return cdev_kqfilter(real, kn); });
}

extern constinit const cdevsw cons_cdevsw = {
    .open = cnopen,
    .close = cnclose,
    .read = cnread,
    .write = cnwrite,
    .ioctl = cnioctl,
    .poll = cnpoll,
    .kqfilter = cnkqfilter,
    .flags = DEVSW_TYPE_TTY | DEVSW_MPSAFE,
};

MODULE(MODULE_CLASS_DRIVER, cons, nullptr);

static int cons_modcmd(module_cmd command, void*)
{
    switch (command) {
    case MODULE_CMD_INIT:
        // `cnopen` and `cnclose` take this lock, so it must be ready before the device is used.
        mutex_init(&cn_lock, MUTEX_DEFAULT, IPL_NONE);
        return 0;
    case MODULE_CMD_FINI:
        return EBUSY; // its entry in the device switch is there for good
    default:
        return ENOTTY;
    }
}
