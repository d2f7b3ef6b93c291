// The file store of a Topfield digital video recorder, as a character device. The recorder speaks packets
// over a bulk pair: a length, a CRC-16 and a command, then data, every 16-bit pair byte-swapped on the wire.
// Ioctls send single requests or start a directory listing, a file read or a file write; read() and write()
// then carry the listing or the file, in a small state machine per device.
//
// Packets are built here big-endian, as the recorder's protocol has them, and swapped just before they go;
// received ones are swapped back in place. Open, close, read, write and ioctl count themselves in the
// reference count, so that detach can wait until they left.
#include "abi/utoppy.h"
#include "abi/errno.h"
#include "arch/mips/copy.h"
#include "dev/usb/usbdivar.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/device/devsw.h"
#include "kern/fd/uio.h"
#include "kern/log/printf.h"
#include "kern/vfs/vnode.h"

#include <cstring>

extern cfdriver utoppy_cd;
extern const cdevsw utoppy_cdevsw;

namespace {

constexpr uint16_t UTOPPY_VENDOR = 0x11db, UTOPPY_PRODUCT = 0x1000;
constexpr usb_devno utoppy_devs[] = {{UTOPPY_VENDOR, UTOPPY_PRODUCT}};

constexpr size_t UTOPPY_XFER = 4096, UTOPPY_PACKET = 65536, UTOPPY_MAX_PACKET = 65535;
constexpr size_t HEADER = 8, DATA_MAX = UTOPPY_PACKET - HEADER;
constexpr size_t WRITE_PIECE = 65516; // the data of one file-data packet
constexpr size_t PATH_MAX_BYTES = 95;
constexpr size_t WIRE_DIRENT = 114;
constexpr uint32_t SHORT_TIMEOUT_MS = 500, LONG_TIMEOUT_MS = 10'000;

enum : uint16_t {
    CMD_FAILURE = 0x0001,
    CMD_SUCCESS = 0x0002,
    CMD_CANCEL = 0x0003,
    CMD_READY = 0x0100,
    CMD_RESET = 0x0101,
    CMD_TURBO = 0x0102,
    CMD_HDD_SIZE = 0x1000,
    RESP_HDD_SIZE = 0x1001,
    CMD_READDIR = 0x1002,
    RESP_READDIR = 0x1003,
    RESP_READDIR_END = 0x1004,
    CMD_DELETE = 0x1005,
    CMD_RENAME = 0x1006,
    CMD_MKDIR = 0x1007,
    CMD_FILE = 0x1008,
    FILE_HEADER = 0x1009,
    FILE_DATA = 0x100a,
    FILE_END = 0x100b,
};
constexpr uint8_t FILE_WRITE = 0, FILE_READ = 1;
constexpr uint8_t WIRE_DIRECTORY = 1, WIRE_FILE = 2;

constexpr uint32_t MJD_1970 = 40587, SECONDS_PER_DAY = 86400;

enum : int { STATE_CLOSED, STATE_OPENING, STATE_IDLE, STATE_READDIR, STATE_READFILE, STATE_WRITEFILE };

} // namespace

struct utoppy_softc {
    device* sc_dev;
    usbd_device* sc_udev;
    usbd_interface* sc_iface;
    bool sc_dying;
    int sc_refcnt;
    int sc_state;
    bool sc_turbo_mode;

    int sc_out;
    usbd_pipe* sc_out_pipe;
    usbd_xfer* sc_out_xfer;
    uint8_t* sc_out_buf;
    uint8_t* sc_out_data; // the packet being built, from open to close
    size_t sc_out_len;    // its data bytes

    int sc_in;
    usbd_pipe* sc_in_pipe;
    usbd_xfer* sc_in_xfer;
    uint8_t* sc_in_buf;
    uint8_t* sc_in_data; // the packet received last
    size_t sc_in_len;    // its data bytes not read yet
    size_t sc_in_offset; // where they start

    uint64_t sc_wr_offset;
    uint64_t sc_wr_size;
};

namespace {

utoppy_softc* unit_of(dev_t dev) { return device_lookup_private<utoppy_softc>(&utoppy_cd, minor(dev)); }

// Enters the driver for the lifetime of the object; detach waits for everyone to leave.
class inside {
public:
    explicit inside(utoppy_softc* sc) : sc_(sc) { sc_->sc_refcnt++; }
    ~inside()
    {
        const int s = splsoftserial();
        if (--sc_->sc_refcnt < 0)
            usb_detach_wakeupold(sc_->sc_dev);
        splx(s);
    }
    inside(const inside&) = delete;
    inside& operator=(const inside&) = delete;

private:
    utoppy_softc* sc_;
};

int utoppy_errno(usbd_status status)
{
    switch (status) {
    case USBD_NORMAL_COMPLETION:
        return 0;
    case USBD_IN_PROGRESS:
        return EINPROGRESS;
    case USBD_PENDING_REQUESTS:
        return EALREADY;
    case USBD_NOT_STARTED:
        return EAGAIN;
    case USBD_INVAL:
        return EINVAL;
    case USBD_NOMEM:
        return ENOMEM;
    case USBD_CANCELLED:
        return ECONNRESET;
    case USBD_BAD_ADDRESS:
        return EFAULT;
    case USBD_IN_USE:
        return EBUSY;
    case USBD_NO_ADDR:
        return EADDRNOTAVAIL;
    case USBD_SET_ADDR_FAILED:
        return ENETDOWN;
    case USBD_NO_POWER:
        return EIO;
    case USBD_TOO_DEEP:
        return EMLINK;
    case USBD_IOERROR:
        return EIO;
    case USBD_NOT_CONFIGURED:
        return ENXIO;
    case USBD_TIMEOUT:
        return ETIMEDOUT;
    case USBD_SHORT_XFER:
        return EBADMSG;
    case USBD_STALLED:
        return EHOSTDOWN;
    case USBD_INTERRUPTED:
        return EINTR;
    default:
        return EFAULT;
    }
}

// CRC-16 with the reflected polynomial 0xA001, initial value 0 and no final XOR.
uint16_t crc16_step(uint16_t crc, uint8_t byte)
{
    crc ^= byte;
    for (int bit = 0; bit < 8; bit++)
        crc = crc & 1 ? uint16_t((crc >> 1) ^ 0xa001) : uint16_t(crc >> 1);
    return crc;
}

uint16_t get_be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get_be32(const uint8_t* p) { return uint32_t(get_be16(p)) << 16 | get_be16(p + 2); }
uint64_t get_be64(const uint8_t* p) { return uint64_t(get_be32(p)) << 32 | get_be32(p + 4); }

// Building a packet's data

void begin(utoppy_softc* sc) { sc->sc_out_len = 0; }

void add_bytes(utoppy_softc* sc, const void* bytes, size_t length)
{
    memcpy(sc->sc_out_data + HEADER + sc->sc_out_len, bytes, length);
    sc->sc_out_len += length;
}

void add_be(utoppy_softc* sc, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; i--) {
        const uint8_t byte = uint8_t(value >> (8 * i));
        add_bytes(sc, &byte, 1);
    }
}

// A path from the caller with '/' turned into '\', its NUL and, where the data would end at an odd
// length, a zero byte more; with `counted` a 16-bit count of those bytes before it.
int utoppy_add_path(utoppy_softc* sc, const char* user_path, bool counted)
{
    char path[PATH_MAX_BYTES];
    size_t copied;
    TRY(copyinstr(user_ptr<const void>(user_path), path, sizeof path, &copied));
    if (copied <= 1)
        return EINVAL;
    for (size_t i = 0; i < copied; i++)
        if (path[i] == '/')
            path[i] = '\\';
    size_t length = copied;
    if ((sc->sc_out_len + (counted ? 2 : 0) + length) & 1)
        length++;
    if (counted)
        add_be(sc, length, 2);
    add_bytes(sc, path, copied);
    if (length > copied)
        add_be(sc, 0, 1);
    return 0;
}

// Sending and receiving

int utoppy_send_packet(utoppy_softc* sc, uint16_t command, uint32_t timeout)
{
    const size_t size = HEADER + sc->sc_out_len;
    size_t padded = (size + 1) & ~size_t(1);
    if (padded % 64 == 0)
        padded += 2; // so that the transfer does not end at a packet boundary
    if (padded >= UTOPPY_MAX_PACKET)
        return EINVAL;
    uint8_t* p = sc->sc_out_data;
    uint16_t crc = 0;
    for (uint8_t byte : {uint8_t(0), uint8_t(0), uint8_t(command >> 8), uint8_t(command)})
        crc = crc16_step(crc, byte);
    uint8_t* data = p + HEADER;
    for (size_t i = 0; i < sc->sc_out_len; i += 2) {
        crc = crc16_step(crc, data[i]);
        if (i + 1 < sc->sc_out_len) {
            crc = crc16_step(crc, data[i + 1]);
            std::swap(data[i], data[i + 1]);
        } else {
            data[i + 1] = data[i]; // the odd last byte, in the second byte of its pair
        }
    }
    p[0] = uint8_t(size);
    p[1] = uint8_t(size >> 8);
    p[2] = uint8_t(crc);
    p[3] = uint8_t(crc >> 8);
    p[4] = p[5] = 0;
    p[6] = uint8_t(command);
    p[7] = uint8_t(command >> 8);
    for (size_t done = 0; done < padded;) {
        uint32_t piece = uint32_t(min(padded - done, UTOPPY_XFER));
        memcpy(sc->sc_out_buf, p + done, piece);
        if (usbd_status status =
                usbd_bulk_transfer(sc->sc_out_xfer, sc->sc_out_pipe, 0, timeout, sc->sc_out_buf, &piece))
            return utoppy_errno(status);
        done += piece;
    }
    return 0;
}

int send_simple(utoppy_softc* sc, uint16_t command, uint32_t timeout)
{
    begin(sc);
    return utoppy_send_packet(sc, command, timeout);
}

int utoppy_recv_packet(utoppy_softc* sc, uint16_t* response, uint32_t timeout)
{
    size_t got = 0;
    for (;;) {
        uint32_t piece = uint32_t(min(UTOPPY_MAX_PACKET - got, UTOPPY_XFER));
        if (usbd_status status = usbd_bulk_transfer(sc->sc_in_xfer, sc->sc_in_pipe, USBD_SHORT_XFER_OK,
                                                    timeout, sc->sc_in_buf, &piece))
            return utoppy_errno(status);
        memcpy(sc->sc_in_data + got, sc->sc_in_buf, piece);
        got += piece;
        if (piece < UTOPPY_XFER || got >= UTOPPY_MAX_PACKET)
            break;
    }
    uint8_t* p = sc->sc_in_data;
    if (got < HEADER)
        return EIO;
    const size_t length = size_t(p[0] | p[1] << 8);
    // A length below the header's would make the data's length negative.
    if (length < HEADER || got < length)
        return EIO;
    const uint16_t crc = uint16_t(p[2] | p[3] << 8);
    *response = uint16_t(p[7] << 8 | p[6]);
    if (*response == FILE_DATA)
        (void)send_simple(sc, CMD_SUCCESS, SHORT_TIMEOUT_MS);
    uint16_t computed = 0;
    for (uint8_t byte : {uint8_t(0), uint8_t(0), uint8_t(*response >> 8), uint8_t(*response)})
        computed = crc16_step(computed, byte);
    uint8_t* data = p + HEADER;
    const size_t n = length - HEADER;
    for (size_t i = 0; i < n; i += 2) {
        if (i + 1 < n)
            std::swap(data[i], data[i + 1]);
        computed = crc16_step(computed, data[i]);
        if (i + 1 < n)
            computed = crc16_step(computed, data[i + 1]);
    }
    sc->sc_in_len = n;
    sc->sc_in_offset = 0;
    return computed == crc ? 0 : EBADMSG;
}

// Receives an answer, sending the failure packet for a damaged one.
int receive(utoppy_softc* sc, uint16_t* response, uint32_t timeout)
{
    const int error = utoppy_recv_packet(sc, response, timeout);
    if (error == EBADMSG)
        (void)send_simple(sc, CMD_FAILURE, SHORT_TIMEOUT_MS);
    return error;
}

// Receives an answer that must be success.
int expect_success(utoppy_softc* sc, uint32_t timeout)
{
    uint16_t response;
    TRY(receive(sc, &response, timeout));
    return response == CMD_SUCCESS ? 0 : EIO;
}

int utoppy_turbo_mode(utoppy_softc* sc, int flag)
{
    begin(sc);
    add_be(sc, uint32_t(flag), 4);
    TRY(utoppy_send_packet(sc, CMD_TURBO, SHORT_TIMEOUT_MS));
    return expect_success(sc, SHORT_TIMEOUT_MS);
}

int utoppy_cancel(utoppy_softc* sc)
{
    for (int attempt = 0; attempt < 3; attempt++) {
        if (send_simple(sc, CMD_CANCEL, SHORT_TIMEOUT_MS))
            continue;
        uint16_t response;
        const int error = utoppy_recv_packet(sc, &response, SHORT_TIMEOUT_MS);
        if (error == EBADMSG) {
            (void)send_simple(sc, CMD_FAILURE, SHORT_TIMEOUT_MS);
            continue;
        }
        if (error == 0) {
            (void)utoppy_turbo_mode(sc, 0);
            sc->sc_state = STATE_IDLE;
            return 0;
        }
    }
    return ETIMEDOUT;
}

// Ends an operation that failed: the recorder is told to cancel, and the error stands.
int failed(utoppy_softc* sc, int error)
{
    (void)utoppy_cancel(sc);
    return error;
}

// Directory listing

int utoppy_readdir_next(utoppy_softc* sc)
{
    uint16_t response;
    const int error = receive(sc, &response, LONG_TIMEOUT_MS);
    if (error)
        return failed(sc, error);
    switch (response) {
    case RESP_READDIR:
        if (int ack = send_simple(sc, CMD_SUCCESS, LONG_TIMEOUT_MS))
            return failed(sc, ack);
        sc->sc_state = STATE_READDIR;
        return 0;
    case RESP_READDIR_END:
        (void)send_simple(sc, CMD_SUCCESS, SHORT_TIMEOUT_MS);
        sc->sc_state = STATE_IDLE;
        sc->sc_in_len = 0;
        return 0;
    default:
        sc->sc_state = STATE_IDLE;
        return EIO;
    }
}

uint64_t entry_time(const uint8_t* wire)
{
    const uint16_t day = get_be16(wire);
    const uint8_t hour = wire[2], minute = wire[3], second = wire[4];
    if (day == 0xffff && hour == 0xff && minute == 0xff && second == 0xff)
        return 0;
    const uint32_t since = day < MJD_1970 ? 0 : day - MJD_1970;
    return uint64_t(since) * SECONDS_PER_DAY + hour * 3600u + minute * 60u + second;
}

void convert_entry(const uint8_t* wire, utoppy_dirent* entry)
{
    *entry = {};
    entry->ud_mtime = entry_time(wire);
    entry->ud_type = wire[5] == WIRE_DIRECTORY ? UTOPPY_DIRENT_DIRECTORY
                     : wire[5] == WIRE_FILE    ? UTOPPY_DIRENT_FILE
                                               : UTOPPY_DIRENT_UNKNOWN;
    entry->ud_size = get_be64(wire + 6);
    memcpy(entry->ud_path, wire + 14, UTOPPY_NAME_SIZE);
    entry->ud_path[UTOPPY_NAME_SIZE - 1] = '\0';
    entry->ud_attributes = get_be32(wire + 14 + UTOPPY_NAME_SIZE);
}

int read_directory(utoppy_softc* sc, uio* io)
{
    while (io->resid >= sizeof(utoppy_dirent) && sc->sc_state == STATE_READDIR) {
        if (sc->sc_in_len < WIRE_DIRENT) {
            TRY(utoppy_readdir_next(sc));
            continue;
        }
        utoppy_dirent entry;
        convert_entry(sc->sc_in_data + HEADER + sc->sc_in_offset, &entry);
        sc->sc_in_offset += WIRE_DIRENT;
        sc->sc_in_len -= WIRE_DIRENT;
        TRY(uiomove(&entry, sizeof entry, io));
    }
    return 0;
}

// File transfers

int utoppy_readfile_next(utoppy_softc* sc)
{
    uint16_t response;
    int error = receive(sc, &response, LONG_TIMEOUT_MS);
    if (error)
        return failed(sc, error);
    switch (response) {
    case FILE_HEADER:
        if ((error = send_simple(sc, CMD_SUCCESS, LONG_TIMEOUT_MS)) != 0)
            return failed(sc, error);
        sc->sc_in_len = 0;
        return 0;
    case FILE_DATA: // acknowledged as it came
        if (sc->sc_in_len < 8)
            return failed(sc, EBADMSG);
        sc->sc_in_offset = 8;
        sc->sc_in_len -= 8;
        return 0;
    case FILE_END:
        (void)send_simple(sc, CMD_SUCCESS, SHORT_TIMEOUT_MS);
        [[fallthrough]];
    case CMD_SUCCESS:
        sc->sc_state = STATE_IDLE;
        sc->sc_in_len = 0;
        (void)utoppy_turbo_mode(sc, 0);
        return 0;
    default:
        return failed(sc, EIO);
    }
}

int read_file(utoppy_softc* sc, uio* io)
{
    while (io->resid > 0 && sc->sc_state == STATE_READFILE) {
        if (sc->sc_in_len == 0) {
            TRY(utoppy_readfile_next(sc));
            continue;
        }
        const size_t n = min(io->resid, sc->sc_in_len);
        TRY(uiomove(sc->sc_in_data + HEADER + sc->sc_in_offset, n, io));
        sc->sc_in_offset += n;
        sc->sc_in_len -= n;
    }
    return 0;
}

int start_file(utoppy_softc* sc, uint8_t mode, const char* path, uint64_t offset)
{
    TRY(utoppy_turbo_mode(sc, sc->sc_turbo_mode));
    begin(sc);
    add_be(sc, mode, 1);
    TRY(utoppy_add_path(sc, path, true));
    add_be(sc, offset, 8);
    return utoppy_send_packet(sc, CMD_FILE, LONG_TIMEOUT_MS);
}

int start_write(utoppy_softc* sc, const utoppy_writefile& w)
{
    TRY(start_file(sc, FILE_WRITE, w.uw_path, w.uw_offset));
    TRY(expect_success(sc, LONG_TIMEOUT_MS));
    begin(sc);
    const uint64_t days = w.uw_mtime / SECONDS_PER_DAY + MJD_1970;
    const uint32_t rest = uint32_t(w.uw_mtime % SECONDS_PER_DAY);
    add_be(sc, days, 2);
    add_be(sc, rest / 3600, 1);
    add_be(sc, rest / 60 % 60, 1);
    add_be(sc, rest % 60, 1);
    add_be(sc, WIRE_FILE, 1);
    add_be(sc, w.uw_size, 8);
    // The name is the converted path, cut or padded to its field.
    const size_t name_at = sc->sc_out_len;
    TRY(utoppy_add_path(sc, w.uw_path, false));
    uint8_t* name = sc->sc_out_data + HEADER + name_at;
    const size_t written = sc->sc_out_len - name_at;
    if (written < UTOPPY_NAME_SIZE)
        memset(name + written, 0, UTOPPY_NAME_SIZE - written);
    sc->sc_out_len = name_at + UTOPPY_NAME_SIZE;
    add_be(sc, 0, 4); // attributes
    TRY(utoppy_send_packet(sc, FILE_HEADER, LONG_TIMEOUT_MS));
    TRY(expect_success(sc, LONG_TIMEOUT_MS));
    sc->sc_wr_offset = w.uw_offset;
    sc->sc_wr_size = w.uw_size;
    sc->sc_state = STATE_WRITEFILE;
    return 0;
}

int write_file(utoppy_softc* sc, uio* io)
{
    while (io->resid > 0 && sc->sc_wr_size > 0) {
        const size_t n = size_t(min<uint64_t>(min<uint64_t>(io->resid, sc->sc_wr_size), WRITE_PIECE));
        begin(sc);
        add_be(sc, sc->sc_wr_offset, 8);
        TRY(uiomove(sc->sc_out_data + HEADER + sc->sc_out_len, n, io));
        sc->sc_out_len += n;
        if (int error = utoppy_send_packet(sc, FILE_DATA, LONG_TIMEOUT_MS))
            return failed(sc, error);
        if (int error = expect_success(sc, LONG_TIMEOUT_MS))
            return failed(sc, error == EBADMSG ? EBADMSG : EIO);
        sc->sc_wr_offset += n;
        sc->sc_wr_size -= n;
    }
    if (sc->sc_wr_size == 0) {
        uint16_t response;
        if (int error = send_simple(sc, FILE_END, LONG_TIMEOUT_MS); error == 0) {
            if ((error = receive(sc, &response, LONG_TIMEOUT_MS)) != 0)
                return failed(sc, error);
        } else {
            return failed(sc, error);
        }
        sc->sc_state = STATE_IDLE;
    }
    return 0;
}

// The character device

void free_buffers(utoppy_softc* sc)
{
    if (uint8_t* p = std::exchange(sc->sc_out_data, nullptr))
        kmem_free(p, UTOPPY_PACKET);
    if (uint8_t* p = std::exchange(sc->sc_in_data, nullptr))
        kmem_free(p, UTOPPY_PACKET);
}

int utoppyopen(dev_t dev, int, int, lwp*)
{
    utoppy_softc* sc = unit_of(dev);
    if (sc == nullptr || sc->sc_iface == nullptr || sc->sc_dying)
        return ENXIO;
    if (sc->sc_state != STATE_CLOSED)
        return EBUSY;
    inside held(sc);
    sc->sc_state = STATE_OPENING;
    sc->sc_turbo_mode = false;
    sc->sc_out_data = static_cast<uint8_t*>(kmem_alloc(UTOPPY_PACKET, KM_SLEEP));
    sc->sc_in_data = static_cast<uint8_t*>(kmem_alloc(UTOPPY_PACKET, KM_SLEEP));
    int error = utoppy_cancel(sc);
    if (error == 0 && (error = send_simple(sc, CMD_READY, LONG_TIMEOUT_MS)) == 0)
        error = expect_success(sc, LONG_TIMEOUT_MS);
    if (error) {
        free_buffers(sc);
        sc->sc_state = STATE_CLOSED;
        return error;
    }
    sc->sc_state = STATE_IDLE;
    return 0;
}

int utoppyclose(dev_t dev, int, int, lwp*)
{
    utoppy_softc* sc = unit_of(dev);
    if (sc == nullptr || sc->sc_state < STATE_IDLE)
        return 0;
    inside held(sc);
    if (sc->sc_out_data && !sc->sc_dying)
        (void)utoppy_cancel(sc);
    for (usbd_pipe* pipe : {sc->sc_out_pipe, sc->sc_in_pipe})
        if (pipe)
            usbd_abort_pipe(pipe);
    free_buffers(sc);
    sc->sc_state = STATE_CLOSED;
    return 0;
}

int utoppyread(dev_t dev, uio* io, int)
{
    utoppy_softc* sc = unit_of(dev);
    if (sc == nullptr || sc->sc_dying)
        return EIO;
    inside held(sc);
    switch (sc->sc_state) {
    case STATE_READDIR:
        return read_directory(sc, io);
    case STATE_READFILE:
        return read_file(sc, io);
    case STATE_WRITEFILE:
        return EBUSY;
    default:
        return 0; // the end of the listing or the file
    }
}

int utoppywrite(dev_t dev, uio* io, int)
{
    utoppy_softc* sc = unit_of(dev);
    if (sc == nullptr || sc->sc_dying)
        return EIO;
    inside held(sc);
    if (sc->sc_state == STATE_IDLE)
        return 0;
    if (sc->sc_state != STATE_WRITEFILE)
        return EIO;
    return write_file(sc, io);
}

// One request whose answer must be success.
int request(utoppy_softc* sc, uint16_t command)
{
    if (int error = utoppy_send_packet(sc, command, LONG_TIMEOUT_MS))
        return failed(sc, error);
    if (int error = expect_success(sc, LONG_TIMEOUT_MS))
        return failed(sc, error);
    return 0;
}

int path_request(utoppy_softc* sc, uint16_t command, const char* path, bool counted)
{
    begin(sc);
    TRY(utoppy_add_path(sc, path, counted));
    return request(sc, command);
}

int disk_stats(utoppy_softc* sc, utoppy_stats* stats)
{
    if (int error = send_simple(sc, CMD_HDD_SIZE, LONG_TIMEOUT_MS))
        return failed(sc, error);
    uint16_t response;
    if (int error = receive(sc, &response, LONG_TIMEOUT_MS))
        return failed(sc, error);
    if (response != RESP_HDD_SIZE || sc->sc_in_len < 8)
        return failed(sc, EIO);
    const uint8_t* data = sc->sc_in_data + HEADER;
    stats->us_hdd_size = uint64_t(get_be32(data)) * 1024;
    stats->us_hdd_free = uint64_t(get_be32(data + 4)) * 1024;
    return 0;
}

int utoppyioctl(dev_t dev, ioctl_word cmd, void* data, int, lwp*)
{
    utoppy_softc* sc = unit_of(dev);
    if (sc == nullptr || sc->sc_dying)
        return EIO;
    inside held(sc);
    if (cmd == UTOPPYIOCANCEL)
        return utoppy_cancel(sc);
    if (sc->sc_state != STATE_IDLE)
        return EBUSY;
    switch (cmd) {
    case UTOPPYIOTURBO:
        sc->sc_turbo_mode = *static_cast<int*>(data) != 0;
        return 0;
    case UTOPPYIOREBOOT:
        begin(sc);
        return request(sc, CMD_RESET);
    case UTOPPYIOSTATS:
        return disk_stats(sc, static_cast<utoppy_stats*>(data));
    case UTOPPYIORENAME: {
        const auto* r = static_cast<utoppy_rename*>(data);
        begin(sc);
        TRY(utoppy_add_path(sc, r->ur_old_path, true));
        TRY(utoppy_add_path(sc, r->ur_new_path, true));
        return request(sc, CMD_RENAME);
    }
    case UTOPPYIOMKDIR:
        return path_request(sc, CMD_MKDIR, *static_cast<const char**>(data), true);
    case UTOPPYIODELETE:
        return path_request(sc, CMD_DELETE, *static_cast<const char**>(data), false);
    case UTOPPYIOREADDIR:
        begin(sc);
        TRY(utoppy_add_path(sc, *static_cast<const char**>(data), false));
        if (int error = utoppy_send_packet(sc, CMD_READDIR, LONG_TIMEOUT_MS))
            return failed(sc, error);
        return utoppy_readdir_next(sc);
    case UTOPPYIOREADFILE: {
        const auto* r = static_cast<utoppy_readfile*>(data);
        if (int error = start_file(sc, FILE_READ, r->ur_path, r->ur_offset))
            return failed(sc, error);
        sc->sc_state = STATE_READFILE;
        return utoppy_readfile_next(sc);
    }
    case UTOPPYIOWRITEFILE:
        if (int error = start_write(sc, *static_cast<utoppy_writefile*>(data)))
            return failed(sc, error);
        return 0;
    default:
        return failed(sc, ENODEV);
    }
}

// Attachment

int utoppy_match(device_t, cfdata*, void* aux)
{
    const auto* uaa = static_cast<usb_device_attach_args*>(aux);
    return usb_lookup_match(utoppy_devs, uaa->uaa_vendor, uaa->uaa_product);
}

bool open_pipe(utoppy_softc* sc, int address, usbd_pipe** pipe, usbd_xfer** xfer, uint8_t** buffer,
               const char* pipe_message, const char* xfer_message)
{
    if (usbd_open_pipe(sc->sc_iface, uint8_t(address), 0, pipe)) {
        aprint_error_dev(sc->sc_dev, "%s", pipe_message);
        *pipe = nullptr;
        return false;
    }
    if (usbd_create_xfer(*pipe, UTOPPY_XFER, 0, 0, xfer)) {
        aprint_error_dev(sc->sc_dev, "%s", xfer_message);
        *xfer = nullptr;
        return false;
    }
    *buffer = static_cast<uint8_t*>(usbd_get_buffer(*xfer));
    return true;
}

void utoppy_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<utoppy_softc>(self);
    const auto* uaa = static_cast<usb_device_attach_args*>(aux);
    usbd_attach_banner(self, uaa->uaa_device);
    sc->sc_dev = self;
    sc->sc_udev = uaa->uaa_device;
    sc->sc_dying = true; // until the attach succeeds
    sc->sc_in = sc->sc_out = -1;
    usbd_interface* iface;
    if (usbd_set_config_index(sc->sc_udev, 0, true) || usbd_device2interface_handle(sc->sc_udev, 0, &iface)) {
        aprint_error_dev(self, "Configuration failed\n");
        return;
    }
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(iface);
    constexpr int ENDPOINTS = 2;
    if (id->bNumEndpoints != ENDPOINTS) {
        aprint_error_dev(self, "Expected %d endpoints, got %d\n", ENDPOINTS, id->bNumEndpoints);
        return;
    }
    usb_endpoint_pair eps;
    if (int bad; !usbd_find_endpoints(iface, UE_BULK, &eps, &bad)) {
        aprint_error_dev(self, "couldn't get ep %d\n", bad);
        return;
    }
    if (eps.in)
        sc->sc_in = eps.in->bEndpointAddress;
    if (eps.out)
        sc->sc_out = eps.out->bEndpointAddress;
    if (sc->sc_in == -1 || sc->sc_out == -1) {
        aprint_error_dev(self, "could not find bulk in/out endpoints\n");
        return;
    }
    sc->sc_iface = iface;
    if (!open_pipe(sc, sc->sc_out, &sc->sc_out_pipe, &sc->sc_out_xfer, &sc->sc_out_buf,
                   "could not open OUT pipe\n", "could not allocate bulk out xfer\n") ||
        !open_pipe(sc, sc->sc_in, &sc->sc_in_pipe, &sc->sc_in_xfer, &sc->sc_in_buf,
                   "could not open IN pipe\n", "could not allocate bulk in xfer\n"))
        return;
    sc->sc_dying = false;
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, self);
}

int utoppy_activate(device_t self, int action)
{
    if (action != CFACT_DEACTIVATE)
        return EOPNOTSUPP;
    device_private<utoppy_softc>(self)->sc_dying = true;
    return 0;
}

int utoppy_detach(device_t self, int)
{
    auto* sc = device_private<utoppy_softc>(self);
    sc->sc_dying = true;
    for (usbd_pipe* pipe : {sc->sc_out_pipe, sc->sc_in_pipe})
        if (pipe)
            usbd_abort_pipe(pipe);
    usb_detach_drain(self, &sc->sc_refcnt);
    // The last user has left: the transfers and pipes can go.
    usbd_close_pipes_with_xfers({{&sc->sc_out_pipe, &sc->sc_out_xfer}, {&sc->sc_in_pipe, &sc->sc_in_xfer}});
    const int major = cdevsw_lookup_major(&utoppy_cdevsw);
    const int unit = device_unit(self);
    vdevgone(major, unit, unit, VCHR);
    free_buffers(sc);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    return 0;
}

} // namespace

cfattach utoppy_ca = {
    .name = "utoppy",
    .private_size = sizeof(utoppy_softc),
    .match = utoppy_match,
    .attach = utoppy_attach,
    .detach = utoppy_detach,
    .activate = utoppy_activate,
};

extern const cdevsw utoppy_cdevsw = {
    .open = utoppyopen,
    .close = utoppyclose,
    .read = utoppyread,
    .write = utoppywrite,
    .ioctl = utoppyioctl,
    .flags = DEVSW_TYPE_OTHER,
};
