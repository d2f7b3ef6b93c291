// Interface requests of earlier releases: the 32-byte request words and their 4.3 addresses, the old
// interface lists and statistics, and the media words that old programs know.
#include "abi/compat_if.h"
#include "abi/sockio.h"
#include "arch/mips/copy.h"
#include "compat/compat.h"
#include "kern/alloc/kmem.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/socket/socket.h"
#include "kern/sync/pserialize.h"
#include "lib/string.h"
#include "net/if.h"

// Lets programs built for older, smaller interface records work with the current kernel. A request
// word is first translated to its current form, and compat_ifioctl then copies the record into a
// current one, calls the socket's own ioctl and copies the result back. The interface list,
// statistics and media requests have separate handlers, which convert their records themselves.
// These functions are reached through hooks, so each handler checks the command and declines or
// ignores what is not its own. Interfaces and addresses are held by references while code that may
// sleep runs.
static constexpr ioctl_word with_size(ioctl_word command, size_t size)
{
    // Only the size bits are replaced; direction, group and number stay. The mask keeps a large
    // size from spilling into the direction bits.
    return (command & ~(IOCPARM_MASK << IOCPARM_SHIFT)) | (size & IOCPARM_MASK) << IOCPARM_SHIFT;
}

// The requests that kept their direction, group and number when the record grew.
static constexpr uint8_t grown_in[] = {12, 14,  16,  19,  22,  24,  25,  49,  50, 57,
                                       73, 101, 102, 105, 107, 108, 121, 122, 127};
// Kept apart from the list above because a number means a request only together with its
// direction.
static constexpr uint8_t grown_inout[] = {17,  23,  33,  34,  35,  37,  53,  55,  58,  71,  72,
                                          103, 104, 106, 119, 126, 130, 131, 230, 231, 246, 247};

static bool listed(const uint8_t* begin, const uint8_t* end, uint8_t number)
{
    for (const uint8_t* at = begin; at != end; ++at)
        if (*at == number)
            return true;
    return false;
}

// Tells whether a 32-byte word has a current twin that differs in size alone. The size is not
// looked at here; compat_cvtcmd has checked it before.
static bool grew(ioctl_word command)
{
    const ioctl_word direction = command & IOC_DIRMASK;
    const uint8_t group = ioctl_group(command), number = ioctl_number(command);
    switch (group) {
    case IOCGROUP_INTERFACE:
        if (direction == IOC_IN)
            return listed(grown_in, grown_in + countof(grown_in), number);
        if (direction == IOC_INOUT)
            return listed(grown_inout, grown_inout + countof(grown_inout), number);
        return false;
    case 'B':
        // Number 107 counts only as a read and 108 only as a write; the opposite directions are
        // not known here.
        return (number == 107 && direction == IOC_OUT) || (number == 108 && direction == IOC_IN);
    case 'e':
        return number == 0 && direction == IOC_OUT;
    default:
        return false;
    }
}

// Zero means yes. The question comes with the size already widened, so it is the widened word that
// is compared.
int if43_cvtcmd_20(ioctl_word command)
{
    return command == OSIOCG80211STATS || command == OSIOCG80211ZSTATS ? 0 : EINVAL;
}

ioctl_word compat_cvtcmd(ioctl_word command)
{
    // A word with any other size is either current already or not about this record.
    if (ioctl_size(command) != OIFREQ_SIZE)
        return command;
    // These four cannot be handled by a new size, as their current forms are separate requests.
    // compat_ifioctl remembers the old word to know that the answer needs the 4.3 address form.
    switch (command) {
    case OSIOCGIFADDR:
        return SIOCGIFADDR;
    case OSIOCGIFDSTADDR:
        return SIOCGIFDSTADDR;
    case OSIOCGIFBRDADDR:
        return SIOCGIFBRDADDR;
    case OSIOCGIFNETMASK:
        return SIOCGIFNETMASK;
    }
    const ioctl_word grown = with_size(command, IFREQ_SIZE);
    if (grew(command))
        return grown;
    // With compat_20 not loaded the hook is empty and EINVAL comes back, so the word stays as it
    // was.
    return if43_cvtcmd_20_hook.call_or(EINVAL, grown) == 0 ? grown : command;
}

int do_compat_cvtcmd(ioctl_word* converted, ioctl_word command)
{
    *converted = compat_cvtcmd(command);
    return 0;
}

static bool gives_43_address(ioctl_word command)
{
    return command == OSIOCGIFADDR || command == OSIOCGIFDSTADDR || command == OSIOCGIFBRDADDR ||
           command == OSIOCGIFNETMASK;
}

static bool takes_address(ioctl_word command)
{
    return command == OSIOCSIFADDR || command == OSIOCSIFDSTADDR || command == OSIOCSIFBRDADDR ||
           command == OSIOCSIFNETMASK;
}

// A 4.3 address has a 16-bit family where today's has a length and a family byte.
static void to_43_address(sockaddr* sa)
{
    // The family is read out first because the copy lands on top of it, over both the length and
    // the family byte. Length 16 and family 2 become the single 16-bit number 2.
    const uint16_t family = sa->sa_family;
    memcpy(sa, &family, sizeof(family));
}

int compat_ifioctl(socket* so, ioctl_word old_command, ioctl_word command, void* data, lwp* l)
{
    (void)l;
    auto* old = static_cast<oifreq*>(data);
    // The extra byte ends the name even when it fills all of ifr_name.
    char name[IFNAMSIZ + 1] = {};
    memcpy(name, old->ifr_name, IFNAMSIZ);
    psref ref;
    ifnet* ifp = if_get(name, &ref);
    if (!ifp)
        return ENXIO;

    // The command may arrive already translated; only if it is still the old word is it translated
    // here.
    if (command == old_command)
        command = compat_cvtcmd(command);
    ifreq current{};
    void* request = data;
    // A translated request expects a record larger than the caller's, so it works on a zeroed
    // local copy. An untranslated one works directly on the caller's data.
    if (command != old_command) {
        memcpy(current.ifr_name, old->ifr_name, IFNAMSIZ);
        memcpy(&current.ifr_ifru, &old->ifr_ifru, sizeof(old->ifr_ifru));
        request = &current;
    }
    auto* address = &static_cast<ifreq*>(request)->ifr_ifru.ifru_addr;
    int error = 0;
    if (takes_address(old_command)) {
        // Undoes the 4.3 form: a 16-bit family 2 stored low byte first looks like length 2 and
        // family 0. It becomes family 2 with the full length of the old address field.
        if (address->sa_family == 0 && address->sa_len < sizeof(old->ifr_ifru)) {
            address->sa_family = address->sa_len;
            address->sa_len = sizeof(old->ifr_ifru);
        }
        // An address too short for its family stops the ioctl, but not the steps after it, so the
        // interface is still released.
        if (address->sa_len < sockaddr_getsize_by_family(address->sa_family))
            error = EAFNOSUPPORT;
    }
    if (!error)
        error = so->ops().ioctl(so, command, request, ifp);
    if_put(ifp, &ref);

    // This changes the record the ioctl worked on, so it must come before the copy back.
    if (gives_43_address(old_command))
        to_43_address(address);
    if (request == &current) {
        memcpy(old->ifr_name, current.ifr_name, IFNAMSIZ);
        // Copies only as much as the old union holds; the rest of the current one would run past
        // the caller's record.
        memcpy(&old->ifr_ifru, &current.ifr_ifru, sizeof(old->ifr_ifru));
    }
    return error;
}

// The old interface lists.

struct list_output {
    user_ptr<void> where; // null: only measure
    // Bytes left in the buffer. It may go below zero and then counts what was missing.
    int space;
    int error;

    // A record that does not fit is counted but not copied. With 40 bytes, a first record of 32
    // leaves 8, and a second leaves -24. After one miss the space is negative, so nothing later is
    // copied and the list has no gaps.
    void put(const void* record, size_t size)
    {
        // The cast keeps the comparison signed; otherwise a negative space would count as a huge
        // one.
        if (where && !error && space >= int(size)) {
            error = copyout(record, where, size);
            where = user_ptr<void>(where.address() + size);
        }
        space -= size;
    }
};

static void list_interface(ifnet* ifp, bool old_addresses, list_output* out)
{
    oifreq record{};
    memcpy(record.ifr_name, ifp->if_xname, IFNAMSIZ);
    int bound = pserialize_read_enter();
    if (ifp->if_addrlist.empty()) {
        // The read section ends before put, because copying to user memory may sleep.
        pserialize_read_exit(bound);
        out->put(&record, sizeof(record));
        return;
    }
    for (ifaddr* ifa : ifp->if_addrlist) {
        psref ref;
        // The reference keeps the address valid outside the read section, where put may sleep.
        ifa_acquire(ifa, &ref);
        pserialize_read_exit(bound);
        const sockaddr* sa = ifa->ifa_addr;
        // An address longer than the old field is left out of a 4.3 list, which has no form for
        // it. The later list gets it as a longer record.
        if (sa->sa_len <= sizeof(record.ifr_ifru)) {
            // The record is used again for the next address, so the bytes of a longer one before
            // it must go.
            memset(&record.ifr_ifru, 0, sizeof(record.ifr_ifru));
            memcpy(&record.ifr_ifru, sa, sa->sa_len);
            if (old_addresses)
                to_43_address(&record.ifr_ifru.ifru_addr);
            out->put(&record, sizeof(record));
        } else if (!old_addresses) {
            // The name, and the whole address after it.
            uint8_t long_record[IFNAMSIZ + SOCKADDR_MAX_SIZE];
            memcpy(long_record, ifp->if_xname, IFNAMSIZ);
            memcpy(long_record + IFNAMSIZ, sa, sa->sa_len);
            out->put(long_record, IFNAMSIZ + sa->sa_len);
        }
        // The read section is entered again before the reference is dropped, so that the address
        // cannot vanish before the loop has followed its link.
        bound = pserialize_read_enter();
        ifa_release(ifa, &ref);
        if (out->error)
            break;
    }
    pserialize_read_exit(bound);
}

int compat_ifconf(ioctl_word command, void* data)
{
    if (command != OOSIOCGIFCONF && command != OSIOCGIFCONF)
        return ENOSYS;
    auto* request = static_cast<oifconf*>(data);
    // Without a buffer the space starts at 0 and the walk only measures; ifc_len is then not used
    // as input.
    list_output out{.where = user_ptr<void>(request->ifc_buf), .space = 0, .error = 0};
    if (out.where) {
        if (request->ifc_len < 0)
            return EINVAL;
        out.space = request->ifc_len;
    }
    int bound = pserialize_read_enter();
    for (ifnet* ifp : ifnet_pslist) {
        if (strnlen(ifp->if_xname, IFNAMSIZ) == IFNAMSIZ) {
            out.error = ENAMETOOLONG;
            break;
        }
        psref ref;
        if_acquire(ifp, &ref);
        pserialize_read_exit(bound);
        list_interface(ifp, command == OOSIOCGIFCONF, &out);
        bound = pserialize_read_enter();
        if_put(ifp, &ref);
        if (out.error)
            break;
    }
    pserialize_read_exit(bound);
    // Both ways give the size of the whole list. Two records of 32 bytes give 64 when measuring,
    // and also with a buffer of 40, as 40 - (-24).
    request->ifc_len = out.where ? request->ifc_len - out.space : -out.space;
    return out.error;
}

// Statistics.

static timeval50 old_time(const timespec& ts)
{
    // The division rounds down: 1999 nanoseconds become 1 microsecond.
    return {.tv_sec = int32_t(ts.tv_sec), .tv_usec = int32_t(ts.tv_nsec / 1000)};
}

void if_data_to_50(const if_data& from, if_data50* to)
{
    // The counters before the time are copied as one block, so both records must agree up to
    // there.
    static_assert(offsetof(if_data50, ifi_lastchange) == offsetof(if_data, ifi_lastchange));
    memcpy(to, &from, offsetof(if_data50, ifi_lastchange));
    to->ifi_lastchange = old_time(from.ifi_lastchange);
}

int compat_ifdatareq(lwp* l, ioctl_word command, void* data)
{
    if (command != OSIOCGIFDATA && command != OSIOCZIFDATA)
        return ENOSYS;
    auto* request = static_cast<ifdatareq50*>(data);
    char name[IFNAMSIZ + 1] = {};
    memcpy(name, request->ifdr_name, IFNAMSIZ);
    ifnet* ifp = ifunit(name);
    if (!ifp)
        return ENXIO;
    const bool clear = command == OSIOCZIFDATA;
    // Clearing changes the interface, so it needs permission, and the check comes before anything
    // is read or reset. Plain reading skips it.
    if (clear && l)
        TRY(kauth_authorize_network(l->cred, KAUTH_NETWORK_INTERFACE, KAUTH_NETWORK_INTERFACE_SET_PRIVATE,
                                    ifp, reinterpret_cast<void*>(uintptr_t(command)), nullptr));
    if_data current;
    if_export_if_data(ifp, &current, clear);
    if_data_to_50(current, &request->ifdr_data);
    return 0;
}

// Media.

static bool extended_ethernet(int32_t word)
{
    // The old words have room for subtypes up to 31; a value from 32 on uses the extension bits.
    return (word & IFM_TMASK) == IFM_ETHER && (word & (IFM_SMASK | IFM_ETH_XSMASK)) >= 32;
}

static int32_t as_old_media(int32_t word)
{
    // Type and options stay, while the subtype becomes IFM_OTHER. The subtype bits were just
    // cleared, so the addition cannot carry.
    return extended_ethernet(word) ? (word & ~(IFM_SMASK | IFM_ETH_XSMASK)) + IFM_OTHER : word;
}

int compat_ifmediareq_pre(void* data, ioctl_word* command, int* saved_count)
{
    *saved_count = -1;
    switch (*command) {
    case OSIOCGIFMEDIA: {
        const auto* request = static_cast<const ifmediareq*>(data);
        *command = SIOCGIFMEDIA;
        if (request->ifm_count != 0)
            *saved_count = request->ifm_count; // what the caller's list holds, whatever the driver says
        return 0;
    }
    case OSIOCSIFMEDIA: {
        auto* request = static_cast<ifreq*>(data);
        *command = SIOCSIFMEDIA;
        // The media word shares the union with the metric. Only the subtype bits that old programs
        // do not know are cleared.
        if (extended_ethernet(request->ifr_ifru.ifru_metric))
            request->ifr_ifru.ifru_metric &= ~IFM_ETH_XSMASK;
        return 0;
    }
    default:
        return 0;
    }
}

int compat_ifmediareq_post(void* data, ioctl_word command, int saved_count)
{
    if (command != SIOCGIFMEDIA)
        return 0;
    auto* request = static_cast<ifmediareq*>(data);
    if (request->ifm_count < 0 || saved_count < 0)
        return EINVAL;
    request->ifm_current = as_old_media(request->ifm_current);
    request->ifm_active = as_old_media(request->ifm_active);
    // Only the words both in the caller's list and filled in by the driver.
    const int count = min(saved_count, request->ifm_count);
    const user_ptr<int32_t> list(request->ifm_ulist);
    for (int i = 0; i < count; i++) {
        const auto at = user_ptr<int32_t>(list.address() + i * sizeof(int32_t));
        uint32_t word;
        // The words are changed in place in the caller's list. A fault ends the loop with its
        // error, and the words already converted stay so.
        TRY(ufetch_32(at, &word));
        TRY(ustore_32(at, uint32_t(as_old_media(int32_t(word)))));
    }
    return 0;
}
