// Quotas on a volume that is mounted already. A volume without its own quota files gets those of format 1.
#include "abi/quota.h"
#include "abi/compat_files.h"
#include "abi/ufs.h"
#include "volume.h"

static constexpr int USER = 70, OTHER = 71, CHARGED = 74;
static constexpr int BLOCKS = QUOTA_OBJTYPE_BLOCKS, FILES = QUOTA_OBJTYPE_FILES;
static constexpr int BLOCK = 8192, SECTORS = BLOCK / 512, GRACE = 5;

static int control(const quotactl_request& request) { return quotactl(VOLUME, &request); }

static int get(quota_key_record key, quota_value_record* value)
{
    return control({.op = QUOTACTL_GET, .get = {&key, value}});
}

static int64_t usage_of(int id, int object, int type = QUOTA_IDTYPE_USER)
{
    quota_value_record value;
    CHECK_OK(get({type, id, object}, &value));
    return value.qv_usage;
}

static int put(quota_key_record key, int64_t hard, int64_t soft)
{
    const quota_value_record value = {hard, soft, 0, 0, GRACE};
    return control({.op = QUOTACTL_PUT, .put = {&key, &value}});
}

static void switch_on_if_needed()
{
    quota_stat_record info;
    if (control({.op = QUOTACTL_STAT, .stat = {&info}}) == 0)
        return CHECK_TEXT(info.qs_implname, "ufs/ffs quota v2");
    for (int type : {QUOTA_IDTYPE_USER, QUOTA_IDTYPE_GROUP}) {
        close(CHECK_OK(open(numbered("quota%u", type), O_CREAT, 0600)));
        CHECK_OK(control({.op = QUOTACTL_QUOTAON, .quotaon = {type, numbered("quota%u", type)}}));
    }
}

// Goes to the volume and switches its quotas on, unless an earlier test has, in either format.
static void enter_volume_with_quotas_on()
{
    CHECK_OK(chdir(VOLUME));
    quota_stat_record info;
    if (control({.op = QUOTACTL_STAT, .stat = {&info}}) != 0)
        switch_on_if_needed();
}

static void use_up_quota()
{
    static char block[BLOCK];
    become_user(USER);
    quota_value_record value;
    CHECK_ERROR(get({QUOTA_IDTYPE_USER, OTHER, BLOCKS}, &value), EPERM);
    CHECK_ERROR(put({QUOTA_IDTYPE_USER, USER, BLOCKS}, QUOTA_NOLIMIT, QUOTA_NOLIMIT), EPERM);

    const int fd = CHECK_OK(open("home/file", O_CREAT | O_WRONLY | O_APPEND, 0644));
    for (int i = 0; i < 8; i++)
        CHECK_EQ(write(fd, block, BLOCK), BLOCK);
    CHECK_ERROR(write(fd, block, 1), EDQUOT);
    CHECK_EQ(usage_of(USER, BLOCKS), 8 * SECTORS);

    // Above the soft limit there is no more once the grace is over, until usage has been below it again.
    CHECK_OK(ftruncate(fd, 5 * BLOCK));
    CHECK_EQ(write(fd, block, BLOCK), BLOCK);
    sleep_ms((GRACE + 2) * 1000);
    CHECK_ERROR(write(fd, block, BLOCK), EDQUOT);
    CHECK_OK(ftruncate(fd, 4 * BLOCK));
    for (int i = 0; i < 2; i++)
        CHECK_EQ(write(fd, block, BLOCK), BLOCK);

    CHECK_OK(symlink("file", "home/second"));
    CHECK_OK(mkfifo("home/third", 0644));
    CHECK_ERROR(mkdir("home/fourth", 0755), EDQUOT);
    CHECK_EQ(usage_of(USER, FILES), 3);
}

TEST(limits)
{
    CHECK_OK(chdir(VOLUME));
    switch_on_if_needed();
    CHECK_OK(mkdir("home", 0777));
    CHECK_OK(chmod("home", 0777));
    CHECK_OK(put({QUOTA_IDTYPE_USER, QUOTA_DEFAULTID, BLOCKS}, QUOTA_NOLIMIT, QUOTA_NOLIMIT));
    CHECK_OK(put({QUOTA_IDTYPE_USER, USER, BLOCKS}, 8 * SECTORS, 4 * SECTORS));
    CHECK_OK(put({QUOTA_IDTYPE_USER, USER, FILES}, 3, QUOTA_NOLIMIT));
    CHECK_ERROR(put({2, USER, FILES}, 3, 3), EINVAL);
    CHECK_CHILD(spawn(use_up_quota));

    CHECK_OK(chown("home/file", OTHER, OTHER));
    CHECK_OK(unlink("home/third"));
    remount_volume();
    switch_on_if_needed();
    CHECK_EQ(usage_of(USER, BLOCKS), 0);
    CHECK_EQ(usage_of(USER, FILES), 1);
    for (int type : {QUOTA_IDTYPE_USER, QUOTA_IDTYPE_GROUP}) {
        CHECK_EQ(usage_of(OTHER, BLOCKS, type), 6 * SECTORS);
        CHECK_EQ(usage_of(OTHER, FILES, type), 1);
    }
    quota_value_record value;
    CHECK_OK(get({QUOTA_IDTYPE_USER, USER, FILES}, &value));
    CHECK_EQ(value.qv_hardlimit, 3);
    CHECK_EQ(value.qv_softlimit, QUOTA_NOLIMIT);
}

// In a directory "home" that anybody may write: a write of the user's is charged.
static void check_charged(int user)
{
    const char* name = numbered("home/more%u", user);
    (void)unlink(name);
    quota_value_record value;
    const int64_t before = get({QUOTA_IDTYPE_USER, user, BLOCKS}, &value) == 0 ? value.qv_usage : 0;
    CHECK_CHILD(spawn([=] {
        become_user(user);
        write_pattern(name, 3 * BLOCK, 1);
    }));
    CHECK_EQ(usage_of(user, BLOCKS), before + 3 * SECTORS);
}

TEST(charges_go_on)
{
    CHECK_OK(chdir(VOLUME));
    check_charged(CHARGED);
}

// An unmount or a downgrade that a quota file held open by somebody else keeps from going on is refused
// before the quotas are switched off.
TEST(busy_files_keep_quotas_on)
{
    enter_volume_with_quotas_on();
    for (int access : {O_RDONLY, O_WRONLY}) {
        const int fd = CHECK_OK(open("quota0", access));
        CHECK_OK(chdir("/"));
        if (access == O_WRONLY)
            CHECK_ERROR(mount_block_device("ffs", DEVICE, VOLUME, MNT_UPDATE | MNT_RDONLY), EBUSY);
        CHECK_ERROR(unmount(VOLUME, 0), EBUSY);
        CHECK_OK(close(fd));
        CHECK_OK(chdir(VOLUME));
        check_charged(CHARGED);
    }
}

static constexpr int FIRST_ID = 1000, IDS = 300; // several blocks of entries

// An odd batch splits an id between two calls.
static int count_listed_ids(unsigned batch)
{
    quota_cursor_record cursor;
    CHECK_OK(control({.op = QUOTACTL_CURSOROPEN, .cursoropen = {&cursor}}));
    int seen[IDS] = {}, ids = 0;
    for (int at_end = false; !at_end;) {
        quota_key_record keys[8];
        quota_value_record values[8];
        unsigned count;
        CHECK_OK(control({.op = QUOTACTL_CURSORGET, .cursorget = {&cursor, keys, values, batch, &count}}));
        for (unsigned i = 0; i < count; i++) {
            if (keys[i].qk_id < FIRST_ID)
                continue;
            CHECK_EQ(keys[i].qk_objtype, seen[keys[i].qk_id - FIRST_ID]++);
            CHECK_EQ(values[i].qv_hardlimit, keys[i].qk_objtype == FILES ? keys[i].qk_id : QUOTA_NOLIMIT);
            ids += keys[i].qk_objtype == FILES;
        }
        CHECK_OK(control({.op = QUOTACTL_CURSORATEND, .cursoratend = {&cursor, &at_end}}));
    }
    cursor.space[0]++;
    CHECK_ERROR(control({.op = QUOTACTL_CURSORREWIND, .cursorrewind = {&cursor}}), EINVAL);
    return ids;
}

TEST(entries_come_and_go)
{
    for (int id = FIRST_ID; id < FIRST_ID + IDS; id++)
        CHECK_OK(put({QUOTA_IDTYPE_USER, id, FILES}, id, QUOTA_NOLIMIT));
    CHECK_EQ(count_listed_ids(3), IDS);
    for (int id = FIRST_ID; id < FIRST_ID + IDS; id += 3) {
        const quota_key_record key = {QUOTA_IDTYPE_USER, id, FILES};
        CHECK_OK(control({.op = QUOTACTL_DEL, .del = {&key}}));
        quota_value_record value;
        CHECK_ERROR(get(key, &value), ENOENT);
    }
    remount_volume();
    CHECK_EQ(count_listed_ids(8), IDS - IDS / 3);
}

static constexpr int64_t YEAR = int64_t{365} * 24 * 3600, GRACE_ASKED = 100 * YEAR;

// A grace period beyond what a 32-bit record of time reaches is a long one, not one that is over at once.
TEST(long_grace)
{
    constexpr int WAITER = 72;
    enter_volume_with_quotas_on();
    const auto put_with_grace = [](int id, int64_t hard, int64_t soft, int64_t grace = GRACE_ASKED) {
        const quota_key_record key = {QUOTA_IDTYPE_USER, id, BLOCKS};
        const quota_value_record value = {hard, soft, 0, 0, grace};
        return control({.op = QUOTACTL_PUT, .put = {&key, &value}});
    };
    const auto fill_over_soft_limit = [](int user, const char* name) {
        CHECK_CHILD(spawn([=] {
            static char block[BLOCK];
            become_user(user);
            const int fd = CHECK_OK(open(name, O_CREAT | O_WRONLY, 0644));
            for (int i = 0; i < 4; i++)
                CHECK_EQ(write(fd, block, BLOCK), BLOCK);
        }));
    };
    CHECK_OK(put_with_grace(QUOTA_DEFAULTID, QUOTA_NOLIMIT, QUOTA_NOLIMIT));
    CHECK_OK(put_with_grace(WAITER, 8 * SECTORS, SECTORS));
    quota_value_record value;
    CHECK_OK(get({QUOTA_IDTYPE_USER, QUOTA_DEFAULTID, BLOCKS}, &value));
    CHECK(value.qv_grace >= 40 * YEAR);

    CHECK_OK(mkdir("waiting", 0777));
    CHECK_OK(chmod("waiting", 0777));
    fill_over_soft_limit(WAITER, "waiting/file");

    // The old call's record has 32-bit times as well.
    dqblk old;
    timeval now;
    CHECK_OK(gettimeofday(&now, nullptr));
    CHECK_OK(compat_50_quotactl(VOLUME, Q_GETQUOTA << Q_COMMAND_SHIFT | QUOTA_IDTYPE_USER, WAITER, &old));
    CHECK_EQ(old.amounts[BLOCKS].usage, 4 * SECTORS);
    CHECK(old.expiry[BLOCKS] > now.tv_sec);

    // Setting limits through it leaves the grace periods be. In the first format id 0 holds the defaults.
    for (int id : {0, WAITER}) {
        CHECK_OK(compat_50_quotactl(VOLUME, Q_GETQUOTA << Q_COMMAND_SHIFT | QUOTA_IDTYPE_USER, id, &old));
        CHECK_OK(compat_50_quotactl(VOLUME, Q_SETQUOTA << Q_COMMAND_SHIFT | QUOTA_IDTYPE_USER, id, &old));
    }
    for (int id : {QUOTA_DEFAULTID, WAITER}) {
        CHECK_OK(get({QUOTA_IDTYPE_USER, id, BLOCKS}, &value));
        CHECK(value.qv_grace >= 40 * YEAR || (id == WAITER && value.qv_grace == QUOTA_NOTIME));
    }

    // Nor does a grace without end come round to one that is over.
    constexpr int FOREVER = 73;
    CHECK_OK(put_with_grace(QUOTA_DEFAULTID, QUOTA_NOLIMIT, QUOTA_NOLIMIT, INT64_MAX));
    CHECK_OK(put_with_grace(FOREVER, 8 * SECTORS, SECTORS, INT64_MAX));
    fill_over_soft_limit(FOREVER, "waiting/forever");
}
