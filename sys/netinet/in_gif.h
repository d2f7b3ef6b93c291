// gif over IPv4 outer headers: registering the tunnel's address pair, wrapping and unwrapping.
#pragma once

struct gif_variant;

// Each answers an error number; attach registers the pair with the encapsulation table and makes the
// variant's output routine this family's, detach removes it and empties the tunnel's route caches.
[[nodiscard]] int in_gif_attach(gif_variant* var);
[[nodiscard]] int in_gif_detach(gif_variant* var);
