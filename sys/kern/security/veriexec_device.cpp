// /dev/veriexec: loads and shows the fingerprints.
#include "kern/device/devsw.h"
#include "kern/fd/file.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/security/veriexec_table.h"
#include "kern/vfs/namei.h"
#include "kern/vfs/vnode.h"
#include "libprop/proplib.h"

static bool veriexec_dev_usage;

void veriexecattach(int) { veriexec_dev_usage = false; }

// The authorization comes first, so a refused caller cannot leave the flag set. exchange() sets
// the flag and hands back its old value: the first open gets 0, and a second one before the close
// gets EBUSY.
static int veriexecopen(dev_t, int, int, lwp* l)
{
    TRY(kauth_authorize_system(l->cred, KAUTH_SYSTEM_VERIEXEC, KAUTH_SYSTEM_VERIEXEC_ACCESS));
    return std::exchange(veriexec_dev_usage, true) ? EBUSY : 0;
}

static int veriexecclose(dev_t, int, int, lwp*)
{
    veriexec_dev_usage = false;
    return 0;
}

static int find_named_file(const prop_ioctl_ref* ref, ioctl_word command, vnode** vpp)
{
    prop_ref<prop_dictionary> request;
    TRY(prop_dictionary_copyin_ioctl(ref, command, request.out()));

    const char* path;
    // The path points into the request, so the lookup has to be done before the request goes out
    // of scope.
    return prop_dictionary_get_string(request, "file", &path)
               ? namei_simple_kernel(path, NSM_FOLLOW_NOEMULROOT, vpp)
               : EINVAL;
}

static int veriexec_modify(ioctl_word command, const prop_ioctl_ref* ref, lwp* l)
{
    TRY(kauth_authorize_system(l->cred, KAUTH_SYSTEM_VERIEXEC, KAUTH_SYSTEM_VERIEXEC_MODIFY, command));

    if (command == VERIEXEC_LOAD) {
        prop_ref<prop_dictionary> request;
        TRY(prop_dictionary_copyin_ioctl(ref, command, request.out()));
        return veriexec_file_add(l, request);
    }
    if (command == VERIEXEC_DELETE) {
        vnode_ref vp;
        TRY(find_named_file(ref, command, vp.out()));
        // A file loses only its own entry, while a directory stands for the whole mount it lies
        // on: naming any directory there drops that mount's table. Other types are accepted and
        // nothing is done.
        return vp->type == VREG   ? veriexec_file_delete(vp)
               : vp->type == VDIR ? veriexec_table_delete(vp->mount)
                                  : 0;
    }
    // VERIEXEC_TABLESIZE ends here and succeeds without changing anything.
    return command == VERIEXEC_FLUSH ? veriexec_flush() : 0;
}

static int veriexec_query(prop_ioctl_ref* ref)
{
    vnode_ref vp;
    TRY(find_named_file(ref, VERIEXEC_QUERY, vp.out()));

    prop_ref record(prop_dictionary_create());
    TRY(veriexec_convert(vp, record));
    return prop_dictionary_copyout(ref, record);
}

static int veriexec_list(prop_ioctl_ref* ref)
{
    prop_ref records(prop_array_create());
    // Entries loaded without "keep-filename" do not show up in this list, though a query by path
    // still finds them.
    veriexec_dump(records);
    return prop_array_copyout(ref, records);
}

static int veriexecioctl(dev_t, ioctl_word command, void* data, int flags, lwp* l)
{
    auto ref = static_cast<prop_ioctl_ref*>(data);

    switch (command) {
    case VERIEXEC_LOAD:
    case VERIEXEC_TABLESIZE:
    case VERIEXEC_DELETE:
    case VERIEXEC_FLUSH:
        // A change needs a descriptor open for writing, and veriexec_modify() asks for
        // authorization on top of that.
        return flags & FWRITE ? veriexec_modify(command, ref, l) : EPERM;
    case VERIEXEC_QUERY:
        return flags & FREAD ? veriexec_query(ref) : EPERM;
    case VERIEXEC_DUMP:
        return flags & FREAD ? veriexec_list(ref) : EPERM;
    default:
        return ENODEV;
    }
}

extern const cdevsw veriexec_cdevsw = {.open = veriexecopen, .close = veriexecclose, .ioctl = veriexecioctl};
