// What the system says about itself. Programs read these, and set the names, through sysctl.
#pragma once

#include "lib/base.h"

inline constexpr char ostype[] = "Zorvik";
inline constexpr int OS_MAJOR = 10, OS_MINOR = 0;
inline constexpr char osrelease[] = "10.0";
inline constexpr int OS_REVISION = 1000000000;
inline constexpr int POSIX_VERSION = 200112;

// The notice that the kernel prints first.
inline constexpr char copyright[] = "Zorvik comes with no warranty of any kind.\n";

// Two lines: the release, configuration and date of this build, and where it was configured.
const char* kernel_version();

inline constexpr size_t MAXHOSTNAMELEN = 256;
extern char hostname[MAXHOSTNAMELEN], domainname[MAXHOSTNAMELEN];
extern int hostnamelen, domainnamelen;
extern int hostid;

// Set by the System V modules while they are loaded.
extern int kern_has_sysvmsg, kern_has_sysvsem, kern_has_sysvshm;

// Whether, where and for whom set-id programs dump core.
extern int security_setidcore_dump;
extern char security_setidcore_path[];
extern uid_t security_setidcore_owner;
extern gid_t security_setidcore_group;
extern mode_t security_setidcore_mode;
