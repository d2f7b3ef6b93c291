// What the parts of the interface layer share among themselves.
#pragma once

struct ifnet;

void if_up_locked(ifnet* ifp); // with the ioctl lock held
void if_clone_init();
void if_sysctl_setup(ifnet* ifp);
void if_sysctl_teardown(ifnet* ifp);
