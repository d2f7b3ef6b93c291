// The digital-TV receiver interface: what a capture driver offers the `dtv` device, and how it hands over
// the transport stream.
//
// A driver attaches one `dtv` unit on its "dtvbus" attribute with config_found() and a dtv_attach_args.
// The unit calls open, close, set_tuner, start_transfer and stop_transfer from thread context with no lock
// held; they may sleep. The driver calls the submit routine it was given by start_transfer from its
// transfer completion, with whole 188-byte packets.
#pragma once

#include "abi/dtv.h"
#include "lib/base.h"

struct dtv_payload {
    const uint8_t* data;
    size_t size;
};

using dtv_submit_fn = void (*)(void* arg, const dtv_payload* payload);

struct dtv_if {
    void (*get_devinfo)(void* priv, dtv_frontend_info* info);
    int (*open)(void* priv, int flags);
    void (*close)(void* priv);
    int (*set_tuner)(void* priv, const dtv_frontend_params* params);
    uint32_t (*get_status)(void* priv);
    uint32_t (*get_signal_strength)(void* priv);
    uint32_t (*get_snr)(void* priv);
    int (*start_transfer)(void* priv, dtv_submit_fn submit, void* arg);
    int (*stop_transfer)(void* priv);
};

struct dtv_attach_args {
    const dtv_if* hw;
    void* priv;
};

// The print routine of a receiver's "dtvbus" child.
int dtv_print(void* aux, const char* parent_name);

inline constexpr size_t DTV_PACKET = 188;
inline constexpr uint8_t DTV_SYNC_BYTE = 0x47;
