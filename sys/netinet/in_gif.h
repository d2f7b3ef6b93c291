// gif over IPv4 outer headers: registering the tunnel's address pair, wrapping and unwrapping.
#pragma once

struct encap_entry;
struct encapsw;
struct gif_variant;
struct mbuf;

// Each answers an error number; attach registers the pair with the encapsulation table and makes the
// variant's output routine this family's, detach removes it and empties the tunnel's route caches.
[[nodiscard]] int in_gif_attach(gif_variant* var);
[[nodiscard]] int in_gif_detach(gif_variant* var);

// The bodies of either family's attach and detach, on that family's cookie in the variant.
[[nodiscard]] int gif_encap_attach(gif_variant* var, int family, encap_entry** cookie,
                                   const encapsw* handlers,
                                   int (*output)(gif_variant* var, int family, mbuf* m));
[[nodiscard]] int gif_encap_detach(gif_variant* var, encap_entry** cookie);
