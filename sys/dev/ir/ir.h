// Infrared: the frame device through which programs send and receive IrDA frames, the consumer-infrared
// device of remote-control receivers, and the SIR framing that bridges without their own use.
//
// A bridge attaches an "irframe" or "cir" child on its "irbus" with ir_attach_args; the child forwards every
// operation to the bridge's table with the bridge's handle. Neither front end holds a lock: the bridge
// serialises its own operations, and the consumer-infrared count is read at splvm.
#pragma once

#include "abi/irdaio.h"
#include "dev/ir/sir.h"
#include "kern/fd/select.h"

struct knote;
struct lwp;
struct proc;
struct uio;

enum ir_kind : int { IR_TYPE_IRFRAME = 0, IR_TYPE_CIR = 1 };

struct irframe_methods {
    int (*im_open)(void* handle, int flag, int mode, lwp* l);
    int (*im_close)(void* handle, int flag, int mode, lwp* l);
    int (*im_read)(void* handle, uio* io, int flag);
    int (*im_write)(void* handle, uio* io, int flag);
    int (*im_poll)(void* handle, int events, lwp* l);
    int (*im_kqfilter)(void* handle, struct knote* kn);
    int (*im_set_params)(void* handle, irframe_params* params);
    int (*im_get_speeds)(void* handle, int* speeds);
    int (*im_get_turnarounds)(void* handle, int* turnarounds);
};

struct cir_methods {
    int (*im_open)(void* handle, int flag, int mode, proc* p);
    int (*im_close)(void* handle, int flag, int mode, proc* p);
    int (*im_read)(void* handle, uio* io, int flag);
    int (*im_write)(void* handle, uio* io, int flag);
    int (*im_setparams)(void* handle, cir_params* params);
};

struct ir_attach_args {
    ir_kind ia_type;
    const void* ia_methods; // irframe_methods or cir_methods, by kind
    void* ia_handle;
};

int ir_print(void* aux, const char* parent_name);

// The consumer-infrared device's record, which its provider shares: the provider raises sc_rdframes when it
// queues data and notifies sc_rdsel.
struct cir_softc {
    struct device* sc_dev;
    const cir_methods* sc_methods;
    void* sc_handle;
    uint8_t sc_open;
    int sc_rdframes;
    selinfo sc_rdsel;
    cir_params sc_params;
};

// Frames a uio holding one frame (sir.h has the rest of SIR framing): its length, or minus an error.
int irda_sir_frame(uint8_t* out, size_t size, uio* io, int ebofs);
