// The device switches: from a device number's major to a driver's entry points.
//
// A driver defines `const cdevsw foo_cdevsw = {...}` (and `foo_bdevsw`), naming only the slots it serves;
// the "major" line of its name in the configuration puts it into the tables. Everyone else calls drivers
// through the bdev_* and cdev_* wrappers, which take no lock and raise no priority level.
#pragma once

#include "abi/device.h"
#include "abi/ioctl.h"
#include "lib/base.h"
#include "lib/default_ops.h"

struct buf;
struct cfdriver;
struct condvar;
struct knote;
struct lwp;
struct mutex;
struct tty;
struct uio;

inline constexpr int DEVSW_NO_MAJOR = -1;
inline constexpr int DEVSW_MAX_MAJORS = 512;

inline constexpr int DEVSW_TYPE_OTHER = 0;
inline constexpr int DEVSW_TYPE_TAPE = 1;
inline constexpr int DEVSW_TYPE_DISK = 2;
inline constexpr int DEVSW_TYPE_TTY = 3;
inline constexpr int DEVSW_TYPE_MASK = 0xff;
inline constexpr int DEVSW_MPSAFE = 0x100;
inline constexpr int DEVSW_NEGATIVE_OFFSETS = 0x200; // mmap copes with them
inline constexpr int DEVSW_MEMORY = 0x400;           // the memory device, whose minors are MEM_MINOR_*

inline constexpr paddr_t DEVSW_NO_PAGE = paddr_t(-1); // what mmap returns for an offset it cannot map

// `mode` is the kind of node: S_IFBLK or S_IFCHR.
using dev_open_fn = int (*)(dev_t dev, int flags, int mode, lwp* l);
using dev_ioctl_fn = int (*)(dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l);
using dev_transfer_fn = int (*)(dev_t dev, uio* uio, int ioflags);
using dev_strategy_fn = void (*)(buf* bp);

paddr_t nommap(dev_t dev, off_t offset, int protection);
int seltrue(dev_t dev, int events, lwp* l);
int seltrue_kqfilter(dev_t dev, struct knote* kn);
int dev_minor_unit(dev_t dev);

struct bdevsw {
    dev_open_fn open = nullop;
    dev_open_fn cancel = nullptr; // wakes whatever sleeps in the driver, ahead of a close
    dev_open_fn close = nullop;
    dev_strategy_fn strategy = nullptr;
    dev_ioctl_fn ioctl = enodev;
    int (*dump)(dev_t dev, daddr_t block, void* address, size_t size) = enodev;
    int (*psize)(dev_t dev) = nullptr; // in 512-byte blocks, or -1
    int (*discard)(dev_t dev, off_t position, off_t length) = enodev;
    int (*devtounit)(dev_t dev) = nullptr; // with `driver`: an open needs that unit, and holds it
    cfdriver* driver = nullptr;
    int flags = DEVSW_TYPE_OTHER;
};

struct cdevsw {
    dev_open_fn open = nullop;
    dev_open_fn cancel = nullptr;
    dev_open_fn close = nullop;
    dev_transfer_fn read = enodev;
    dev_transfer_fn write = enodev;
    dev_ioctl_fn ioctl = enodev;
    void (*stop)(struct tty* tp, int rw) = nullptr;
    struct tty* (*tty)(dev_t dev) = nullptr;
    int (*poll)(dev_t dev, int events, lwp* l) = seltrue;
    paddr_t (*mmap)(dev_t dev, off_t offset, int protection) = nommap;
    int (*kqfilter)(dev_t dev, struct knote* kn) = seltrue_kqfilter;
    int (*discard)(dev_t dev, off_t position, off_t length) = enodev;
    int (*devtounit)(dev_t dev) = nullptr;
    cfdriver* driver = nullptr;
    int flags = DEVSW_TYPE_OTHER;
};

// Ties a driver's name to its majors, whether or not the driver is present.
struct devsw_name {
    const char* name; // null in a free entry
    int block_major;
    int char_major;
};

extern mutex device_lock; // guards changes of the switches, devsw_conv, and the device vnodes' records
extern condvar devsw_cv;
extern devsw_name* devsw_conv;
extern int max_devsw_convs;

// Completes a request for a missing driver. The buffer cache points it at biodone().
extern void (*biodone_vfs)(buf* bp);

void devsw_init();

// A major of DEVSW_NO_MAJOR asks for one; on success both hold the numbers in use. `block` may be null.
[[nodiscard]] int devsw_attach(const char* name, const bdevsw* block, int* block_major,
                               const cdevsw* character, int* char_major);
void devsw_detach(const bdevsw* block, const cdevsw* character);

const bdevsw* bdevsw_lookup(dev_t dev);
const cdevsw* cdevsw_lookup(dev_t dev);
int bdevsw_lookup_major(const bdevsw* entry);
int cdevsw_lookup_major(const cdevsw* entry);

// These take device_lock.
const char* bdevsw_getname(int major);
const char* cdevsw_getname(int major);
const char* devsw_blk2name(int major);
int devsw_name2blk(const char* text, char* name, size_t name_size);
int devsw_name2chr(const char* text, char* name, size_t name_size);
dev_t devsw_chr2blk(dev_t dev);
dev_t devsw_blk2chr(dev_t dev);

[[nodiscard]] int bdev_open(dev_t dev, int flags, int mode, lwp* l);
[[nodiscard]] int bdev_cancel(dev_t dev, int flags, int mode, lwp* l);
[[nodiscard]] int bdev_close(dev_t dev, int flags, int mode, lwp* l);
void bdev_strategy(buf* bp);
[[nodiscard]] int bdev_ioctl(dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l);
[[nodiscard]] int bdev_dump(dev_t dev, daddr_t block, void* address, size_t size);
int bdev_size(dev_t dev);
[[nodiscard]] int bdev_discard(dev_t dev, off_t position, off_t length);
int bdev_flags(dev_t dev);
int bdev_type(dev_t dev);
void bdev_detached(dev_t dev);
bool bdev_present(dev_t dev); // its driver is there, and so is its unit, at work

[[nodiscard]] int cdev_open(dev_t dev, int flags, int mode, lwp* l);
[[nodiscard]] int cdev_cancel(dev_t dev, int flags, int mode, lwp* l);
[[nodiscard]] int cdev_close(dev_t dev, int flags, int mode, lwp* l);
[[nodiscard]] int cdev_read(dev_t dev, uio* uio, int ioflags);
[[nodiscard]] int cdev_write(dev_t dev, uio* uio, int ioflags);
[[nodiscard]] int cdev_ioctl(dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l);
void cdev_stop(tty* tp, int rw);
tty* cdev_tty(dev_t dev);
int cdev_poll(dev_t dev, int events, lwp* l);
paddr_t cdev_mmap(dev_t dev, off_t offset, int protection);
[[nodiscard]] int cdev_kqfilter(dev_t dev, struct knote* kn);
[[nodiscard]] int cdev_discard(dev_t dev, off_t position, off_t length);
int cdev_flags(dev_t dev);
int cdev_type(dev_t dev);
void cdev_detached(dev_t dev);
