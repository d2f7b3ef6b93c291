// The life of devices, their power management, the device switch, and the order of request queues.
#include "abi/device.h"
#include "kern/alloc/kmem.h"
#include "kern/device/bufq.h"
#include "kern/device/devsw.h"
#include "kern/device/pmf.h"
#include "kern/vfs/buf.h"
#include "kernel_test.h"
#include "lib/string.h"
#include "lib/text_format.h"
#include "test_thread.h"

// A trunk with three sockets, for which twigs are configured: twig5 in socket 1, and any unit in socket 2.

static event_trace diary; // a letter for each hook that has run
static bool twigs_refuse, trunk_refuses;

static bool note(char letter, bool result = true)
{
    diary.add(letter);
    return result;
}

// The exchange empties the diary whether or not it matches, so a check sees just the letters added
// since the previous one.
static bool diary_was(const char* expected) { return std::exchange(diary, {}).is(expected); }

static void trunk_attach(device_t, device_t self, void*)
{
    pmf_device_register(
        self, [](device_t, const pmf_qual*) { return note('S', !trunk_refuses); },
        [](device_t, const pmf_qual*) { return note('R'); });
    // Each pass offers one socket number as the locator. Socket 0 has no entry in twig_entries, so
    // only sockets 1 and 2 get a twig.
    for (int socket = 0; socket < 3; socket++)
        config_found(self, nullptr, nullptr, {.submatch = config_stdsubmatch, .locators = &socket});
    note('A');
}

static void twig_attach(device_t, device_t self, void*)
{
    pmf_device_register(
        self, [](device_t, const pmf_qual*) { return note('s'); },
        [](device_t, const pmf_qual*) { return note('r'); });
    // The deferred hook runs once the trunk's own attach has returned, which puts both 'l' letters
    // after the 'A'.
    config_defer(self, [](device_t) { note('l'); });
    note('a');
}

static int twig_detach(device_t, int)
{
    // The pause holds the detach open long enough for a second caller to arrive in the middle of
    // it. note() returns true, so the negation gives 0 for success.
    settle(4);
    return twigs_refuse ? EBUSY : !note('d');
}

static constexpr cflocdesc socket_locator = {"socket", "-1", LOCATOR_ANY};
static constexpr cfiattrdata sockets = {"sockets", 1, &socket_locator};
static constexpr const cfiattrdata* offered[] = {&sockets, nullptr};
static constexpr cfparent on_a_trunk = {"sockets", "trunk", CFUNIT_ANY};
static int socket_numbers[] = {1, 2};

static constinit cfdriver trunk_cd = {.name = "trunk", .iattrs = offered}, twig_cd = {.name = "twig"};
static constinit cfattach trunk_ca = {
    .name = "trunk", .attach = trunk_attach, .detach = config_detach_children};
static constinit cfattach twig_ca = {.name = "twig",
                                     .match = [](device_t, cfdata*, void*) { return 1; },
                                     .attach = twig_attach,
                                     .detach = twig_detach};

static constexpr cfdriver* drivers[] = {&trunk_cd, &twig_cd, nullptr};
static constexpr cfattach *trunk_attachments[] = {&trunk_ca, nullptr},
                          *twig_attachments[] = {&twig_ca, nullptr};
static constexpr cfattachlist attachments[] = {{"trunk", trunk_attachments}, {"twig", twig_attachments}, {}};
static constinit cfdata trunk_entry = {.name = "trunk", .attachment = "trunk", .state = CFSTATE_STAR};
// The first entry is for unit 5 alone and is still to be attached; the starred one numbers its
// units from 6. The pointers into socket_numbers tie them to sockets 1 and 2.
static constinit cfdata twig_entries[] = {
    {"twig", "twig", 5, CFSTATE_NOT_FOUND, &socket_numbers[0], 0, &on_a_trunk},
    {"twig", "twig", 6, CFSTATE_STAR, &socket_numbers[1], 0, &on_a_trunk},
    {}};
static device_t trunk;

// The next four tests follow one tree through its life.

KERNEL_TEST(children_attach_by_their_locators)
{
    CHECK_EQ(config_init_component(drivers, attachments, twig_entries), 0);
    CHECK_EQ(config_cfdriver_attach(&twig_cd), EEXIST);
    CHECK(trunk = config_attach_pseudo(&trunk_entry));
    // Both twigs attach inside the trunk's loop, giving "aa", then the trunk finishes with 'A',
    // and the two deferred hooks follow as "ll".
    CHECK(diary_was("aaAll"));
    CHECK_EQ(device_locator(device_find_by_xname("twig5"), 0), 1);
    CHECK(device_parent(device_lookup(&twig_cd, 6)) == trunk);
    CHECK(!device_lookup(&twig_cd, 0) && !device_lookup(&twig_cd, -1) && !device_lookup(&twig_cd, 1000));

    for (device_t dev : device_walk(DEVITER_LEAVES_FIRST))
        if (dev == trunk || device_is_a(dev, "twig"))
            note(dev == trunk ? 'T' : 't');
    CHECK(diary_was("ttT"));
}

KERNEL_TEST(leaves_sleep_first_and_wake_last)
{
    CHECK(pmf_device_recursive_suspend(trunk, PMF_Q_DRVCTL));
    CHECK(diary_was("ssS") && !device_is_active(trunk));
    CHECK(pmf_device_subtree_resume(trunk, PMF_Q_DRVCTL));
    CHECK(diary_was("Rrr") && device_is_active(device_lookup(&twig_cd, 5)));

    // The hook writes 'S' before it refuses, so the letter shows that it was asked, while the
    // trunk keeps its power.
    trunk_refuses = true;
    CHECK(!pmf_device_suspend(trunk, PMF_Q_DRVCTL));
    CHECK(diary_was("S") && device_has_power(trunk));
}

KERNEL_TEST(a_busy_device_stays)
{
    // The trunk detaches through config_detach_children, so the refusal of a twig comes back as
    // the trunk's own EBUSY. The failed config_fini_component must leave the attachment and both
    // units in place, since the next test goes on with them.
    twigs_refuse = true;
    CHECK_EQ(config_detach(trunk, CFDETACH_QUIET), EBUSY);
    CHECK_EQ(config_fini_component(drivers, attachments, twig_entries), EBUSY);
    CHECK(config_cfattach_lookup("twig", "twig") && device_lookup(&twig_cd, 5) && device_lookup(&twig_cd, 6));
    twigs_refuse = false;
}

KERNEL_TEST(only_one_of_two_detaches_does_the_work)
{
    const device_t twig = device_lookup(&twig_cd, 5);
    int results[2];
    {
        // The rival enters twig_detach and waits there; settle(1) gives it time to get in, so the
        // second call meets a detach under way. The results are read only after the rival's scope
        // has ended.
        test_thread rival([&] { results[0] = config_detach(twig, CFDETACH_QUIET); });
        settle(1);
        results[1] = config_detach(twig, CFDETACH_QUIET);
    }
    CHECK(results[0] == 0 && results[1] == ENOENT && diary_was("d"));
    CHECK_EQ(twig_entries[0].state, CFSTATE_NOT_FOUND);

    CHECK_EQ(config_detach(trunk, CFDETACH_QUIET), 0);
    CHECK(diary_was("d") && !device_find_by_xname("twig6"));
    CHECK_EQ(config_fini_component(drivers, attachments, twig_entries), 0);
    CHECK(!config_cfdriver_lookup("twig"));
}

KERNEL_TEST(a_new_driver_gets_a_free_major)
{
    // Both are empty, so their addresses alone tell them apart.
    static constexpr cdevsw first = {}, second = {};
    int block = DEVSW_NO_MAJOR, character = DEVSW_NO_MAJOR;
    CHECK_EQ(devsw_attach("first", nullptr, &block, &first, &character), 0);
    CHECK(cdevsw_lookup(makedev(character, 0)) == &first);
    // The variable character now holds the major that the first attach chose, so this asks for a
    // taken number rather than a free one.
    CHECK_EQ(devsw_attach("second", nullptr, &block, &second, &character), EEXIST);
    devsw_detach(nullptr, &first);
    CHECK(!cdevsw_lookup(makedev(character, 0)));
}

KERNEL_TEST(queues_keep_their_order)
{
    constexpr size_t COUNT = 6;
    constexpr int blocks[COUNT] = {50, 70, 10, 60, 20, 90};
    // The requests go in as 50, 70, 10, 60, 20, 90, and 20 is cancelled before anything is taken
    // out. fcfs keeps the rest as they came; disksort climbs from the first request, 50, to 90 and
    // then wraps to 10; priocscan serves the time-critical 90 first and sorts the others upwards.
    static constexpr struct {
        const char* strategy;
        int order[COUNT - 1];
    } cases[] = {{"fcfs", {50, 70, 10, 60, 90}},
                 {"disksort", {50, 60, 70, 90, 10}},
                 {"priocscan", {90, 10, 50, 60, 70}}};

    kmem_array<buf> requests(COUNT);
    for (const auto& [strategy, order] : cases) {
        bufq* queue;
        CHECK_EQ(bufq_alloc(&queue, strategy, BUFQ_KEY_RAWBLOCK | BUFQ_NAMED_ONLY), 0);
        for (size_t i = 0; i < COUNT; i++) {
            zero(requests[i]);
            requests[i].b_rawblkno = blocks[i];
            requests[i].b_priority = blocks[i] == 90 ? BPRIO_TIMECRITICAL : BPRIO_DEFAULT;
            bufq_put(queue, &requests[i]);
        }
        CHECK(bufq_cancel(queue, &requests[4]) == &requests[4]);
        for (const int block : order)
            CHECK_EQ(bufq_get(queue)->b_rawblkno, block);
        CHECK(!bufq_peek(queue));
        bufq_free(queue);
    }
}

// Enough drivers that their names share places in the index of names, then more than the index holds.
KERNEL_TEST(drivers_are_found_by_name_among_many)
{
    // The longest name, "many499", takes seven characters and the terminator, which fills
    // NAME_SIZE exactly.
    constexpr size_t MANY = 500, FEW = 150, NAME_SIZE = 8;
    kmem_array<cfdriver> many(MANY); // constructed, so empty
    kmem_buffer names(MANY * NAME_SIZE);
    const auto name = [&](size_t i) { return &names[i * NAME_SIZE]; };
    const auto found = [&](size_t i) { return config_cfdriver_lookup(name(i)) == &many[i]; };
    const auto builtin_found = [] { return streq(config_cfdriver_lookup("mainbus")->name, "mainbus"); };
    for (size_t i = 0; i < MANY; i++) {
        snprintf(name(i), NAME_SIZE, "many%u", unsigned(i));
        many[i].name = name(i);
    }

    for (size_t i = 0; i < FEW; i++)
        CHECK_EQ(config_cfdriver_attach(&many[i]), 0);
    // The even drivers go and the odd ones must still be found, even where a name shared its place
    // with one that was removed.
    for (size_t i = 0; i < FEW; i += 2)
        CHECK_EQ(config_cfdriver_detach(&many[i]), 0);
    for (size_t i = 0; i < FEW; i++)
        CHECK(i % 2 ? found(i) : !config_cfdriver_lookup(name(i)));
    CHECK(builtin_found());

    // Odd drivers below FEW are still attached from the first round: 1 and 149 give EEXIST, while
    // 0, 148 and 150 go in.
    for (size_t i = 0; i < MANY; i++)
        CHECK_EQ(config_cfdriver_attach(&many[i]), i % 2 && i < FEW ? EEXIST : 0);
    for (size_t i = 0; i < MANY; i++)
        CHECK(found(i));
    CHECK(builtin_found());
    for (size_t i = 0; i < MANY; i++)
        CHECK_EQ(config_cfdriver_detach(&many[i]), 0);
    CHECK(!config_cfdriver_lookup(name(1)) && builtin_found());
}
