// What an image's configuration file defines, by way of the generated tables.
#pragma once

#include "lib/base.h"

struct bdevsw;
struct cdevsw;
struct cfattachlist;
struct cfdata;
struct cfdriver;
struct devsw_name;

extern const char kernel_ident[];

// The values with which the tunable limits start.
struct kernel_limits {
    int maxproc;
    int maxlwp;
    int maxfiles;
    int vnodes; // at least; more with more memory
};
extern const kernel_limits configured_limits;

struct pseudo_device {
    void (*attach)(int count); // null ends the table
    int count;
};

extern cfdata cfdata_initial[];
extern cfdriver* const cfdriver_list_initial[]; // ends with null
extern const cfattachlist cfattachinit[];
extern const int16_t cfroots[]; // indexes into cfdata_initial; ends with -1
extern const pseudo_device pdevinit[];

extern const bdevsw* bdevsw0[];
extern const cdevsw* cdevsw0[];
extern devsw_name devsw_conv0[];
extern const int sys_bdevsws, sys_cdevsws, sys_devsw_convs; // their lengths
