/* Names made and taken away through libnfs, for the server's tests:
 *
 *     nfs_names SERVER EXPORT OPERATION ARGUMENTS... [-- OPERATION ARGUMENTS...]...
 *
 * Operations: mkdir P, rmdir P, unlink P, symlink TARGET P, link FROM TO, rename FROM TO, mknod P (a FIFO),
 * stat P (prints "mode nlink size"), readlink P. Each prints one line: "ok", the stat or link text, or
 * "error TEXT". */
#include <sys/time.h>
#include <nfsc/libnfs.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

static int perform(struct nfs_context *nfs, int argc, char **argv)
{
    const char *op = argv[0];
    int result = -1;
    if (!strcmp(op, "mkdir") && argc >= 2)
        result = nfs_mkdir(nfs, argv[1]);
    else if (!strcmp(op, "rmdir") && argc >= 2)
        result = nfs_rmdir(nfs, argv[1]);
    else if (!strcmp(op, "unlink") && argc >= 2)
        result = nfs_unlink(nfs, argv[1]);
    else if (!strcmp(op, "symlink") && argc >= 3)
        result = nfs_symlink(nfs, argv[1], argv[2]);
    else if (!strcmp(op, "link") && argc >= 3)
        result = nfs_link(nfs, argv[1], argv[2]);
    else if (!strcmp(op, "rename") && argc >= 3)
        result = nfs_rename(nfs, argv[1], argv[2]);
    else if (!strcmp(op, "mknod") && argc >= 2)
        result = nfs_mknod(nfs, argv[1], S_IFIFO | 0644, 0);
    else if (!strcmp(op, "stat") && argc >= 2) {
        struct nfs_stat_64 st;
        result = nfs_stat64(nfs, argv[1], &st);
        if (result == 0) {
            printf("%llo %llu %llu\n", (unsigned long long)st.nfs_mode, (unsigned long long)st.nfs_nlink,
                   (unsigned long long)st.nfs_size);
            return 0;
        }
    } else if (!strcmp(op, "readlink") && argc >= 2) {
        char text[1025] = {0};
        result = nfs_readlink(nfs, argv[1], text, sizeof text - 1);
        if (result == 0) {
            printf("%s\n", text);
            return 0;
        }
    } else {
        printf("error unknown operation %s\n", op);
        return 1;
    }
    if (result == 0)
        printf("ok\n");
    else
        printf("error %s\n", nfs_get_error(nfs));
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    struct nfs_context *nfs = nfs_init_context();
    if (!nfs || nfs_mount(nfs, argv[1], argv[2]) != 0) {
        printf("error mount %s\n", nfs ? nfs_get_error(nfs) : "no context");
        return 1;
    }
    int start = 3;
    for (int i = 3; i <= argc; i++) {
        if (i == argc || !strcmp(argv[i], "--")) {
            if (i > start)
                perform(nfs, i - start, argv + start);
            start = i + 1;
        }
    }
    fflush(stdout);
    nfs_destroy_context(nfs);
    return 0;
}
