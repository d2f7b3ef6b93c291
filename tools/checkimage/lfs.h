// Checks a log-structured file system as its last complete checkpoint left it.
#pragma once

#include "checkimage/volume.h"

#include <string>

struct lfs_request {
    bool require_clean = false, summary = false, list = false;
    std::string cat; // a path whose bytes go to standard output
};

// The number of problems found, each printed on a line of its own.
unsigned check_lfs(const volume&, const lfs_request&);
