// Stacked file systems: a node of one passes each open for writing on to the node below it, which counts it
// too, and so on down the stack. A node going away takes its writers, which no close will ever give back
// through it, off every node below it, whichever stacked file systems the stack is made of. For that each
// stacked file system names, for a node of its own, the node below that counts its writers.
#pragma once

struct vnode;

// The node below `vp` that counts its writers if `vp` is one of the file system's own nodes, else null.
using genfs_writers_below = vnode* (*)(const vnode* vp);

// At the file system's start, before it has nodes; again is harmless.
void genfs_stacked_file_system(genfs_writers_below below);

// From the reclaim of `vp`, whose writers were counted in `lowervp` and in the stack below that.
void genfs_forget_writers(vnode* vp, vnode* lowervp);

// Whether `vp` is a node of a stacked file system.
bool genfs_is_stacked(const vnode* vp);
