// The largest record that the copies between user and kernel space move without memcpy(), shared by their
// assembly and by the templates in copy.h that choose the entry.
#pragma once

#define COPY_PAIRS_LIMIT 256
