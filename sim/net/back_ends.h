// The kinds of back end a wire can have besides nothing at all. Each throws user_error when it cannot be set
// up.
#pragma once

#include "net/wire.h"

namespace decsim {

// User-mode networking: a private network with DHCP, its gateway on the host's loopback. `forwards` are
// "tcp:127.0.0.1:HOST-:GUEST" rules. The machine is held to real time.
std::unique_ptr<wire_back_end> make_slirp(machine&, wire&, const std::vector<std::string>& forwards);

// A TAP interface of the host, which must exist or be creatable by the caller. The machine is held to
// real time.
std::unique_ptr<wire_back_end> make_tap(machine&, wire&, const std::string& name);

// A port of a decsim-hub, at its socket PATH on SEGMENT. The machine runs in lock step with the hub.
std::unique_ptr<wire_back_end> make_hub_port(machine&, wire&, const std::string& path,
                                             const std::string& segment);

// The control channel's runs: a port that runs ahead of the hub's other members alone ends that stretch
// where a run ends, and awaits its next grant when the next run begins.
void pause_hub_ports();
void resume_hub_ports();

} // namespace decsim
