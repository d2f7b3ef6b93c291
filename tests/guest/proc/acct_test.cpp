#include "abi/acct.h"
#include "check.h"

static pid_t run(const char* program, const char* argument = nullptr)
{
    return spawn([&] {
        const char* const argv[] = {program, argument, nullptr};
        CHECK_OK(execvp(program, argv));
    });
}

TEST(each_exit_appends_a_record)
{
    constexpr uid_t USER = 100;
    write_text("log", "");
    CHECK_ERROR(acct("."), EISDIR);
    CHECK_OK(acct("log"));
    CHECK_CHILD(run("sync"));
    CHECK_CHILD(run("sleep", "2"));
    CHECK_CHILD(spawn([] {
        become_user(USER);
        CHECK_ERROR(acct(nullptr), EPERM);
    }));
    CHECK_OK(acct(nullptr));
    CHECK_CHILD(run("sync"));

    size_t size;
    auto records = reinterpret_cast<const acct_record*>(read_file("log", &size));
    CHECK_EQ(size, 3 * sizeof(acct_record));
    CHECK_TEXT(records[0].acct_comm, "sync");
    CHECK_TEXT(records[1].acct_comm, "sleep");
    CHECK_TEXT(records[2].acct_comm, "acct_test");
    CHECK_BETWEEN(records[1].acct_etime, 2 * ACCT_HZ, 3 * ACCT_HZ);
    CHECK_EQ(records[2].acct_uid, USER);
}
