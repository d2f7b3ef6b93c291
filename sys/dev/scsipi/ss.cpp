// The driver of image scanners. A program sets a window, then reads the image.
#include "dev/scsipi/ss.h"

#include "kern/device/bufq.h"
#include "kern/device/physio.h"
#include "kern/fd/uio.h"
#include "kern/log/printf.h"
#include "kern/vfs/buf.h"

// Carries an image from the scanner to a reading program, and leaves setting the window and
// starting the scan to the back end behind ss->special. The first read triggers the scan; physio
// then cuts the request with ssminphys and hands the pieces to ssstrategy, which queues them for
// ssstart, and ssdone completes them. The window_size in the parameters is the number of bytes
// still to be asked for: a back end sets it, ssstart counts it down, and at zero ssstrategy
// reports the end of the image.
extern cfdriver ss_cd;

static int ssunit(dev_t dev) { return minor(dev) / SCANNER_MINORS; }
static ss_scanner* scanner_of(dev_t dev) { return device_lookup_private<ss_scanner>(&ss_cd, ssunit(dev)); }

static int ssopen(dev_t dev, int, int, lwp*)
{
    scsipi_periph* periph = scanner_of(dev)->periph;
    if (!device_is_active(periph->dev))
        return ENODEV;
    TRY(scsipi_open_exclusive(periph, true));

    // The control node also opens while the scanner is not ready, which keeps the ioctls within
    // reach.
    const bool control = (minor(dev) & SCANNER_NODE_MASK) == SCANNER_CONTROL;
    const int error = scsipi_test_unit_ready(periph, XF_IGNORE_MEDIA_CHANGE | XF_IGNORE_ILLEGAL_REQUEST |
                                                         (control ? XF_IGNORE_NOT_READY : 0));
    if (error)
        scsipi_close_exclusive(periph);
    return error;
}

static int ssclose(dev_t dev, int, int, lwp*)
{
    ss_scanner* ss = scanner_of(dev);
    int error = 0;
    if ((minor(dev) & SCANNER_NODE_MASK) == SCANNER_REWINDS) {
        // This comes before window_size is cleared, because Mustek's rewind reads it to tell
        // whether there is a scan to stop. An error is returned, but the state is reset and the
        // open given up all the same.
        if (ss->special && ss->special->rewind)
            error = ss->special->rewind(ss);
        ss->parameters.window_size = 0;
        ss->triggered = false;
    }
    scsipi_close_exclusive(ss->periph);
    return error;
}

// Reading

static void ssstart(scsipi_periph* periph)
{
    // Runs with the channel lock held, from ssstrategy for a new request and from ssrestart for a
    // waiting one. A request leaves the queue once it has a transfer, so one that gets none keeps
    // its place at the head.
    auto* ss = device_private<ss_scanner>(periph->dev);
    for (buf* bp; (bp = bufq_peek(ss->queue)) && scsipi_may_start(periph);) {
        // With 600 bytes to the line, a request of 6000 bytes asks for 10 lines. For a back end
        // that counts bytes this is 0, which leaves parameters.lines alone below.
        const uint32_t lines = ss->special->reads_lines ? bp->b_bcount / ss->bytes_per_line() : 0;
        const scsi_stream6 command = {.opcode = SCSI_READ_6,
                                      .count = ss->special->reads_lines ? lines : bp->b_bcount};
        scsipi_xfer* xs = scsipi_prepare_buffer(periph, bp, &command, sizeof(command),
                                                ss->special->read_patience, &ss->restart);
        if (!xs)
            return;

        bufq_get(ss->queue);
        // Counted when the command is made, not in ssdone, so that ssstrategy measures the next
        // request against what has not been asked for yet.
        ss->parameters.lines -= lines;
        ss->parameters.window_size -= bp->b_bcount;
        if (const int error = scsipi_execute_xs(xs))
            biofail(bp, error);
    }
}

static void ssrestart(void* argument)
{
    scsipi_periph* periph = static_cast<ss_scanner*>(argument)->periph;
    spin_guard held(channel_lock(periph));
    ssstart(periph);
}

static void ssdone(scsipi_xfer* xs, int error)
{
    if (buf* bp = xs->bp) {
        bp->b_error = error;
        // After an error the whole request counts as not moved, whatever the transfer's own
        // remainder says.
        bp->b_resid = error ? bp->b_bcount : xs->resid;
        biodone(bp);
    }
}

static void ssstrategy(buf* bp)
{
    ss_scanner* ss = scanner_of(bp->b_dev);
    if (!device_is_active(ss->periph->dev))
        return biofail(bp, ss->periph->flags & PF_OPEN ? EIO : ENODEV);
    if (bp->b_blkno < 0)
        return biofail(bp, EINVAL);
    // A request that runs past the end is cut: with 1000 bytes left, 4096 becomes 1000.
    bp->b_bcount = min<uint32_t>(bp->b_bcount, ss->parameters.window_size);
    if (!bp->b_bcount || (ss->special->reads_lines && uint32_t(bp->b_bcount) < ss->bytes_per_line()))
        return biofail(bp, 0);

    spin_guard held(channel_lock(ss->periph));
    bufq_put(ss->queue, bp);
    ssstart(ss->periph);
}

// A piece of less than a line stays as it is, and moves nothing.
static void ssminphys(buf* bp)
{
    const ss_scanner* ss = scanner_of(bp->b_dev);
    scsipi_adapter_minphys(ss->periph->channel, bp);
    // Pieces end on a line: at 600 bytes to the line, 65536 becomes 65400, or 109 lines. Otherwise
    // ssstart would drop the broken line from its count of lines but still take its bytes off
    // window_size.
    if (const uint32_t line = ss->special->reads_lines ? ss->bytes_per_line() : 0;
        line && uint32_t(bp->b_bcount) >= line)
        bp->b_bcount = rounddown<uint32_t>(bp->b_bcount, line);
}

static int ssread(dev_t dev, uio* io, int)
{
    ss_scanner* ss = scanner_of(dev);
    if (!device_is_active(ss->periph->dev))
        return ENODEV;
    // ssminphys, ssstrategy and ssstart use ss->special without a test of their own and rely on
    // this one.
    if (!ss->special)
        return EOPNOTSUPP;
    // The trigger computes the sizes that the check below and ssstrategy use, so it goes first. If
    // it fails, triggered stays false and the next read tries again.
    if (!ss->triggered)
        TRY(ss->special->trigger(ss));
    ss->triggered = true;

    // That would look like the end of the image.
    if (ss->special->reads_lines && ss->parameters.window_size && io->resid &&
        io->resid < ss->bytes_per_line())
        return EINVAL;
    return physio(ssstrategy, nullptr, dev, B_READ, ssminphys, io);
}

static int rewind(ss_scanner* ss)
{
    if (ss->special->rewind)
        TRY(ss->special->rewind(ss));
    ss->triggered = false;
    return 0;
}

static int ssioctl(dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    ss_scanner* ss = scanner_of(dev);
    if (!device_is_active(ss->periph->dev))
        return ENODEV;
    if (cmd != SCANIOC_GET && cmd != SCANIOC_SET && cmd != SCANIOC_USE_FEEDER)
        return scsipi_do_ioctl(ss->periph, dev, cmd, data, flags, l);
    if (!ss->special)
        return EOPNOTSUPP;

    auto* parameters = static_cast<scan_parameters*>(data);
    if (cmd == SCANIOC_USE_FEEDER)
        return ss->special->rewind ? rewind(ss) : EOPNOTSUPP;
    if (cmd == SCANIOC_GET) {
        *parameters = ss->parameters;
        return 0;
    }
    if (ss->triggered)
        TRY(rewind(ss));
    // Back ends store the program's record whole, so the type in it is first overwritten with the
    // driver's own.
    parameters->type = ss->parameters.type;
    return ss->special->set_params(ss, *parameters);
}

extern const cdevsw ss_cdevsw = {
    .open = ssopen,
    .close = ssclose,
    .read = ssread,
    .ioctl = ssioctl,
    .devtounit = ssunit,
    .driver = &ss_cd,
};

// Autoconfiguration

static constexpr char HP[] = "HP      ";

static int ssmatch(device_t, cfdata*, void* aux)
{
    // The ScanJets call themselves processors.
    static constexpr inquiry_pattern ss_patterns[] = {
        {SCSI_TYPE_SCANNER, false},
        {SCSI_TYPE_SCANNER, true},
        {SCSI_TYPE_PROCESSOR, false, HP},
        {SCSI_TYPE_PROCESSOR, false, HP, "C1130A          "},
        {SCSI_TYPE_PROCESSOR, false, HP, "C1750A          "},
        {SCSI_TYPE_PROCESSOR, false, HP, "C2500A          "},
        {SCSI_TYPE_PROCESSOR, false, HP, "C2520A          "},
        {SCSI_TYPE_PROCESSOR, false, HP, "C5110A          "},
        {SCSI_TYPE_PROCESSOR, false, HP, "C7670A          "},
    };
    return scsipi_match_patterns(aux, ss_patterns);
}

static void ssattach(device_t, device_t self, void* aux)
{
    static constexpr scsipi_periph_switch ss_switch = {.start = ssstart, .done = ssdone};

    auto* ss = device_private<ss_scanner>(self);
    const auto* args = static_cast<periph_attach_args*>(aux);
    ss->periph = args->periph;
    // The queue and the callout must be ready before the claim, which hands out ssstart.
    bufq_alloc(&ss->queue, "fcfs", 0);
    callout_init(&ss->restart, CALLOUT_MPSAFE);
    callout_setfunc(&ss->restart, ssrestart, ss);
    scsipi_periph_claim(ss->periph, self, &ss_switch);
    printf("\n");

    const inquiry_pattern& device = args->pattern;
    ss->attaching = true;
    // A scanner that neither branch takes, such as the ScanJet 5300C, still attaches, but reads
    // and the scanner ioctls answer EOPNOTSUPP.
    if (scsipi_begins_with(device.vendor, "MUSTEK"))
        mustek_attach(ss, device);
    else if (scsipi_begins_with(device.vendor, HP) && !scsipi_begins_with(device.product, "ScanJet 5300C"))
        scanjet_attach(ss, device);
    ss->attaching = false;
}

static int ssdetach(device_t self, int)
{
    auto* ss = device_private<ss_scanner>(self);
    {
        spin_guard held(channel_lock(ss->periph));
        bufq_drain(ss->queue);
    }
    scsipi_periph_revoke(ss->periph, nullptr, &ss_cdevsw, SCANNER_MINORS);
    // This waits for a running ssrestart, which takes the channel lock and walks the queue. So the
    // lock is released by now, and the queue is freed later.
    callout_halt(&ss->restart, nullptr);
    callout_destroy(&ss->restart);
    bufq_free(ss->queue);
    return 0;
}

cfattach ss_ca = {.name = "ss",
                  .private_size = sizeof(ss_scanner),
                  .match = ssmatch,
                  .attach = ssattach,
                  .detach = ssdetach};
