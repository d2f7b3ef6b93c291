/*
 * Finds a firmware image by trying the directories of a colon-separated list in turn, and hands it
 * out as an open vnode with the size it had at opening. A driver opens, asks the size, allocates,
 * reads and then closes, since reads go through the vnode. The list is a static string that a
 * sysctl handler can replace, so a search works on its own copy.
 */
#include "dev/firmware/firmware.h"

#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/sysctl/sysctl.h"
#include "kern/vfs/cwd.h"
#include "kern/vfs/namei.h"
#include "kern/vfs/vnode_file.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/string.h"
#include "uvm/km.h"

struct firmware_handle {
    vnode* vp; // open for reading, and unlocked
    off_t size;
};

// Absolute directories, separated by colons.
static char firmware_paths[PATH_MAX + 1] = "/libdata/firmware:/usr/libdata/firmware";

// Composes the next candidate and moves the cursor on. False when the search is over.
static bool firmware_path_next(const char* driver, const char* image, char* path, const char** cursor)
{
    const char* directory = *cursor;
    const char* end = strchr(directory, ':') ?: directory + strlen(directory);
    *cursor = *end ? end + 1 : end;

    // After the last entry the cursor rests on the terminator, which is not '/', and that ends the
    // search. A relative entry or a path that does not fit ends it too, rather than being skipped.
    const size_t length = snprintf(path, PATH_MAX, "%.*s/%s/%s", end - directory, directory, driver, image);
    return *directory == '/' && length < PATH_MAX;
}

static int open_first_candidate(const char* driver, const char* image, vnode** vpp)
{
    kmem_buffer directories(sizeof(firmware_paths)); // the list may change while an open sleeps
    const char* cursor = strcpy(directories.data(), firmware_paths);

    int error = ENOENT;
    // Only ENOENT moves on to the next directory: a file that exists but fails to open hides one
    // further along the list.
    for (path_buffer path; error == ENOENT && firmware_path_next(driver, image, path, &cursor);) {
        pathbuf_ref name(pathbuf_create(path));
        error = name ? vn_open(nullptr, name, NF_IGNORECHROOT, FREAD, 0, vpp, nullptr, nullptr) : ENOMEM;
    }
    return error;
}

int firmware_open(const char* driver, const char* image, firmware_handle** handle)
{
    if (!driver || !image)
        return EINVAL;
    if (!cwdi0.cdir) {
        printf("firmware_open(%s/%s) called too early.\n", driver, image);
        return ENOENT;
    }

    vnode* vp;
    TRY(open_first_candidate(driver, image, &vp));
    vattr attributes;
    int error = VOP_GETATTR(vp, &attributes, curlwp->cred) ?: attributes.type == VREG ? 0 : EINVAL;
    // The drivers take the size as a size_t: a bigger file would pass for its first bytes.
    if (!error && attributes.size > SIZE_MAX)
        error = EFBIG;
    // vn_open returned the vnode locked, which VOP_GETATTR needs; the handle keeps it unlocked,
    // and vn_close expects it so.
    VOP_UNLOCK(vp);
    if (error) {
        vn_close(vp, FREAD, curlwp->cred);
        return error;
    }

    *handle = kmem_new<firmware_handle>();
    **handle = {vp, static_cast<off_t>(attributes.size)};
    return 0;
}

off_t firmware_get_size(const firmware_handle* handle) { return handle->size; }

int firmware_read(firmware_handle* handle, off_t offset, void* buffer, size_t size)
{
    // The null before the last argument asks for no count of missing bytes, so a short read comes
    // back as an error.
    return vn_rdwr(UIO_READ, handle->vp, buffer, size, offset, UIO_SYSSPACE, 0, curlwp->cred, nullptr,
                   curlwp);
}

void* firmware_malloc(size_t size) { return size && size <= kmemsize ? kmem_alloc(size, KM_SLEEP) : nullptr; }

int firmware_close(firmware_handle* handle) { return vn_close(kmem_ptr(handle)->vp, FREAD, curlwp->cred); }

static int sysctl_hw_firmware_path(const sysctl_request& rq)
{
    kmem_buffer paths(sizeof(firmware_paths));
    TRY(sysctl_exchange(rq, strcpy(paths.data(), firmware_paths), paths.size()));
    if (!rq.is_write())
        return 0;

    // For "/a:/b" the walk checks "/a", then "/b", finds no further colon and installs the list.
    // "/a:b", an empty list or a trailing colon leaves the loop early, and the old list stays in
    // force.
    for (const char* entry = paths.data(); *entry == '/'; ++entry) {
        if (!(entry = strchr(entry, ':'))) {
            strcpy(firmware_paths, paths.data());
            return 0;
        }
    }
    return EINVAL;
}

SYSCTL_SETUP(sysctl_hw_firmware_setup)
{
    sysctl_dir(log, {CTL_HW})
        .node("firmware", nullptr)
        .value("path", "Device firmware loading path list", &firmware_paths,
               {.flags = SYSCTL_F_READWRITE, .handler = sysctl_hw_firmware_path});
}
