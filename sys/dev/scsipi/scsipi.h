// The SCSI and ATAPI transfer layer, between peripheral drivers and host adapters.
//
// A command is a scsipi_xfer. It is queued on its channel, handed to the adapter while the adapter and the
// peripheral have openings, and ended by the adapter with scsipi_done(). A successful asynchronous transfer
// is finished there, in the interrupt; everything else in a thread, which fetches sense data and retries.
//
// One spin mutex per adapter, the channel lock, guards all queues, counts and flags of its channels and
// peripherals. Calls take it themselves unless they say otherwise; adapters are called without it.
#pragma once

#include "abi/ioctl.h"
#include "dev/scsipi/protocol.h"
#include "kern/device/device.h"
#include "kern/sync/condvar.h"
#include "kern/sync/mutex.h"
#include "kern/time/callout.h"
#include "lib/list.h"

struct buf;
struct lwp;
struct proc;
struct scsipi_channel;
struct scsipi_periph;

// Transfers

inline constexpr int XF_NOSLEEP = 0x1; // the caller holds the channel lock
inline constexpr int XF_POLL = 0x2;    // the adapter ends the transfer before it returns
inline constexpr int XF_DISCOVERY = 0x4;
inline constexpr int XF_ASYNC = 0x8; // nobody waits: the driver's done hook gets the result
inline constexpr int XF_USERCMD = 0x10;
inline constexpr int XF_SILENT = 0x20;
inline constexpr int XF_IGNORE_NOT_READY = 0x40;
inline constexpr int XF_IGNORE_MEDIA_CHANGE = 0x80;
inline constexpr int XF_IGNORE_ILLEGAL_REQUEST = 0x100;
inline constexpr int XF_SILENT_NODEV = 0x200; // no message for a missing medium
inline constexpr int XF_RESET = 0x400;        // reset the target instead of sending a command
inline constexpr int XF_DATA_UIO = 0x800;
inline constexpr int XF_DATA_IN = 0x1000;
inline constexpr int XF_DATA_OUT = 0x2000;
inline constexpr int XF_TARGET = 0x4000; // these two mean what the adapter says
inline constexpr int XF_ESCAPE = 0x8000;
inline constexpr int XF_URGENT = 0x10000; // goes first, and needs no opening to be issued
inline constexpr int XF_TAG_SIMPLE = 0x20000;
inline constexpr int XF_TAG_ORDERED = 0x40000;
inline constexpr int XF_TAG_HEAD = 0x80000;
inline constexpr int XF_TAG_MASK = XF_TAG_SIMPLE | XF_TAG_ORDERED | XF_TAG_HEAD;
inline constexpr int XF_THAW_PERIPH = 0x100000;   // when it is queued
inline constexpr int XF_FREEZE_PERIPH = 0x200000; // when it is done
inline constexpr int XF_REQSENSE = 0x800000;      // fetches the sense data of another transfer

inline constexpr int XSTAT_DONE = 0x1;
inline constexpr int XSTAT_QUEUED = 0x2; // on the channel's wait queue
inline constexpr int XSTAT_SENT = 0x4;   // at the adapter, holding an opening and a tag

// How a transfer ended, in the adapter's words.
enum xfer_error : int {
    XE_NOERROR,
    XE_SENSE,      // the sense data is there
    XE_SHORTSENSE, // ATAPI: its first byte is the error register
    XE_ADAPTER_FAILURE,
    XE_RESOURCE_SHORTAGE,
    XE_SELTIMEOUT,
    XE_TIMEOUT,
    XE_BUSY, // see the status byte; with CHECK CONDITION the layer fetches the sense data
    XE_RESET,
    XE_REQUEUE, // again, without using a retry
};

// What sense interpretation may answer besides an error number.
inline constexpr int ERR_RESTART = ERESTART;       // run the command again
inline constexpr int ERR_JUSTRETURN = EJUSTRETURN; // a driver's hook has no opinion

struct scsipi_xfer {
    list_link<scsipi_xfer> channel_link; // on the wait queue or the completion queue
    list_link<scsipi_xfer> periph_link;
    struct callout callout; // the adapter's
    int control;            // XF_*
    int status;             // XSTAT_*
    scsipi_periph* periph;
    int retries;
    int requeue_count;
    int free_restarts; // the device asked for the command again, and no retry was used
    int paused_ticks;  // spent waiting for the device to become ready
    int timeout;       // milliseconds
    int command_length;
    uint8_t* data;
    int data_length;
    buf* bp;
    uint8_t tag_type; // the queue tag message, or 0
    uint8_t tag_id;

    // Set by the adapter.
    uint8_t scsi_status;
    xfer_error error;
    int resid;
    alignas(8) scsi_sense_data sense;

    alignas(4) uint8_t command[SCSI_MAX_COMMAND];
};

using xfer_queue = list<scsipi_xfer, &scsipi_xfer::channel_link>;

// Peripherals

inline constexpr int PF_REMOVABLE = 0x1;
inline constexpr int PF_MEDIA_LOADED = 0x2; // sense data clears it when the medium may have changed
inline constexpr int PF_WAITING = 0x4;      // a thread waits for a transfer record
inline constexpr int PF_OPEN = 0x8;
inline constexpr int PF_WAITDRAIN = 0x10;
inline constexpr int PF_GROW_OPENINGS = 0x20;
inline constexpr int PF_MODE_VALID = 0x40;
inline constexpr int PF_RECOVERING = 0x80; // the driver runs a command of its own: only urgent ones go
inline constexpr int PF_URGENT_ACTIVE = 0x100;
inline constexpr int PF_SENSE_PENDING = 0x400;
inline constexpr int PF_UNTAGGED_ACTIVE = 0x800;

// What a device can do, and what has been agreed with it.
inline constexpr int CAP_RELADR = 0x4;
inline constexpr int CAP_WIDE32 = 0x8;
inline constexpr int CAP_WIDE16 = 0x10;
inline constexpr int CAP_SYNC = 0x80;
inline constexpr int CAP_LINKED = 0x100;
inline constexpr int CAP_TAGGED = 0x200;
inline constexpr int CAP_SOFT_RESET = 0x400;
inline constexpr int CAP_CMD16 = 0x800;
inline constexpr int CAP_DT = 0x1000;
inline constexpr int CAP_QAS = 0x2000;
inline constexpr int CAP_IUS = 0x4000;

inline constexpr int QUIRK_AUTOSAVE = 0x1; // nothing acts on this one
inline constexpr int QUIRK_NO_SYNC = 0x2;
inline constexpr int QUIRK_NO_WIDE = 0x4;
inline constexpr int QUIRK_NO_TAGS = 0x8;
inline constexpr int QUIRK_ONLY_LUN0 = 0x10;
inline constexpr int QUIRK_ALL_LUNS = 0x20;  // although it is older than SCSI-1
inline constexpr int QUIRK_ODD_MODES = 0x40; // nor on this one
inline constexpr int QUIRK_NO_CACHE_SYNC = 0x100;
inline constexpr int QUIRK_LITTLE_ENDIAN_TOC = 0x400;
inline constexpr int QUIRK_NO_CAPACITY = 0x800;
inline constexpr int QUIRK_NO_TEST_READY = 0x1000;
inline constexpr int QUIRK_NO_DOOR_LOCK = 0x2000;
inline constexpr int QUIRK_ODD_SENSE = 0x4000; // nor on this one
inline constexpr int QUIRK_ONLY_BIG_COMMANDS = 0x8000;
inline constexpr int QUIRK_SMALL_MODE_SENSE = 0x40000; // in spite of the one above
inline constexpr int QUIRK_CAN_SYNC = 0x80000;
inline constexpr int QUIRK_CAN_WIDE16 = 0x100000;
inline constexpr int QUIRK_IGNORE_CLOCKING = 0x200000;
inline constexpr int QUIRK_START_FIRST = 0x400000;
inline constexpr int QUIRK_NO_FUA = 0x800000;
inline constexpr int QUIRK_NO_OPCODE_REPORT = 0x1000000;

inline constexpr int SCSIPI_MAX_OPENINGS = 256; // per peripheral: one for each tag

// A peripheral driver's hooks; any may be null.
struct scsipi_periph_switch {
    int (*interpret_sense)(scsipi_xfer* xs) = nullptr;
    void (*start)(scsipi_periph* periph) = nullptr; // a record has come free; the channel lock is held
    void (*done)(scsipi_xfer* xs, int error) = nullptr;
};

// What a device says of one command.
struct opcode_info {
    int timeout; // seconds
    bool supported;
};

struct scsipi_periph {
    device_t dev; // null while probing
    scsipi_channel* channel;
    hlist_link<scsipi_periph> link;
    const scsipi_periph_switch* hooks;
    int target, lun;
    uint8_t type;
    int version;
    int capabilities; // CAP_*
    int quirks;
    int debug_flags;
    opcode_info* opcodes; // by opcode, or null

    // Guarded by the channel lock.
    int flags;
    int openings; // how many transfers may be out at once
    int active;   // records handed out, urgent ones apart
    int sent;
    int mode, period, offset;
    int freeze_count; // nothing is sent while it is above 0
    uint32_t free_tags[SCSIPI_MAX_OPENINGS / 32];
    list<scsipi_xfer, &scsipi_xfer::periph_link> xfers;
    scsipi_xfer* recovering; // the transfer whose sense data is due
    struct callout callout;  // ends a timed freeze
    condvar changed;
};

// Adapters and their channels

enum adapter_request : int {
    ADAPTER_RUN_XFER,       // a scsipi_xfer, to be ended with scsipi_done()
    ADAPTER_GROW_RESOURCES, // add to the openings, if possible
    ADAPTER_SET_XFER_MODE,  // an xfer_mode_info; answer with EVENT_XFER_MODE
};

enum scsipi_event : int {
    EVENT_MAX_OPENINGS, // a max_openings_info
    EVENT_XFER_MODE,    // an xfer_mode_info
    EVENT_RESET,
};

struct xfer_mode_info {
    int target;
    int mode; // CAP_*
    int period;
    int offset;
};

struct max_openings_info {
    int target;
    int lun; // or SCSIBUS_ALL
    int openings;
};

struct disk_parameters {
    uint32_t heads, cylinders, sectors_per_track;
    uint32_t sector_size;
    uint32_t rpm;
    uint64_t sectors;
};

// A kind of device, for match tables; an empty string matches everything, any other as a prefix. In attach
// arguments the strings are the fields of the INQUIRY data, which are not terminated.
struct inquiry_pattern {
    uint8_t type;
    bool removable;
    const char* vendor = "";
    const char* product = "";
    const char* revision = "";
};

inline constexpr int ADAPTER_POLL_ONLY = 0x1;

struct scsipi_adapter {
    device_t dev;
    int channel_count;
    int openings; // free ones, unless the channels count their own
    int max_periph_openings;
    int flags;
    void (*request)(scsipi_channel* channel, adapter_request request, void* argument);
    void (*minphys)(buf* bp);

    // These may be null.
    int (*ioctl)(scsipi_channel* channel, ioctl_word cmd, void* data, int flags, proc* p);
    int (*enable)(device_t dev, bool on);
    bool (*getgeom)(scsipi_periph* periph, disk_parameters* parameters, uint64_t sectors);
    bool (*accesschk)(scsipi_periph* periph, const inquiry_pattern* pattern); // true refuses the device

    // The layer's own.
    unsigned references;
    int running; // attached channels; the lock exists while there are any
    mutex lock;
};

// The low byte of a bus type's code.
enum scsipi_protocol : int { SCSIPI_SCSI, SCSIPI_ATAPI };

struct scsipi_bustype {
    int code;
    void (*cmd)(scsipi_xfer* xs); // adjusts a command before it is queued
    int (*interpret_sense)(scsipi_xfer* xs);
    void (*print_addr)(scsipi_periph* periph);
    void (*kill_pending)(scsipi_periph* periph);
    void (*async_event_xfer_mode)(scsipi_channel* channel, const xfer_mode_info* mode); // may be null
};

extern const scsipi_bustype scsi_bustype, scsi_fc_bustype, scsi_sas_bustype, scsi_usb_bustype;
extern const scsipi_bustype umass_atapi_bustype;

inline constexpr int CHAN_OWN_OPENINGS = 0x1;
inline constexpr int CHAN_CAN_GROW = 0x2;
inline constexpr int CHAN_NO_SETTLE = 0x4;
inline constexpr int CHAN_THREAD_RUNNING = 0x8;

using channel_callback = void (*)(scsipi_channel* channel, void* argument);

// One bus. Its adapter fills the first group, then offers it with config_found(self, channel, scsiprint).
struct scsipi_channel {
    const scsipi_bustype* bustype;
    scsipi_adapter* adapter;
    int number;
    int flags;
    int openings, max_periph_openings; // with CHAN_OWN_OPENINGS
    int target_count, lun_count;
    int own_id;
    int default_quirks;

    const char* name;
    hlist<scsipi_periph, &scsipi_periph::link> periphs[16];
    int freeze_count;
    xfer_queue waiting;
    xfer_queue failed; // asynchronous transfers for the completion thread
    condvar xfer_done;

    lwp* discovery_thread;
    lwp* thread;
    int thread_requests;
    channel_callback callback, start_hook;
    void *callback_argument, *start_argument;
    condvar thread_work, thread_gone;
};

// What a peripheral driver is matched and attached with.
struct periph_attach_args {
    scsipi_periph* periph;
    inquiry_pattern pattern;
    const scsi_inquiry_data* inquiry;
    uint8_t version;
};

inline mutex& channel_lock(const scsipi_channel* channel) { return channel->adapter->lock; }
inline mutex& channel_lock(const scsipi_periph* periph) { return channel_lock(periph->channel); }

inline scsipi_protocol scsipi_protocol_of(const scsipi_channel* channel)
{
    return scsipi_protocol(channel->bustype->code & 0xff);
}

// For adapters

int scsiprint(void* aux, const char* parent_name);
void scsipi_done(scsipi_xfer* xs);
void scsipi_async_event(scsipi_channel* channel, scsipi_event event, void* argument);
void scsipi_channel_freeze(scsipi_channel* channel, int count);
void scsipi_channel_thaw(scsipi_channel* channel, int count);
void scsipi_channel_timed_thaw(void* channel);

// Freezes the channel and has its thread call the function, with the channel lock held. The function is
// expected to see to the thaw.
[[nodiscard]] int scsipi_thread_call_callback(scsipi_channel* channel, channel_callback function,
                                              void* argument);

// Periods are in units of 10 ps, frequencies in kHz.
int scsipi_sync_period_to_factor(int period);
int scsipi_sync_factor_to_period(int factor);
int scsipi_sync_factor_to_freq(int factor);

// For peripheral drivers

// Runs one command and, unless it is XF_ASYNC, waits for it.
[[nodiscard]] int scsipi_command(scsipi_periph* periph, const void* command, size_t command_length,
                                 void* data, size_t data_length, int retries, int timeout, buf* bp,
                                 int flags);

inline constexpr int SCSIPI_RETRIES = 4;

// How hard to try.
struct scsipi_patience {
    int timeout; // milliseconds
    int retries = SCSIPI_RETRIES;
};

template <typename Command>
[[nodiscard]] int scsipi_issue(scsipi_periph* periph, const Command& command, scsipi_patience patience,
                               int flags = 0, void* data = nullptr, size_t length = 0)
{
    static_assert(sizeof(Command) <= SCSI_MAX_COMMAND);
    return scsipi_command(periph, &command, sizeof(command), data, length, patience.retries, patience.timeout,
                          nullptr, flags);
}

// The same for a command whose reply is one record.
template <typename Command, typename Reply>
[[nodiscard]] int scsipi_fetch(scsipi_periph* periph, const Command& command, Reply* reply,
                               scsipi_patience patience, int flags = 0)
{
    *reply = {};
    return scsipi_issue(periph, command, patience, flags | XF_DATA_IN, reply, sizeof(Reply));
}

// Returns a zeroed record. With XF_NOSLEEP the channel lock is held, and the result may be null.
scsipi_xfer* scsipi_get_xs(scsipi_periph* periph, int flags);

// The channel lock is held for these. scsipi_execute_xs() drops it on the way, and disposes of the record.
[[nodiscard]] int scsipi_execute_xs(scsipi_xfer* xs);
void scsipi_put_xs(scsipi_xfer* xs);
void scsipi_kill_pending(scsipi_periph* periph); // fails every transfer, and sleeps until all are gone
void scsipi_periph_freeze_locked(scsipi_periph* periph, int count);
void scsipi_periph_thaw_locked(scsipi_periph* periph, int count);

// For a start routine, with the channel lock held: whether it may take a record now. A thread that waits for
// one goes first.
bool scsipi_may_start(scsipi_periph* periph);

// Likewise: a record for the asynchronous transfer of a buffer, ready for scsipi_execute_xs(). Without memory
// it arms `restart`, which the driver has bound to its start routine, and returns null.
scsipi_xfer* scsipi_prepare_buffer(scsipi_periph* periph, buf* bp, const void* command, size_t command_length,
                                   scsipi_patience patience, callout* restart);

// Makes the peripheral the driver's. With `queueing` it gets all the openings that the adapter allows.
void scsipi_periph_claim(scsipi_periph* periph, device_t dev, const scsipi_periph_switch* hooks,
                         bool queueing = false);
void scsipi_register_power_handler(device_t dev, bool (*suspend)(device_t, const struct pmf_qual*) = nullptr,
                                   bool (*shutdown)(device_t, int) = nullptr);

void scsipi_periph_set(scsipi_periph* periph, int flags);
void scsipi_periph_clear(scsipi_periph* periph, int flags);
void scsipi_periph_freeze(scsipi_periph* periph, int count);
void scsipi_periph_thaw(scsipi_periph* periph, int count);
void scsipi_periph_pause(scsipi_periph* periph, int ticks); // sends it nothing for that long
void scsipi_periph_timed_thaw(void* periph);
// For a device that is getting ready: pauses its peripheral and gives ERR_RESTART, until the transfer has
// waited some minutes all told; then EIO.
int scsipi_restart_paused(scsipi_xfer* xs, int ticks);
void scsipi_wait_drain(scsipi_periph* periph);

// An open device holds a reference on its adapter.
[[nodiscard]] int scsipi_adapter_addref(scsipi_adapter* adapter);
void scsipi_adapter_delref(scsipi_adapter* adapter);

// For devices that one program has at a time: take PF_OPEN (EBUSY) and the reference, and give both back.
[[nodiscard]] int scsipi_open_exclusive(scsipi_periph* periph, bool complain);
void scsipi_close_exclusive(scsipi_periph* periph);

// The start of a detach: closes the unit's nodes (`block` may be null), and ends every transfer.
void scsipi_periph_revoke(scsipi_periph* periph, const struct bdevsw* block, const struct cdevsw* character,
                          int minors_per_unit);

void scsipi_adapter_request(scsipi_channel* channel, adapter_request request, void* argument);
void scsipi_adapter_minphys(scsipi_channel* channel, buf* bp);
[[nodiscard]] int scsipi_adapter_ioctl(scsipi_channel* channel, ioctl_word cmd, void* data, int flags,
                                       proc* p);

// The requests that every peripheral answers.
[[nodiscard]] int scsipi_do_ioctl(scsipi_periph* periph, dev_t dev, ioctl_word cmd, void* data, int flags,
                                  lwp* l);

// Returns the most specific match in a table of records that begin with an inquiry_pattern.
const void* scsipi_inqmatch(const inquiry_pattern* device, const void* table, size_t count, size_t entry_size,
                            int* priority);

template <typename Entry, size_t Count>
const Entry* scsipi_find_pattern(const inquiry_pattern& device, const Entry (&table)[Count])
{
    int priority;
    return static_cast<const Entry*>(scsipi_inqmatch(&device, table, Count, sizeof(Entry), &priority));
}

// The body of a match routine.
template <size_t Count>
int scsipi_match_patterns(void* aux, const inquiry_pattern (&table)[Count])
{
    int priority;
    scsipi_inqmatch(&static_cast<periph_attach_args*>(aux)->pattern, table, Count, sizeof(*table), &priority);
    return priority;
}

bool scsipi_begins_with(const char* field, const char* prefix);
const char* scsipi_dtype(int type);

// Messages begin with the peripheral's address.
[[gnu::format(printf, 2, 3)]] void scsipi_printf(scsipi_periph* periph, const char* format, ...);
void scsipi_print_cdb(const uint8_t* command);
void scsipi_print_sense_details(const scsipi_xfer* xs, bool overflow_is_size); // and ends the line

// A verbose decoder of sense data may replace these. The first returns whether it has printed.
extern bool (*scsipi_print_sense)(scsipi_xfer* xs, int verbosity);
extern void (*scsipi_print_sense_data)(const scsi_sense_data* sense, int verbosity);
extern bool scsi_verbose_loaded;
void scsipi_load_verbose();

// Commands that all kinds of device know

[[nodiscard]] int scsipi_test_unit_ready(scsipi_periph* periph, int flags);
[[nodiscard]] int scsipi_inquire(scsipi_periph* periph, scsi_inquiry_data* reply, int flags);
[[nodiscard]] int scsipi_prevent(scsipi_periph* periph, uint8_t type, int flags);
[[nodiscard]] int scsipi_start(scsipi_periph* periph, uint8_t type, int flags);
[[nodiscard]] int scsi_change_def(scsipi_periph* periph, int flags);
[[nodiscard]] int scsipi_mode_sense(scsipi_periph* periph, uint8_t byte1, uint8_t page, void* data,
                                    size_t length, int flags, int retries, int timeout);
[[nodiscard]] int scsipi_mode_sense_big(scsipi_periph* periph, uint8_t byte1, uint8_t page, void* data,
                                        size_t length, int flags, int retries, int timeout);
[[nodiscard]] int scsipi_mode_select(scsipi_periph* periph, uint8_t byte1, void* data, size_t length,
                                     int flags, int retries, int timeout);
[[nodiscard]] int scsipi_mode_select_big(scsipi_periph* periph, uint8_t byte1, void* data, size_t length,
                                         int flags, int retries, int timeout);
