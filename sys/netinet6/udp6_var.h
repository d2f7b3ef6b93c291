// UDP over IPv6.
#pragma once

struct usrreqs;

extern const usrreqs udp6_usrreqs;
