// The uid/gid-mapping layer: ids go down translated and come back up translated the other way.
#include "abi/layer.h"
#include "abi/mount.h"
#include "check.h"

static constexpr char LOWER[] = "lower";
static constexpr char UPPER[] = "upper";

static constexpr uint32_t USERS[][2] = {{1000, 2000}, {1000, 3000}, {1001, uint32_t(-1)}};
static constexpr uint32_t GROUPS[][2] = {{1000, 2000}};

static umap_args map_arguments(uint32_t users = 3, uint32_t groups = 1)
{
    umap_args args{};
    args.target = LOWER;
    args.nentries = users;
    args.gnentries = groups;
    args.mapdata = USERS;
    args.gmapdata = GROUPS;
    return args;
}

static int mount_umap(umap_args args) { return mount(MOUNT_UMAP, UPPER, 0, &args, sizeof args); }

static void make_directories()
{
    CHECK_OK(mkdir(LOWER, 0777));
    CHECK_OK(chmod(LOWER, 0777));
    CHECK_OK(mkdir(UPPER, 0777));
}

TEST(ids_are_translated_both_ways)
{
    make_directories();
    write_text("lower/roots", "");
    CHECK_OK(chown(LOWER, 0, 2000)); // new files take their directory's group
    CHECK_OK(mount_umap(map_arguments()));

    // The first pair for 1000 counts, both going down and coming back up.
    CHECK_CHILD(spawn([] {
        become_user(1000);
        write_text("upper/mine", "made through the layer\n");
        CHECK_OK(mkdir("upper/dir", 0700));
        CHECK_OK(rename("upper/dir", "upper/moved"));
    }));
    struct stat below, above;
    CHECK_OK(stat("lower/mine", &below));
    CHECK_EQ(below.st_uid, 2000);
    CHECK_EQ(below.st_gid, 2000);
    CHECK_OK(stat("upper/mine", &above));
    CHECK_EQ(above.st_uid, 1000);
    CHECK_EQ(above.st_gid, 1000);
    CHECK_OK(stat("lower/moved", &below));
    CHECK_EQ(below.st_uid, 2000);

    // An owner in no pair, and a pair whose lower id is -1.
    CHECK_OK(stat("upper/roots", &above));
    CHECK_EQ(above.st_uid, UMAP_UNMAPPED_USER);
    CHECK_EQ(above.st_gid, UMAP_UNMAPPED_GROUP);
    CHECK_CHILD(spawn([] {
        become_user(1001);
        write_text("upper/unmapped", "");
    }));
    CHECK_OK(stat("lower/unmapped", &below));
    CHECK_EQ(below.st_uid, UMAP_UNMAPPED_USER);

    // Access is judged on the ids below: 1000 is 2000 there, and owns the directory made above.
    CHECK_OK(chown("lower/moved", 2000, 2000));
    CHECK_CHILD(spawn([] {
        become_user(1000);
        write_text("upper/moved/inside", "");
        CHECK_ERROR(open("lower/moved/inside", O_RDONLY), EACCES);
    }));

    umap_args shown{};
    memset(&shown, 0x55, sizeof shown);
    CHECK_EQ(mount(MOUNT_UMAP, UPPER, MNT_GETARGS, &shown, sizeof shown), sizeof shown);
    CHECK(shown.target == nullptr);
    CHECK_EQ(shown.nentries, 3);
    CHECK_EQ(shown.gnentries, 1);
    CHECK_OK(unmount(UPPER, 0));
}

TEST(bad_mounts_are_refused)
{
    make_directories();
    static uint32_t many[GMAPFILEENTRIES + UMAPFILEENTRIES + 1][2];
    umap_args args = map_arguments(UMAPFILEENTRIES + 1, 0);
    args.mapdata = many;
    CHECK_ERROR(mount_umap(args), EINVAL);
    args = map_arguments(0, GMAPFILEENTRIES + 1);
    args.gmapdata = many;
    CHECK_ERROR(mount_umap(args), EINVAL);
    args = map_arguments();
    args.mapdata = reinterpret_cast<const uint32_t(*)[2]>(8);
    CHECK_ERROR(mount_umap(args), EFAULT);
    write_text("file", "");
    args = map_arguments();
    args.target = "file";
    CHECK_ERROR(mount_umap(args), EINVAL);
    args = map_arguments();
    CHECK_ERROR(mount(MOUNT_UMAP, UPPER, 0, &args, sizeof args - 4), EINVAL);

    // The most pairs that fit are taken.
    args = map_arguments(UMAPFILEENTRIES, GMAPFILEENTRIES);
    args.mapdata = args.gmapdata = many;
    CHECK_OK(mount_umap(args));
    CHECK_ERROR(mount(MOUNT_UMAP, UPPER, MNT_UPDATE, &args, sizeof args), EOPNOTSUPP);
    CHECK_OK(unmount(UPPER, 0));

    CHECK_CHILD(spawn([] {
        become_user(1000);
        CHECK_ERROR(mount_umap(map_arguments()), EPERM);
    }));
}

// A new owner and group name ids as seen through the layer, so they go down translated as the caller's do:
// what stat through the layer then shows is what was given.
TEST(new_owners_go_down_translated)
{
    make_directories();
    write_text("lower/file", "");
    static constexpr uint32_t users[][2] = {{0, 0}, {1000, 2000}};
    static constexpr uint32_t groups[][2] = {{0, 0}, {1000, 2000}};
    umap_args args = map_arguments(2, 2);
    args.mapdata = users;
    args.gmapdata = groups;
    CHECK_OK(mount_umap(args));

    struct change {
        uid_t uid;
        gid_t gid;
        uint32_t uid_below, gid_below, uid_above, gid_above;
    };
    static constexpr change changes[] = {
        {1000, 1000, 2000, 2000, 1000, 1000},
        {uid_t(-1), 0, 2000, 0, 1000, 0},                                // the owner stays
        {4242, gid_t(-1), UMAP_UNMAPPED_USER, 0, UMAP_UNMAPPED_USER, 0}, // in no pair
        {0, 4242, 0, UMAP_UNMAPPED_GROUP, 0, UMAP_UNMAPPED_GROUP},
    };
    for (const change& c : changes) {
        check_context("chown to %d:%d", int(c.uid), int(c.gid));
        CHECK_OK(chown("upper/file", c.uid, c.gid));
        struct stat below, above;
        CHECK_OK(stat("lower/file", &below));
        CHECK_EQ(below.st_uid, c.uid_below);
        CHECK_EQ(below.st_gid, c.gid_below);
        CHECK_OK(stat("upper/file", &above));
        CHECK_EQ(above.st_uid, c.uid_above);
        CHECK_EQ(above.st_gid, c.gid_above);
    }
    CHECK_OK(unmount(UPPER, 0));
}
