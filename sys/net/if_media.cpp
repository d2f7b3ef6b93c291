// Media lists and the two media requests.
#include "net/if_media.h"

#include "abi/sockio.h"
#include "arch/mips/copy.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/sync/mutex.h"
#include "lib/string.h"
#include "net/if.h"

// Keeps a driver's list of media words and answers the set and get requests on it. The driver
// initialises a list, adds its entries and picks a default with ifmedia_set; after that, requests
// come in through ifmedia_ioctl, which leads to set_media or get_media. A word reaches its entry
// through ifmedia_match, which takes no lock itself, so its callers here hold ifm_lock. ifm_cur
// points into the list and must be cleared whenever its entry is freed.
void ifmedia_init_with_lock(ifmedia* ifm, int dontcare_mask, ifm_change_cb_t change, ifm_stat_cb_t status,
                            mutex* lock)
{
    ifm->ifm_lock = lock;
    ifm->ifm_own_lock = lock == nullptr;
    // ifm_own_lock records who made the mutex, so that ifmedia_fini frees only one allocated here
    // and leaves the driver's alone.
    if (ifm->ifm_own_lock)
        ifm->ifm_lock = mutex_obj_alloc(MUTEX_DEFAULT, IPL_NONE);
    ifm->ifm_mask = dontcare_mask;
    ifm->ifm_media = 0;
    ifm->ifm_cur = nullptr;
    ifm->ifm_change_cb = change;
    ifm->ifm_status_cb = status;
}

void ifmedia_init(ifmedia* ifm, int dontcare_mask, ifm_change_cb_t change, ifm_stat_cb_t status)
{
    ifmedia_init_with_lock(ifm, dontcare_mask, change, status, nullptr);
}

void ifmedia_fini(ifmedia* ifm)
{
    // The list is emptied first, because ifmedia_removeall still takes the lock that is freed
    // next.
    ifmedia_removeall(ifm);
    if (ifm->ifm_own_lock)
        mutex_obj_free(std::exchange(ifm->ifm_lock, nullptr));
}

// Appends without looking for duplicates. As ifmedia_match returns the first hit, the entry added
// earlier wins over an equal one.
void ifmedia_add(ifmedia* ifm, int word, unsigned data, void* aux)
{
    auto* entry = kmem_new<ifmedia_entry>();
    entry->ifm_media = word;
    entry->ifm_data = data;
    entry->ifm_aux = aux;
    mutex_guard held(ifm->ifm_lock);
    ifm->ifm_list.push_back(entry);
}

void ifmedia_list_add(ifmedia* ifm, const ifmedia_entry* entries, int count)
{
    for (int i = 0; i < count; i++)
        ifmedia_add(ifm, entries[i].ifm_media, entries[i].ifm_data, entries[i].ifm_aux);
}

// The entry that a word selects, comparing only the bits the mask and the list's don't-care mask leave.
ifmedia_entry* ifmedia_match(ifmedia* ifm, int word, int mask)
{
    // A bit set in either mask is ignored. With a combined mask of 0x03, the word 0x23 selects an
    // entry 0x20: they differ by 0x03, and the mask leaves nothing of that.
    const int significant = ~(mask | ifm->ifm_mask);
    ifmedia_entry* found = nullptr;
    for (ifmedia_entry* entry : ifm->ifm_list)
        if (((entry->ifm_media ^ word) & significant) == 0) {
            if (found == nullptr)
                found = entry;
        }
    return found;
}

// Records the choice only. The change callback is not called here, so the driver hears of it
// through ifmedia_change or a later set request.
void ifmedia_set(ifmedia* ifm, int word)
{
    mutex_guard held(ifm->ifm_lock);
    ifmedia_entry* entry = ifmedia_match(ifm, word, ifm->ifm_mask);
    if (entry == nullptr) {
        // A driver that sets what it did not add has a bug; choose nothing rather than stop.
        printf("ifmedia_set: no match for 0x%x/0x%x\n", word, ~ifm->ifm_mask);
        return;
    }
    ifm->ifm_cur = entry;
    ifm->ifm_media = word;
}

void ifmedia_removeall(ifmedia* ifm)
{
    mutex_guard held(ifm->ifm_lock);
    for (ifmedia_entry* entry : ifm->ifm_list.removable()) {
        ifm->ifm_list.remove(entry);
        kmem_delete(entry);
    }
    // The entry it pointed to is gone; while this is null, get_media reports IFM_NONE.
    ifm->ifm_cur = nullptr;
}

void ifmedia_delete_instance(ifmedia* ifm, unsigned instance)
{
    mutex_guard held(ifm->ifm_lock);
    for (ifmedia_entry* entry : ifm->ifm_list.removable())
        if (unsigned(IFM_INST(entry->ifm_media)) == instance) {
            if (ifm->ifm_cur == entry)
                ifm->ifm_cur = nullptr;
            ifm->ifm_list.remove(entry);
            kmem_delete(entry);
        }
}

int ifmedia_change(ifmedia* ifm, ifnet* ifp)
{
    mutex_guard held(ifm->ifm_lock);
    return ifm->ifm_change_cb ? ifm->ifm_change_cb(ifp) : 0;
}

// Between these two calls the functions here that take ifm_lock must not be called, since the
// mutex does not nest.
void ifmedia_lock_for_legacy(ifmedia* ifm) { mutex_enter(ifm->ifm_lock); }
void ifmedia_unlock_for_legacy(ifmedia* ifm) { mutex_exit(ifm->ifm_lock); }

static int set_media(ifnet* ifp, ifmedia* ifm, int word)
{
    mutex_guard held(ifm->ifm_lock);
    ifmedia_entry* entry = ifmedia_match(ifm, word, ifm->ifm_mask);
    if (entry == nullptr)
        return ENXIO;
    // Without the interface up and the word unchanged, there is nothing to tell the hardware.
    if (!(ifp->if_flags & IFF_UP) && word == ifm->ifm_media)
        return 0;
    // The new choice is stored before the callback runs, because the callback is given only the
    // interface and has to find the choice in the list. The old pair is kept to undo it.
    ifmedia_entry* old = std::exchange(ifm->ifm_cur, entry);
    const int old_word = std::exchange(ifm->ifm_media, word);
    const int error = ifm->ifm_change_cb ? ifm->ifm_change_cb(ifp) : 0;
    // ENETRESET is passed on but keeps the new choice. Any other error puts both fields back, so
    // that entry and word stay a matching pair.
    if (error && error != ENETRESET) {
        ifm->ifm_cur = old;
        ifm->ifm_media = old_word;
    }
    return error;
}

// The list goes out after the lock is let go, since copying out may sleep.
static int get_media(ifnet* ifp, ifmedia* ifm, ifmediareq* request)
{
    if (request->ifm_count < 0)
        return EINVAL;
    int count;
    kmem_array<int32_t> words;
    {
        mutex_guard held(ifm->ifm_lock);
        request->ifm_active = request->ifm_current = ifm->ifm_cur ? ifm->ifm_cur->ifm_media : IFM_NONE;
        request->ifm_mask = ifm->ifm_mask;
        request->ifm_status = 0;
        if (ifm->ifm_status_cb)
            ifm->ifm_status_cb(ifp, request);
        count = int(ifm->ifm_list.count());
        if (request->ifm_count != 0 && request->ifm_ulist) {
            // No waiting for memory, as the lock is held. The shorter length wins: with 8 entries
            // and room for 3, three words are copied and ifm_count still reports 8.
            words = kmem_array<int32_t>(min(count, request->ifm_count), KM_NOSLEEP);
            size_t i = 0;
            for (const ifmedia_entry* entry : ifm->ifm_list)
                if (i < words.size())
                    words[i++] = entry->ifm_media;
        }
    }
    const int wanted = request->ifm_count;
    request->ifm_count = count;
    if (wanted == 0 || request->ifm_ulist == nullptr)
        return 0;
    // No words although there are entries means that the allocation failed; an empty list is a
    // success with a count of 0.
    if (words.size() == 0 && count != 0)
        return ENOMEM;
    TRY(copyout(words.data(), user_ptr<int32_t>(request->ifm_ulist), words.size_bytes()));
    return 0;
}

int ifmedia_ioctl(ifnet* ifp, ifreq* ifr, ifmedia* ifm, ioctl_word command)
{
    int saved_count = -1; // the caller's list length, when the old words in it must be converted
    if (const int error = ifmedia_80_pre_hook.call_or(0, ifr, &command, &saved_count))
        return error;
    switch (command) {
    case SIOCSIFMEDIA:
        return set_media(ifp, ifm, ifr->ifr_ifru.ifru_media);
    case SIOCGIFMEDIA: {
        TRY(get_media(ifp, ifm, reinterpret_cast<ifmediareq*>(ifr)));
        // The second hook runs only if the first one stored a length, which the initial -1 tells
        // apart.
        return saved_count >= 0 ? ifmedia_80_post_hook.call_or(0, ifr, command, saved_count) : 0;
    }
    default:
        return ENOTTY;
    }
}

// Bit rates of the media words this system knows.
uint64_t ifmedia_baudrate(int word)
{
    struct rate {
        int type, subtype;
        uint64_t bits_per_second;
    };
    static constexpr rate rates[] = {
        {IFM_ETHER, IFM_10_T, 10'000'000},       {IFM_ETHER, IFM_10_2, 10'000'000},
        {IFM_ETHER, IFM_10_5, 10'000'000},       {IFM_ETHER, IFM_100_TX, 100'000'000},
        {IFM_ETHER, IFM_100_FX, 100'000'000},    {IFM_ETHER, IFM_100_T4, 100'000'000},
        {IFM_ETHER, IFM_1000_SX, 1'000'000'000}, {IFM_ETHER, IFM_1000_T, 1'000'000'000},
    };
    for (const rate& r : rates)
        if (IFM_TYPE(word) == r.type && IFM_SUBTYPE(word) == r.subtype)
            return r.bits_per_second;
    return 0;
}
