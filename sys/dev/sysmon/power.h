// Power events: switches and sensors report here, from thread context.
//
// An event goes to the power daemon if there is one. Otherwise the kernel prints it and, for the power and
// reset buttons and for flat batteries, shuts down.
#pragma once

#include "abi/power.h"

struct sysmon_pswitch {
    const char* name;
    pswitch_type type;
};

struct power_envsys_state {
    char device_name[16];
    char sensor_name[32];
    char state_description[64];
    penvsys_type type;
};

// The service keeps no list of switches.
inline int sysmon_pswitch_register(sysmon_pswitch*) { return 0; }
inline void sysmon_pswitch_unregister(sysmon_pswitch*) {}

void sysmon_pswitch_event(const sysmon_pswitch* button, int event);
void sysmon_penvsys_event(const power_envsys_state* sensor, int event);
void sysmon_power_settype(const char* name);
