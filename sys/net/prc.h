// The commands that pfctlinput() and pfctlinput2() pass to the protocols' control input.
#pragma once

#include "abi/errno.h"

enum : int {
    PRC_IFDOWN = 0,
    PRC_ROUTEDEAD = 1,
    PRC_IFUP = 2,
    PRC_QUENCH2 = 3,
    PRC_QUENCH = 4,
    PRC_MSGSIZE = 5, // too big for the path: the parameter says how big it may be
    PRC_HOSTDEAD = 6,
    PRC_HOSTUNREACH = 7,
    PRC_UNREACH_NET = 8,
    PRC_UNREACH_HOST = 9,
    PRC_UNREACH_PROTOCOL = 10,
    PRC_UNREACH_PORT = 11,
    PRC_UNREACH_SRCFAIL = 13,
    PRC_REDIRECT_NET = 14,
    PRC_REDIRECT_HOST = 15,
    PRC_REDIRECT_TOSNET = 16,
    PRC_REDIRECT_TOSHOST = 17,
    PRC_TIMXCEED_INTRANS = 18,
    PRC_TIMXCEED_REASS = 19,
    PRC_PARAMPROB = 20,
    PRC_NCMDS = 21,
};

// The error a socket sees for each command; 0 for those that are no error of the socket's.
inline constexpr int inetctlerrmap[PRC_NCMDS] = {
    0,
    0,
    0,
    0,
    0,
    EMSGSIZE,
    EHOSTDOWN,
    EHOSTUNREACH,
    EHOSTUNREACH,
    EHOSTUNREACH,
    ECONNREFUSED,
    ECONNREFUSED,
    0,
    EHOSTUNREACH,
    0,
    0,
    0,
    0,
    0,
    0,
    ENOPROTOOPT,
};

constexpr bool PRC_IS_REDIRECT(int command)
{
    return command >= PRC_REDIRECT_NET && command <= PRC_REDIRECT_TOSHOST;
}
