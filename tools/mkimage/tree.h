// The tree of files that goes into an image.
#pragma once

#include "diskformat/format.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>

struct node {
    node(disk::file_type type, unsigned permissions) : type(type), permissions(permissions) {}

    disk::file_type type;
    unsigned permissions;
    std::filesystem::path source;                          // regular file
    std::string target;                                    // symbolic link
    uint32_t device = 0;                                   // device node
    std::map<std::string, std::shared_ptr<node>> children; // directory; hard links share a node
    uint32_t inode = 0;                                    // these two are given by the writer
    int links = 0;
};

std::shared_ptr<node> read_tree(const std::filesystem::path& directory);

// Adds /dev with the standard nodes. Names that the tree already has are left alone.
void add_devices(node& root);

uint64_t count_names(const node& root);
