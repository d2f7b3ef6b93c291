// gif over IPv6 outer headers: registering the tunnel's address pair, wrapping and unwrapping, and the
// route cache's reaction to an ICMPv6 error about a tunnelled packet.
#pragma once

struct gif_variant;

[[nodiscard]] int in6_gif_attach(gif_variant* var);
[[nodiscard]] int in6_gif_detach(gif_variant* var);
