// Media lists: the media words an interface may take, the one selected, and the driver's callbacks to
// change the hardware and to read the status.
//
// Every call but ifmedia_init takes the list's lock (the driver's, or one of its own); the callbacks run
// with it held.
#pragma once

#include "abi/if_media.h"
#include "abi/ioctl.h"
#include "lib/list.h"

struct ifmediareq;
struct ifnet;
struct ifreq;
struct mutex;

struct ifmedia_entry {
    int ifm_media;
    unsigned ifm_data;
    void* ifm_aux;
    list_link<ifmedia_entry> ifm_list;
};

using ifm_change_cb_t = int (*)(ifnet* ifp);
using ifm_stat_cb_t = void (*)(ifnet* ifp, ifmediareq* request);

struct ifmedia {
    mutex* ifm_lock;
    int ifm_mask;  // bits of a requested word that do not matter
    int ifm_media; // the word requested
    ifmedia_entry* ifm_cur;
    list<ifmedia_entry, &ifmedia_entry::ifm_list> ifm_list;
    ifm_change_cb_t ifm_change_cb;
    ifm_stat_cb_t ifm_status_cb;
    bool ifm_own_lock;
};

void ifmedia_init(ifmedia* ifm, int dontcare_mask, ifm_change_cb_t change, ifm_stat_cb_t status);
void ifmedia_init_with_lock(ifmedia* ifm, int dontcare_mask, ifm_change_cb_t change, ifm_stat_cb_t status,
                            mutex* lock);
void ifmedia_fini(ifmedia* ifm);
void ifmedia_add(ifmedia* ifm, int word, unsigned data, void* aux);
void ifmedia_list_add(ifmedia* ifm, const ifmedia_entry* entries, int count);
void ifmedia_set(ifmedia* ifm, int word);
void ifmedia_removeall(ifmedia* ifm);
void ifmedia_delete_instance(ifmedia* ifm, unsigned instance);
[[nodiscard]] int ifmedia_change(ifmedia* ifm, ifnet* ifp);
[[nodiscard]] int ifmedia_ioctl(ifnet* ifp, ifreq* ifr, ifmedia* ifm, ioctl_word command);
uint64_t ifmedia_baudrate(int word); // 0 when unknown
ifmedia_entry* ifmedia_match(ifmedia* ifm, int word, int mask);
void ifmedia_lock_for_legacy(ifmedia* ifm);
void ifmedia_unlock_for_legacy(ifmedia* ifm);
