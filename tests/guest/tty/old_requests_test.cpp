// The terminal requests of earlier releases.
#include "abi/mount.h"
#include "abi/ptyfs.h"
#include "abi/tty_compat.h"
#include "terminal.h"

// Sets terminal state through the old sgtty-style requests and reads it back through the current
// ones, and the other way round, so that both views must agree on one terminal. The helper below
// writes an old flag word and returns the termios it produced. The last two tests ask the
// multiplexer for a pair through the old record, once with names that fit and once without.
static termios set_old_flags(int fd, uint16_t flags)
{
    // Starting from the current record sends the speeds and characters back as they were.
    auto mode = ioctl_get<sgtty_mode>(fd, TIOCGETP);
    mode.flags = flags;
    CHECK_OK(ioctl(fd, TIOCSETP, &mode));
    return ioctl_get<termios>(fd, TIOCGETA);
}

TEST(mode_words)
{
    const terminal t;
    CHECK_OK(change_modes(t.slave, [](termios& modes) {
        modes.iflag = ICRNL | IXON;
        modes.lflag = ICANON | ECHO;
    }));
    const auto mode = ioctl_get<sgtty_mode>(t.slave, TIOCGETP);
    CHECK(mode.flags == 0x18 && mode.ispeed == 13 && mode.ospeed == 13 && mode.erase == 0x7f);
    CHECK_EQ(ioctl_get(t.slave, TIOCLGET), 0x4800);

    termios modes = set_old_flags(t.slave, SG_RAW | SG_TANDEM);
    // The exact match shows that raw mode also cleared the ICRNL and IXON set above.
    CHECK(modes.iflag == IXOFF && !(modes.oflag & OPOST) && (modes.cflag & CSIZE) == CS8);
    CHECK_EQ(modes.lflag & (ICANON | ISIG | IEXTEN | ECHO), 0);
    CHECK_EQ(ioctl_get<sgtty_mode>(t.slave, TIOCGETP).flags, SG_RAW | SG_TANDEM | SG_ANY_PARITY);

    // Raw mode left ISIG off, so these flag words must bring it back as well as read back exactly.
    for (const uint16_t flags :
         {SG_CBREAK | SG_ODD_PARITY, SG_EVEN_PARITY | SG_CRMOD, SG_ANY_PARITY | SG_EXPAND_TABS}) {
        modes = set_old_flags(t.slave, flags);
        CHECK((modes.cflag & PARENB) && (modes.lflag & ISIG));
        CHECK_EQ(ioctl_get<sgtty_mode>(t.slave, TIOCGETP).flags, flags);
    }
    for (const ioctl_word request : {TIOCLBIS, TIOCLBIC}) {
        // The local requests take the upper part of the flag word, shifted down. Setting comes
        // first, so that clearing has something to clear.
        CHECK_OK(ioctl_set(t.slave, request, SG_CARRIER_FLOW >> SG_LOCAL_SHIFT));
        CHECK_EQ(bool(ioctl_get<termios>(t.slave, TIOCGETA).cflag & CCARRIERFLOW), request == TIOCLBIS);
    }
}

TEST(characters_and_disciplines)
{
    const terminal t;
    // Gives the sixth character below a value to replace.
    CHECK_OK(change_modes(t.slave, [](termios& modes) { modes.cc[VEOLALT] = ';'; }));
    CHECK_OK(ioctl_set(t.slave, TIOCSETC, sgtty_chars{1, 2, 3, 4, 5, VDISABLE}));
    const auto modes = ioctl_get<termios>(t.slave, TIOCGETA);
    CHECK(modes.cc[VINTR] == 1 && modes.cc[VSTOP] == 4 && modes.cc[VEOF] == 5 &&
          modes.cc[VEOLALT] == VDISABLE);
    CHECK_EQ(ioctl_get<sgtty_local_chars>(t.slave, TIOCGLTC).word_erase, control_key('W'));

    CHECK_OK(ioctl_set(t.slave, TIOCSETD_43, 2));
    CHECK(ioctl_get(t.slave, TIOCGETD) == 0 && ioctl_get(t.slave, TIOCGETD_43) == 2);
}

TEST(pair_with_short_names)
{
    const auto pair = ioctl_get<ptmget_60>(CHECK_OK(open("/dev/ptm", O_RDWR)), TIOCPTMGET_60);
    CHECK_TEXT(pair.slave_path, "/dev/ttyp0");
    CHECK_TEXT(ioctl_get<ptmget_60>(pair.master, TIOCPTSNAME_60).master_path, "/dev/ptyp0");
    put(pair.master, "hi\r");
    CHECK_TEXT(get(pair.slave), "hi\n");
    get(pair.master);
}

// Where the names are too long for the old record the request fails, and leaves no descriptor open.
TEST(a_pair_whose_names_do_not_fit_is_not_kept)
{
    static constexpr char place[] = "terminals_under_a_name_too_long_for_the_old_record";
    CHECK_OK(mkdir(place, 0755));
    ptyfs_args args = {.version = PTYFS_ARGSVERSION, .gid = 4, .mode = 0620, .flags = 0};
    CHECK_OK(mount(MOUNT_PTYFS, place, 0, &args, sizeof args));
    const int multiplexer = CHECK_OK(open("/dev/ptm", O_RDWR));
    // dup() takes the lowest free number. If that is 4 and the failed request left a descriptor
    // there, the dup() after it would return 5.
    const int lowest_free = CHECK_OK(dup(multiplexer));
    CHECK_OK(close(lowest_free));
    ptmget_60 pair;
    CHECK_ERROR(ioctl(multiplexer, TIOCPTMGET_60, &pair), E2BIG);
    CHECK_EQ(CHECK_OK(dup(multiplexer)), lowest_free);
    CHECK_OK(close(lowest_free));
    CHECK_OK(close(multiplexer));
    CHECK_OK(unmount(place, 0));
}
