// IGMP version 2 (RFC 2236): the message and its types, and the indexes of net.inet.igmp.stats.
#pragma once

#include "abi/in.h"

struct igmp {
    uint8_t igmp_type;
    uint8_t igmp_code; // a query's maximum response time, in tenths of a second
    uint16_t igmp_cksum;
    in_addr igmp_group;
};
static_assert(sizeof(igmp) == 8);

inline constexpr size_t IGMP_MINLEN = sizeof(igmp);

inline constexpr uint8_t IGMP_HOST_MEMBERSHIP_QUERY = 0x11;
inline constexpr uint8_t IGMP_v1_HOST_MEMBERSHIP_REPORT = 0x12;
inline constexpr uint8_t IGMP_v2_HOST_MEMBERSHIP_REPORT = 0x16;
inline constexpr uint8_t IGMP_HOST_LEAVE_MESSAGE = 0x17;

inline constexpr int IGMP_MAX_HOST_REPORT_DELAY = 10;       // seconds, for a version 1 query
inline constexpr int IGMP_TIMER_SCALE = 10;                 // tenths of a second in the code field
inline constexpr int IGMP_UNSOLICITED_REPORT_INTERVAL = 10; // seconds

enum igmp_stat_index : int {
    IGMP_STAT_RCV_TOTAL,
    IGMP_STAT_RCV_TOOSHORT,
    IGMP_STAT_RCV_BADSUM,
    IGMP_STAT_RCV_QUERIES,
    IGMP_STAT_RCV_BADQUERIES,
    IGMP_STAT_RCV_REPORTS,
    IGMP_STAT_RCV_BADREPORTS,
    IGMP_STAT_RCV_OURREPORTS,
    IGMP_STAT_SND_REPORTS,
    IGMP_NSTATS
};
