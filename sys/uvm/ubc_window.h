// The record of one buffer-cache window. Private to uvm/ubc.cpp; it is here because objects list theirs.
#pragma once

#include "lib/list.h"
#include "uvm/types.h"

struct ubc_map {
    uvm_object* obj; // null for a window that shows nothing
    voff_t offset;
    size_t write_offset; // within the window
    size_t write_length; // 0 while it is only being read
    int refs;            // on the inactive queue when 0
    bool mapping_cached; // it may still map pages of the object
    bool queued;         // on the inactive queue, perhaps still in use: it leaves when it comes to the front
    int advice;
    hlist_link<ubc_map> hash_link;
    hlist_link<ubc_map> object_link;
    list_link<ubc_map> inactive_link;
};
