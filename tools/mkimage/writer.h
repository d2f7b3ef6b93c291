// Lays a tree of files out as a Fast File System.
#pragma once

#include "mkimage/geometry.h"
#include "mkimage/tree.h"

// `image` is options.bytes long and zero-filled. The same tree and options always give the same bytes.
void write_file_system(uint8_t* image, const format_options& options, node& root);
