// A part of the kernel that adds its own files to the kernel information file system: a file in the root
// and a directory holding another, all served by one provider's text. The system test reads them.
#include "abi/dirent.h"
#include "kern/log/printf.h"
#include "kernel_test.h"
#include "lib/string.h"
#include "miscfs/kernfs/kernfs.h"

static int provided_text(const kernfs_vnode_data* node, char** buffer, size_t length, size_t* written)
{
    *written = snprintf(*buffer, length, "provided by %s\n", node->target->name);
    return 0;
}

static kernfs_dynentry provided_file, provided_directory, inner_file;

static void fill(kernfs_dynentry* entry, uint8_t dtype, const char* name, kfstype type, vtype vt, mode_t mode)
{
    entry->target = {dtype, uint8_t(strlen(name)), name, nullptr, type, vt, mode};
}

KERNEL_TEST(kernfs_takes_provided_files)
{
    static constexpr kernfs_fileop operations[] = {{.code = KERNFS_XREAD, .xread = provided_text}};
    const kfstype type = kernfs_alloctype(1, operations);
    CHECK(type >= KFSdynamic);
    CHECK_EQ(kernfs_alloctype(0, nullptr), type + 1); // types are handed out in turn

    // The template serves reads and attributes; the provider its text; nothing else is registered.
    char storage[64];
    char* text = storage;
    size_t written = 0;
    kernfs_vnode_data node{};
    kernfs_target probe = {DT_REG, 5, "probe", nullptr, type, VREG, 0444};
    node.target = &probe;
    CHECK_EQ(kernfs_try_xread(type, &node, &text, sizeof storage, &written, EOPNOTSUPP), 0);
    CHECK(strcmp(text, "provided by probe\n") == 0);
    CHECK_EQ(kernfs_try_xwrite(type, &node, storage, 1, EIO), EIO);
    CHECK_EQ(kernfs_try_fileop(type, KERNFS_FILEOP_OPEN, nullptr, 17), 17);
    CHECK_EQ(kernfs_try_fileop(kfstype(type + 2), KERNFS_FILEOP_READ, nullptr, EOPNOTSUPP), EOPNOTSUPP);

    fill(&provided_file, DT_REG, "provided", type, VREG, 0444);
    fill(&provided_directory, DT_DIR, "extra", KFSsubdir, VDIR, 0555);
    fill(&inner_file, DT_REG, "inner", type, VREG, 0444);
    CHECK_EQ(kernfs_addentry(nullptr, &provided_file), 0);
    CHECK_EQ(kernfs_addentry(nullptr, &provided_directory), 0);
    CHECK(provided_directory.target.data != nullptr);
    CHECK_EQ(kernfs_addentry(&provided_directory.target, &inner_file), 0);
    const auto* sub = static_cast<const kernfs_subdir_data*>(provided_directory.target.data);
    CHECK_EQ(sub->nentries, 3);
    CHECK_EQ(sub->ndirs, 2);
}
