// The components that autoconfiguration finds on the disks, and the sets it groups them into.
#pragma once

#include "dev/parvane/rf_raid.h"

struct rf_autoconfig_candidate {
    char candName[RF_COMPONENT_NAME]; // sd0e, or a wedge's name
    bool candUsed;
    bool candSwapped; // the label is in the other byte order on disk
    dev_t candDev;
    vnode* candVnode; // open for reading, unlocked
    uint64_t candPartitionSize;
    rf_label candLabel; // in this machine's order
    rf_autoconfig_candidate* candNext;
};

struct rf_config_set {
    rf_autoconfig_candidate* setFirst;
    int setRootable;
    rf_config_set* setNext;
};
