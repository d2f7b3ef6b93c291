// The host adapter for NCR 53C9x chips: the initiator's side of the SCSI-2 protocol.
//
// An attachment knows how its chip is wired. Its private record begins with an ncr53c9x_controller, of which
// it fills the first group; it routes the chip's interrupt to ncr53c9x_intr() and calls ncr53c9x_attach().
// One spin mutex guards the controller and the chip. The glue runs under it, all but dma_isintr.
#pragma once

#include "dev/ncr53c9x/registers.h"
#include "dev/scsipi/scsipi.h"

struct ncr53c9x_controller;
struct ncr53c9x_lun_info;

enum ncr_variant : int {
    NCR_ESP100,
    NCR_ESP100A,
    NCR_ESP200,
    NCR_53C94,
    NCR_53C96,
    NCR_ESP406,
    NCR_FAS408,
    NCR_FAS216,
    NCR_AM53C974,
    NCR_FAS366,
    NCR_53C90_86C01,
};

inline constexpr int NCR_HAS_CONFIG3 = 0x01;
inline constexpr int NCR_HAS_FAST_SCSI = 0x02;
inline constexpr int NCR_SELECTS_BY_DMA = 0x04;
inline constexpr int NCR_HAS_ATN3 = 0x08;

// Bytes that remain to be moved.
struct ncr_span {
    uint8_t* data;
    int left;

    void advance(int count)
    {
        data += count;
        left -= count;
    }
};

struct ncr53c9x_glue {
    uint8_t (*read_reg)(ncr53c9x_controller* sc, ncr_register reg);
    void (*write_reg)(ncr53c9x_controller* sc, ncr_register reg, uint8_t value);
    bool (*dma_isintr)(ncr53c9x_controller* sc); // whether the chip wants attention
    void (*dma_reset)(ncr53c9x_controller* sc);

    // Ends the transfer and advances its span by what has moved. False for an error of the engine.
    bool (*dma_intr)(ncr53c9x_controller* sc);

    // Prepares to move up to `size` bytes of the span, and returns how many it will. 0 stands for padding.
    size_t (*dma_setup)(ncr53c9x_controller* sc, ncr_span* span, bool to_memory, size_t size);
    void (*dma_go)(ncr53c9x_controller* sc);
    bool (*dma_isactive)(ncr53c9x_controller* sc);
    void (*clear_latched_intr)(ncr53c9x_controller* sc); // may be null
};

// One command, from the adapter's request to its end.
struct ncr53c9x_ecb {
    list_link<ncr53c9x_ecb> link;
    scsipi_xfer* xs; // null while the block is free
    bool ready;      // on the ready list
    bool sensing;    // the command has become a REQUEST SENSE for its own failure
    bool cut_off;    // that failure was a disconnect without a status
    bool aborting;
    bool tentatively_done; // the target disconnected after the last byte, perhaps without saving its pointer
    bool bad_parity;       // the chip saw a parity error in what the target sent, which it has not sent again
    int timeout;           // milliseconds
    ncr_span saved;        // where the data goes on after a reselection
    uint8_t status;
    uint8_t tag_type; // 0: untagged
    uint8_t tag_id;

    // The messages of the selection end where the command begins, so that both can go out as one block.
    static constexpr size_t MESSAGE_ROOM = 3;
    uint8_t bytes[MESSAGE_ROOM + SCSI_MAX_COMMAND];
    int command_length;

    uint8_t* command() { return bytes + MESSAGE_ROOM; }
    int target() const { return xs->periph->target; }
    int lun() const { return xs->periph->lun; }
    bool resets_device() const { return xs->control & XF_RESET; }
};

// The commands that one logical unit has, or is about to get: one untagged, or any number of tagged ones.
struct ncr53c9x_lun_info {
    int lun;
    hlist_link<ncr53c9x_lun_info> link;
    time_t last_used;
    ncr53c9x_ecb* untagged; // while it is still on the ready list it only keeps further commands out
    int tagged_count;
    ncr53c9x_ecb* tagged[SCSIPI_MAX_OPENINGS];
};

struct ncr53c9x_target_info {
    static constexpr int DIRECT_LUNS = 8;

    bool wants_sync; // negotiate at the next selection
    bool wants_wide;
    bool wide_request_sent;
    bool synchronous;
    bool never_synchronous;
    bool never_disconnects;
    bool tagged;
    uint8_t period, offset;
    uint8_t width; // 1: 16 bits
    uint8_t config3;
    hlist<ncr53c9x_lun_info, &ncr53c9x_lun_info::link> luns;
    ncr53c9x_lun_info* direct[DIRECT_LUNS];
};

enum ncr_state : int {
    NCR_UNINITIALISED,
    NCR_IDLE,
    NCR_SELECTING,
    NCR_RESELECTED, // an IDENTIFY is due
    NCR_IDENTIFIED, // a queue tag is due
    NCR_CONNECTED,
    NCR_DISCONNECTING,
    NCR_COMMAND_COMPLETE,
    NCR_CLEANING,
    NCR_RESETTING_BUS, // until the chip reports it
};

struct ncr53c9x_controller {
    device_t dev;
    const ncr53c9x_glue* glue;
    ncr_variant variant;
    int features;
    int megahertz;
    int own_id;
    int min_period; // the fastest factor to offer; 0 never negotiates
    int max_transfer;
    uint8_t config1, config2, config3, config3_fast, config4, config5;

    scsipi_adapter adapter;
    scsipi_channel channel;
    device_t child;
    callout watchdog;
    uint32_t target_restrictions; // from the configuration's flags
    uint8_t clock_factor, select_timeout;
    ncr53c9x_target_info* targets;

    mutex lock; // guards all below
    list<ncr53c9x_ecb, &ncr53c9x_ecb::link> ready;
    ncr53c9x_ecb* nexus; // the command that has the bus
    ncr_state state;
    ncr_span data;     // the nexus's current pointer
    ncr_span outgoing; // of a command that goes out by DMA
    uint8_t last_command;

    // The chip's registers, as of this interrupt.
    uint8_t interrupt, status, step, status2;
    unsigned phase, previous_phase;

    // What lasts for one connection.
    struct {
        bool dropping_message;
        bool aborting; // we have told the target to go away
        bool negotiating_sync;
        bool completing; // the chip is fetching status and message
        bool awaiting_message_byte;
        bool attention;
        bool expect_illegal_command;
        uint8_t identify;                  // of a reselection
        uint16_t scheduled, sending, sent; // SEND_*
    } link;
    uint8_t reselection_id;

    alignas(8) uint8_t message_out[8];
    ncr_span message_out_rest;
    uint8_t message_in[9]; // one more than the longest message that is understood
    size_t message_in_length;

    uint8_t read(ncr_register reg) { return glue->read_reg(this, reg); }
    void write(ncr_register reg, uint8_t value) { glue->write_reg(this, reg, value); }
    void command(uint8_t code) { write(NCR_COMMAND, last_command = code); }
    unsigned fifo_count() { return read(NCR_FIFO_FLAGS) & NCR_FIFO_COUNT_MASK; }
    const char* name() const { return device_xname(dev); }
};

void ncr53c9x_attach(ncr53c9x_controller* sc);
[[nodiscard]] int ncr53c9x_detach(ncr53c9x_controller* sc, int flags);
int ncr53c9x_intr(void* controller);

// With the lock held. ncr53c9x_init() fails every command that a target has.
void ncr53c9x_init(ncr53c9x_controller* sc, bool reset_bus);
void ncr53c9x_reset(ncr53c9x_controller* sc);

// For dma_intr: how many of the bytes that the chip was told to move have not crossed the bus.
size_t ncr53c9x_dma_residue(ncr53c9x_controller* sc, bool to_memory);
