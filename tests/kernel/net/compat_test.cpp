// The conversions of old interface requests that no program on this machine can reach whole: request
// words, and old media lists, where the driver may answer with more words than the caller's list holds.
#include "abi/compat_if.h"
#include "abi/compat_route.h"
#include "abi/sockio.h"
#include "arch/mips/copy.h"
#include "arch/mips/param.h"
#include "arch/mips/pmap.h"
#include "compat/compat.h"
#include "kern/alloc/kmem.h"
#include "kern/proc/lwp.h"
#include "kern/proc/proc.h"
#include "kern/socket/socket.h"
#include "kern/sync/sleepq.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "kernel_test.h"
#include "lib/string.h"
#include "net/rtsock.h"
#include "uvm/page.h"
#include "uvm/uvm.h"

KERNEL_TEST(old_request_words_convert)
{
    static const struct {
        ioctl_word old, current;
    } cases[] = {
        {0xc0206921, 0xc0906921}, // a current number with the old size
        {0xc020690d, 0xc0906921}, // the 4.3 get-address request
        {0xc020690f, 0xc0906922}, {0xc0206912, 0xc0906923},
        {0xc0206915, 0xc0906925}, {0x80206910, 0x80906910}, // set flags
        {0xc0206911, 0xc0906911},                           // get flags
        {0x8020697f, 0x8090697f},                           // set MTU
        {0x4020426b, 0x4090426b},                           // 'B' 107, out
        {0x8020426c, 0x8090426c},                           // 'B' 108, in
        {0x40206500, 0x40906500},                           // 'e' 0, out
        {0x80206911, 0x80206911}, // get flags with the wrong direction: not one of them
        {0xc0906911, 0xc0906911}, // already current
        {0xc0086914, 0xc0086914}, // not a 32-byte request
    };
    for (const auto& c : cases)
        CHECK_EQ(compat_cvtcmd(c.old), c.current);

    // The old 802.11 statistics requests are converted only while their release's module is there.
    CHECK(if43_cvtcmd_20_hook.is_set());
    CHECK_EQ(compat_cvtcmd(0xc02069f2), 0xc09069f2);
    CHECK_EQ(compat_cvtcmd(0xc02069f4), 0xc02069f4);
    if43_cvtcmd_20_hook.unset();
    CHECK_EQ(compat_cvtcmd(0xc02069f2), 0xc02069f2);
    if43_cvtcmd_20_hook.set(if43_cvtcmd_20);
}

static constexpr int32_t ETHER_10G = IFM_ETHER | (1 << 13) | 2; // an extended subtype: 34
static constexpr int32_t ETHER_10_T = IFM_ETHER | IFM_10_T;     // an old one
static constexpr int32_t OLD_OTHER = IFM_ETHER | IFM_OTHER;

KERNEL_TEST(old_media_requests_convert_no_more_than_the_callers_list)
{
    ifmediareq request{};
    ioctl_word command = OSIOCGIFMEDIA;
    int saved = 0;
    request.ifm_count = 2;
    CHECK_EQ(compat_ifmediareq_pre(&request, &command, &saved), 0);
    CHECK_EQ(command, SIOCGIFMEDIA);
    CHECK_EQ(saved, 2);
    request.ifm_count = 0;
    command = OSIOCGIFMEDIA;
    CHECK_EQ(compat_ifmediareq_pre(&request, &command, &saved), 0);
    CHECK_EQ(saved, -1); // nothing to convert afterwards

    ifreq set{};
    set.ifr_ifru.ifru_metric = ETHER_10G;
    command = OSIOCSIFMEDIA;
    CHECK_EQ(compat_ifmediareq_pre(&set, &command, &saved), 0);
    CHECK_EQ(command, SIOCSIFMEDIA);
    CHECK_EQ(set.ifr_ifru.ifru_metric, ETHER_10G & ~IFM_ETH_XSMASK);

    // The caller's list: two words, and a third that is not the caller's to have written.
    constexpr vaddr_t END = 0x80000000, LAST_PAGE = END - PAGE_SIZE;
    pmap* map = curproc()->vmspace->map.pmap;
    vm_page* page = uvm_pagealloc(nullptr, 0, nullptr, 0);
    CHECK_EQ(
        pmap_enter(map, LAST_PAGE, uvm_vm_page_to_phys(page), VM_PROT_READ | VM_PROT_WRITE, VM_PROT_WRITE),
        0);
    scope_exit undo([&] {
        pmap_remove(map, LAST_PAGE, END);
        uvm_pagefree(page);
    });
    const int32_t words[] = {ETHER_10G, ETHER_10_T, ETHER_10G};
    const user_ptr<int32_t> list(LAST_PAGE);
    CHECK_EQ(copyout(words, list, sizeof(words)), 0);

    request = {};
    request.ifm_current = request.ifm_active = ETHER_10G;
    request.ifm_count = 1000; // the driver's total, far past the caller's list
    request.ifm_ulist = list.for_user();
    CHECK_EQ(compat_ifmediareq_post(&request, SIOCGIFMEDIA, 2), 0);
    CHECK_EQ(request.ifm_current, OLD_OTHER);
    CHECK_EQ(request.ifm_active, OLD_OTHER);
    int32_t after[3];
    CHECK_EQ(copyin(list, after, sizeof(after)), 0);
    CHECK_EQ(after[0], OLD_OTHER);
    CHECK_EQ(after[1], ETHER_10_T);
    CHECK_EQ(after[2], ETHER_10G); // untouched

    // Fewer filled in than the caller had room for: only those.
    CHECK_EQ(copyout(words, list, sizeof(words)), 0);
    request.ifm_count = 0;
    CHECK_EQ(compat_ifmediareq_post(&request, SIOCGIFMEDIA, 3), 0);
    CHECK_EQ(copyin(list, after, sizeof(after)), 0);
    CHECK_EQ(after[0], ETHER_10G);

    request.ifm_count = -1;
    CHECK_EQ(compat_ifmediareq_post(&request, SIOCGIFMEDIA, 3), EINVAL);
    // A list the caller's pointer does not reach gives the fetch's error.
    request.ifm_count = 2;
    request.ifm_ulist = reinterpret_cast<int32_t*>(END - sizeof(int32_t));
    CHECK_EQ(compat_ifmediareq_post(&request, SIOCGIFMEDIA, 2), EFAULT);
}

// The interface lists of 1.4 and 5.0 are there only while their modules are.
KERNEL_TEST(old_interface_lists_need_their_modules)
{
    const int path14[] = {CTL_NET, AF_ROUTE, 0, 0, NET_RT_OOOIFLIST, 0};
    const int path50[] = {CTL_NET, AF_ROUTE, 0, 0, NET_RT_OOIFLIST, 0};
    kmem_buffer dump(16384);
    size_t size = dump.size();
    CHECK_EQ(old_sysctl(path14, countof(path14), dump.data(), &size, nullptr, 0, nullptr), 0);
    CHECK(size >= sizeof(if_msghdr14));
    if_msghdr14 first;
    memcpy(&first, dump.data(), sizeof(first));
    CHECK_EQ(first.ifm_type, RTM_OOIFINFO);
    CHECK_EQ(first.ifm_msglen, sizeof(if_msghdr14) + rt_roundup(dump.data()[sizeof(if_msghdr14)]));
    size = dump.size();
    CHECK_EQ(old_sysctl(path50, countof(path50), dump.data(), &size, nullptr, 0, nullptr), 0);
    if_msghdr50 first50;
    memcpy(&first50, dump.data(), sizeof(first50));
    CHECK_EQ(first50.ifm_type, RTM_OIFINFO);

    CHECK_EQ(rtsock_14_fini(), 0);
    size = dump.size();
    CHECK_EQ(old_sysctl(path14, countof(path14), dump.data(), &size, nullptr, 0, nullptr), EINVAL);
    CHECK_EQ(rt_getlen(RTM_OOIFINFO), -1);
    CHECK_EQ(rtsock_14_init(), 0);
    CHECK_EQ(rt_getlen(RTM_OOIFINFO), int(sizeof(if_msghdr14)));
}

// The native socket's events reach listeners of the 5.0 family in its layout; one whose addresses make it
// longer than that family's messages may be is dropped, not built.
KERNEL_TEST(the_old_family_gets_no_message_longer_than_its_own)
{
    CHECK(rtsock_rt_missmsg_50_hook.is_set());
    socket* listener = nullptr;
    CHECK_EQ(socreate(AF_OROUTE, &listener, SOCK_RAW, 0, curlwp, nullptr), 0);
    static uint8_t longest[3][255];
    rt_addrinfo info{};
    for (int i = 0; i < 3; i++) {
        longest[i][0] = sizeof(longest[i]);
        longest[i][1] = AF_INET;
        info.rti_info[i] = reinterpret_cast<const sockaddr*>(longest[i]);
    }
    const auto told = [&](const rt_addrinfo& what) {
        {
            mutex_guard held(*softnet_lock);
            rtsock_rt_missmsg_50_hook.call(RTM_MISS, &what, 0, 0);
        }
        (void)kpause("rtold", false, hz / 4, nullptr);
        mutex_guard held(*softnet_lock);
        const size_t bytes = listener->rcv.used.bytes;
        sbflush(&listener->rcv);
        return bytes;
    };
    CHECK_EQ(told(info), 0u);
    info.rti_info[RTAX_GATEWAY] = info.rti_info[RTAX_NETMASK] = nullptr;
    longest[0][0] = 16;
    CHECK_EQ(told(info), SOCKADDR_HEAD_SIZE + sizeof(rt_msghdr50) + 16); // behind its sender's address
    CHECK_EQ(soclose(listener), 0);
}
