// Pseudo-terminals, as the multiplexer and a file system of their nodes see them.
//
// A pair is made when either side is first opened, and stays. It is free while its master is closed.
#pragma once

#include "abi/tty.h"
#include "kern/device/devsw.h"
#include "kern/sync/mutex.h"

struct mount;
struct vattr;
struct vnode;

enum pty_side : char { PTY_MASTER = 'p', PTY_SLAVE = 't' };

// Says which device nodes stand for the pairs.
struct pty_ops {
    int (*allocvp)(mount* mp, lwp* l, vnode** vpp, dev_t dev, pty_side side); // locked and referenced
    int (*makename)(mount* mp, lwp* l, char* buffer, size_t size, dev_t dev, pty_side side);
    void (*getvattr)(mount* mp, lwp* l, vattr* attributes); // for a slave that is granted
    int (*getmp)(lwp* l, mount** mpp);
};

// The fixed nodes /dev/ptyXX and /dev/ttyXX.
extern const pty_ops ptm_vrxpty;

extern const cdevsw pts_cdevsw, ptc_cdevsw;

extern mutex pt_softc_mutex; // guards the table of pairs and npty, its size; comes before tty_lock
extern int npty;

void ptyattach(int count);
void ptmattach(int count);

[[nodiscard]] int pty_check(int unit); // makes the pair if need be
bool pty_isfree(int unit, bool take_lock);

const pty_ops* pty_sethandler(const pty_ops* ops); // returns the previous one
dev_t pty_makedev(pty_side side, int unit);
[[nodiscard]] int pty_getmp(lwp* l, mount** mpp);
[[nodiscard]] int pty_alloc_master(lwp* l, int* fd, dev_t* dev, mount* mp, int flags);
[[nodiscard]] int pty_grant_slave(lwp* l, dev_t dev, mount* mp);
// Opens a free pair and gives the caller a descriptor for each side, with the record of both. E2BIG, with
// no descriptor made, when a name needs more than `name_room` bytes.
[[nodiscard]] int pty_open_pair(lwp* l, ptmget* record, size_t name_room);
// A descriptor of -1 is reported as the pair's number.
[[nodiscard]] int pty_fill_ptmget(lwp* l, dev_t dev, int master, int slave, ptmget* record, mount* mp);
