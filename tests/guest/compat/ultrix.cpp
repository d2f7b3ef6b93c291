// An Ultrix program, once the system test has rewritten it as ECOFF. Of the run-time it can use only what
// rests on the calls that both systems number alike: exit, read, write, close and kill.
#include "abi/ultrix.h"

#include "abi/compat_files.h"
#include "abi/compat_if.h"
#include "abi/compat_ipc.h"
#include "abi/compat_process.h"
#include "abi/mman.h"
#include "guarded.h"
#include "inet.h"

enum ultrix_call {
    U_FORK = 2,
    U_OPEN = 5,
    U_CREAT = 8,
    U_LSEEK = 19,
    U_GETPID = 20,
    U_MOUNT = 21,
    U_ACCESS = 33,
    U_SYMLINK = 57,
    U_STAT = 38,
    U_LSTAT = 40,
    U_IOCTL = 54,
    U_MMAP = 71,
    U_GETPGRP = 81,
    U_SETPGRP = 82,
    U_FCNTL = 92,
    U_SELECT = 93,
    U_SOCKET = 97,
    U_SETSOCKOPT = 105,
    U_GETSOCKOPT = 118,
    U_SIGVEC = 108,
    U_SIGBLOCK = 109,
    U_SIGSUSPEND = 111,
    U_GETTIMEOFDAY = 116,
    U_STATFS = 160,
    U_UNAME = 179,
    U_SHMSYS = 180,
    U_GETMNT = 184,
    U_SIGPENDING = 187,
    U_WAITPID = 189,
    U_SETSYSINFO = 257,
};

extern "C" {
uint32_t first_gp, call_number;
void ultrix_start();
int ultrix_trap(...);
int ultrix_keeps_registers(int number);
}

static int ultrix(ultrix_call number, auto... arguments)
{
    call_number = number;
    return ultrix_trap(arguments...);
}

static void in_child(auto body)
{
    int status;
    const pid_t parent = ultrix(U_GETPID), child = CHECK_OK(ultrix(U_FORK));
    if (ultrix(U_GETPID) != parent) {
        body();
        exit(0);
    }
    CHECK(ultrix(U_WAITPID, child, &status, 0) == child && status == 0);
}

static void check_files()
{
    char text[8] = {};
    const int fd = CHECK_OK(ultrix(U_OPEN, "/where", O_RDWR, 0));
    CHECK_OK(read(fd, text, sizeof(text) - 1));
    CHECK_TEXT(text, "emul");

    guarded<stat43> status;
    guarded<ultrix_statfs> file_system;
    guarded<ultrix_mount_info> mounted;
    CHECK(ultrix(U_STAT, "/bin/sh", &status) == 0 && S_ISREG(status->st_mode));
    CHECK(ultrix(U_STATFS, "/bin", &file_system) == 0 && file_system->f_bsize == 1024);
    CHECK_EQ(ultrix(U_GETMNT, nullptr, &mounted, 0, ULTRIX_NOSTAT_ONE, "/bin"), 0);
    CHECK_EQ(ultrix(U_GETMNT, nullptr, &mounted, 0, ULTRIX_STAT_ONE, "/"), 1);
    CHECK(mounted->type == ULTRIX_FS_UFS && int(mounted->blocks) == file_system->f_blocks);

    // Calls that only forward: created files are cut to nothing and opened for writing only.
    const int made = CHECK_OK(ultrix(U_CREAT, "/tmp/made", 0640));
    CHECK(write(made, "abc", 3) == 3 && read(made, text, 1) == -1);
    CHECK(ultrix(U_LSTAT, "/tmp/made", &status) == 0 && status->st_size == 3 &&
          (status->st_mode & 0777) == 0640);
    CHECK(ultrix(U_CREAT, "/tmp/made", 0600) >= 0 && ultrix(U_STAT, "/tmp/made", &status) == 0 &&
          status->st_size == 0);
    CHECK(ultrix(U_ACCESS, "/bin/sh", X_OK) == 0 && ultrix(U_SETSYSINFO, 0) == 0);
    CHECK_ERROR(ultrix(U_ACCESS, "/absent", F_OK), ENOENT);

    // A link in the emulation's tree that leads nowhere: the path is then tried, as it was given, from the
    // real root. An earlier run of the program may have made the link.
    ultrix(U_SYMLINK, "absent", "/hop");
    CHECK(ultrix(U_LSTAT, "/hop", &status) == 0 && S_ISLNK(status->st_mode));
    const int hop = CHECK_OK(ultrix(U_OPEN, "/hop/where", O_RDONLY, 0));
    memset(text, 0, sizeof(text));
    CHECK(read(hop, text, sizeof(text) - 1) == 6 && close(hop) == 0);
    CHECK_TEXT(text, "native");

    ultrix_flock lock = {ULTRIX_F_WRLCK, SEEK_SET, 1, 2};
    CHECK_OK(ultrix(U_FCNTL, fd, F_SETLK, &lock));
    in_child([&] {
        lock = {ULTRIX_F_RDLCK};
        CHECK(ultrix(U_FCNTL, fd, F_GETLK, &lock) == 0 && lock.l_type == ULTRIX_F_WRLCK && lock.l_len == 2);
    });
    // A lock that starts past what the structure can say cannot be reported.
    CHECK(ultrix(U_LSEEK, fd, INT32_MAX, SEEK_SET) == INT32_MAX);
    lock = {ULTRIX_F_WRLCK, SEEK_CUR, INT32_MAX, 1};
    CHECK_OK(ultrix(U_FCNTL, fd, F_SETLK, &lock));
    in_child([&] {
        lock = {ULTRIX_F_WRLCK, SEEK_SET, 4, 0};
        CHECK_ERROR(ultrix(U_FCNTL, fd, F_GETLK, &lock), EOVERFLOW);
    });

    CHECK_ERROR(ultrix(U_MMAP, 0, 4, PROT_READ, MAP_SHARED, fd, 0), EINVAL);
    CHECK_TEXT(reinterpret_cast<char*>(
                   CHECK_OK(ultrix(U_MMAP, 0, 4, PROT_READ, MAP_SHARED | ULTRIX_MAP_NEW, fd, 0))),
               "emul");
}

static void check_terminal()
{
    constexpr uint32_t ULTRIX_ICANON = 0x2;
    guarded<ultrix_termios> before, after;
    guarded<ultrix_termio> short_modes;
    CHECK_OK(ultrix(U_IOCTL, STDIN, ULTRIX_TCGETP, &before));
    CHECK(before->cc[0] == '\3' && before->cc[5] == 0 && (before->lflag & ULTRIX_ICANON));

    // Had the two counts been taken for characters that are switched off, this read would wait for 255 bytes.
    ultrix_termios polling = *&before;
    polling.lflag &= ~ULTRIX_ICANON;
    polling.cc[ULTRIX_VMIN] = polling.cc[ULTRIX_VTIME] = 0;
    char byte;
    CHECK(ultrix(U_IOCTL, STDIN, ULTRIX_TCSADRAIN, &polling) == 0 && read(STDIN, &byte, 1) == 0);
    CHECK(ultrix(U_IOCTL, STDIN, ULTRIX_TCGETA, &short_modes) == 0 && short_modes->lflag == polling.lflag);
    CHECK(ultrix(U_IOCTL, STDIN, ULTRIX_TCSETA, &short_modes) == 0 &&
          ultrix(U_IOCTL, STDIN, ULTRIX_TCGETP, &after) == 0);
    CHECK_EQ(memcmp(&after, &polling, sizeof(polling)), 0);
    CHECK_OK(ultrix(U_IOCTL, STDIN, ULTRIX_TCSANOW, &before));

    CHECK_OK(ultrix(U_OPEN, "/dev/ptyp0", O_RDWR | O_NOCTTY, 0));
    in_child([] {
        CHECK(ultrix(U_SETPGRP, 0, 0) != -1 && ultrix(U_GETPGRP) == ultrix(U_GETPID));
        CHECK_OK(ultrix(U_OPEN, "/dev/ttyp0", O_RDWR | O_NOCTTY, 0));
        CHECK_ERROR(ultrix(U_OPEN, "/dev/tty", O_RDWR | O_NOCTTY, 0), ENXIO);
        CHECK_OK(ultrix(U_OPEN, "/dev/ttyp0", O_RDWR, 0));
        CHECK_OK(ultrix(U_OPEN, "/dev/tty", O_RDWR, 0));
    });
}

static void check_signals()
{
    static volatile int handled;
    constexpr uint32_t MASK = 1 << (SIGUSR1 - 1);
    const sigaction13 vector = {reinterpret_cast<uintptr_t>(+[] { handled = 1; }), 0, ULTRIX_SV_OLDSIG};
    uint32_t pending;
    CHECK(ultrix(U_SIGVEC, SIGUSR1, &vector, nullptr) == 0 && ultrix(U_SIGBLOCK, MASK) == 0);
    CHECK(kill(ultrix(U_GETPID), SIGUSR1) == 0 && ultrix(U_SIGPENDING, &pending) == 0 && pending == MASK);
    CHECK_ERROR(ultrix(U_SIGSUSPEND, 0), EINTR);
    CHECK(handled && ultrix(U_SIGBLOCK, 0) == MASK);
}

// The segment's mode must count, or nobody but root could attach it.
static void check_shared_memory()
{
    guarded<shmid_ds14> status;
    const int segment = CHECK_OK(ultrix(U_SHMSYS, ULTRIX_SHMGET, IPC_PRIVATE, 100, IPC_CREAT | 0640));
    CHECK_OK(ultrix(U_SHMSYS, ULTRIX_SHMAT, segment, 0, 0));
    CHECK_OK(ultrix(U_SHMSYS, ULTRIX_SHMCTL, segment, IPC_STAT, &status));
    CHECK(status->shm_nattch == 1 && (status->perm.mode & ACCESSPERMS) == 0640);
}

// The interface list in the form Ultrix asks for is today's old list, and the requests it never had fail.
static void check_interfaces()
{
    constexpr ioctl_word ULTRIX_SIOCGIFCONF = 0xc0086914, ULTRIX_SIOCSIFMEM = 0x8020691a;
    const int fd = CHECK_OK(ultrix(U_SOCKET, AF_LOCAL, SOCK_DGRAM, 0));
    static uint8_t ultrix_list[1024], native_list[1024];
    guarded<oifconf> asked, native;
    asked->ifc_len = sizeof(ultrix_list);
    asked->ifc_buf = ultrix_list;
    native->ifc_len = sizeof(native_list);
    native->ifc_buf = native_list;
    CHECK_OK(ultrix(U_IOCTL, fd, ULTRIX_SIOCGIFCONF, &asked));
    CHECK_OK(ultrix(U_IOCTL, fd, OSIOCGIFCONF, &native));
    CHECK(asked->ifc_len == native->ifc_len && asked->ifc_len >= int(sizeof(oifreq)));
    CHECK(memcmp(ultrix_list, native_list, asked->ifc_len) == 0);
    guarded<oifreq> request;
    memset(&request, 0, sizeof(oifreq));
    CHECK(ultrix(U_IOCTL, fd, ULTRIX_SIOCSIFMEM, &request) == -1);
    close(fd);
}

// Ultrix numbers the multicast options of IP 2 to 6, where today's are 9 to 13: set in the old numbering,
// they read back in the new.
static void check_ip_options()
{
    constexpr int ULTRIX_IP_MULTICAST_TTL = 3, ULTRIX_IP_MULTICAST_LOOP = 4;
    const int fd = CHECK_OK(ultrix(U_SOCKET, AF_INET, SOCK_DGRAM, 0));
    const uint8_t ttl = 7, loop = 0;
    CHECK_OK(ultrix(U_SETSOCKOPT, fd, IPPROTO_IP, ULTRIX_IP_MULTICAST_TTL, &ttl, sizeof ttl));
    CHECK_OK(ultrix(U_SETSOCKOPT, fd, IPPROTO_IP, ULTRIX_IP_MULTICAST_LOOP, &loop, sizeof loop));
    guarded<uint8_t> value;
    guarded<socklen_t> size;
    *&size = sizeof(uint8_t);
    CHECK_OK(ultrix(U_GETSOCKOPT, fd, IPPROTO_IP, IP_MULTICAST_TTL, &value, &size));
    CHECK_EQ(*&value, 7);
    *&size = sizeof(uint8_t);
    CHECK_OK(ultrix(U_GETSOCKOPT, fd, IPPROTO_IP, IP_MULTICAST_LOOP, &value, &size));
    CHECK_EQ(*&value, 0);
    close(fd);
}

// Mounts a version 2 export as an Ultrix program does, and shows a file in it: "nfs SERVER HANDLE DIRECTORY
// HOST:/PATH", with the handle in hexadecimal.
static void mount_nfs(char** argv)
{
    static uint8_t handle[32];
    for (size_t i = 0; i < sizeof handle; ++i) {
        char pair[3] = {argv[3][2 * i], argv[3][2 * i + 1], 0};
        handle[i] = uint8_t(strtoul(pair, nullptr, 16));
    }
    static sockaddr_in server;
    CHECK(inet_parse(argv[2], &server.sin_addr));
    server = inet_sockaddr(server.sin_addr, 2049);
    static ultrix_nfs_args args = {&server, handle, 0, 8192, 8192, 10, 3, argv[5], {}};
    CHECK_OK(ultrix(U_MOUNT, argv[4], argv[4], 0, ULTRIX_FS_NFS, &args));
    char path[256];
    snprintf(path, sizeof path, "%s/file", argv[4]);
    guarded<stat43> status;
    CHECK_OK(ultrix(U_STAT, path, &status));
    printf("ultrix nfs %s size %d\n", path, int(status->st_size));
}

int main(int argc, char** argv)
{
    asm("" ::"r"(ultrix_start)); // keeps it in the program
    if (argc == 6 && strcmp(argv[1], "nfs") == 0) {
        mount_nfs(argv);
        return 0;
    }
    if (strcmp(argv[argc - 1], "crash") == 0)
        kill(ultrix(U_GETPID), SIGABRT);
    // More memory than the machine has, of which one page in sixteen is touched: its core must not need the
    // rest.
    if (strcmp(argv[argc - 1], "sparse") == 0) {
        constexpr size_t SPARSE_SIZE = 4 << 20, STRIDE = 64 << 10;
        auto* memory = reinterpret_cast<volatile char*>(CHECK_OK(ultrix(
            U_MMAP, 0, SPARSE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON | ULTRIX_MAP_NEW, -1, 0)));
        for (size_t offset = 0; offset < SPARSE_SIZE; offset += STRIDE)
            memory[offset] = 's';
        kill(ultrix(U_GETPID), SIGABRT);
    }
    // A file shorter than its mapping: the pages past its end cannot be read, and its core must still be
    // written.
    if (strcmp(argv[argc - 1], "past_end") == 0) {
        constexpr size_t MAPPED_SIZE = 16 << 10; // four pages
        const int fd = CHECK_OK(ultrix(U_OPEN, "/mapped", O_RDWR, 0));
        auto* memory = reinterpret_cast<volatile char*>(CHECK_OK(
            ultrix(U_MMAP, 0, MAPPED_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | ULTRIX_MAP_NEW, fd, 0)));
        memory[1] = 'e';
        kill(ultrix(U_GETPID), SIGABRT);
    }
    check_files();
    check_terminal();
    check_signals();
    check_shared_memory();
    check_interfaces();
    check_ip_options();
    CHECK_EQ(ultrix_keeps_registers(U_GETPID), 0); // its programs were built for a kernel that gave them back

    guarded<timeval50> now;
    guarded<ultrix_utsname> names;
    guarded<uint32_t[8]> descriptors;
    const timeval50 at_once = {};
    memset(&descriptors, 0, sizeof(uint32_t[8]));
    CHECK_EQ(ultrix(U_SELECT, 1000, &descriptors, nullptr, nullptr, &at_once), 0);
    CHECK(ultrix(U_GETTIMEOFDAY, &now, nullptr) == 0 && ultrix(U_UNAME, &names) == 0);
    printf("gp %x, %s, %s %s, time %d\n", first_gp, argv[argc - 1], names->sysname, names->version,
           now->tv_sec);
    return 0;
}
