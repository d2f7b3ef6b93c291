// Commands from programs. They go to the device as they are, and its answer comes back uninterpreted.
#include "dev/scsipi/bus.h"
#include "kern/alloc/kmem.h"
#include "kern/device/physio.h"
#include "kern/fd/file.h"
#include "kern/fd/uio.h"
#include "kern/proc/lwp.h"
#include "kern/proc/proc.h"
#include "kern/vfs/buf.h"
#include "lib/string.h"

namespace {

// The buffer is all that physio() and the transfer layer hand back, so the rest lies around it.
struct user_command {
    buf buffer{};
    scsi_request* request;
    scsipi_periph* periph;
};

} // namespace

static constexpr int DEBUG_FLAGS = 0xf;

// Works only on a buf that lies inside a user_command, which is what send() passes down and
// scsipi_user_done() gets back as xs->bp.
static user_command* command_of(buf* bp) { return container_of(bp, user_command, buffer); }

void scsipi_user_done(scsipi_xfer* xs)
{
    scsi_request* request = command_of(xs->bp)->request;
    const auto return_sense = [&](size_t length) {
        memcpy(request->sense, &xs->sense, length);
        request->sense_length_used = length;
    };

    request->status = xs->scsi_status;
    // This stays for the errors that set no other result below, short sense data among them.
    request->result = SCSI_RESULT_UNKNOWN;
    switch (xs->error) {
    case XE_NOERROR:
        // 512 bytes asked for with 100 left over give 412. Only success sets this field.
        request->data_length_used = xs->data_length - xs->resid;
        request->result = SCSI_RESULT_OK;
        break;
    case XE_SENSE:
        return_sense(sizeof(xs->sense));
        request->result = SCSI_RESULT_SENSE;
        break;
    case XE_SHORTSENSE:
        return_sense(sizeof(uint32_t));
        break;
    case XE_SELTIMEOUT:
    case XE_TIMEOUT:
        request->result = SCSI_RESULT_TIMEOUT;
        break;
    case XE_BUSY:
        request->result = SCSI_RESULT_BUSY;
        break;
    case XE_ADAPTER_FAILURE:
        scsipi_printf(xs->periph, "passthrough: adapter inconsistency\n");
        break;
    default:
        scsipi_printf(xs->periph, "unknown error category %d from adapter\n", xs->error);
    }
}

static int control_flags(const scsi_request* request)
{
    const uint32_t flags = request->flags;
    int control = XF_USERCMD;
    // A command without data gets no direction, whatever the program's flags say.
    if (request->data_length)
        control |=
            (flags & SCSI_REQUEST_READ ? XF_DATA_IN : 0) | (flags & SCSI_REQUEST_WRITE ? XF_DATA_OUT : 0);
    return control | (flags & SCSI_REQUEST_TARGET ? XF_TARGET : 0) |
           (flags & SCSI_REQUEST_ESCAPE ? XF_ESCAPE : 0);
}

static int send(user_command* command)
{
    const scsi_request* request = command->request;
    buf* bp = &command->buffer;
    // physio() cuts a transfer above the adapter's limit into pieces, but a command can only be
    // sent whole. With a limit of 65'536, a request for 262'144 bytes arrives here as 65'536 and
    // fails. For a command without data both sides are 0.
    if (uint32_t(bp->b_bcount) != request->data_length) {
        scsipi_printf(command->periph, "physio split the request.. cannot proceed\n");
        return EIO;
    }
    if (request->timeout == 0)
        return EINVAL;
    // The length comes from the program, so it is checked before that many bytes are taken from
    // the array.
    if (request->command_length > sizeof(request->command)) {
        scsipi_printf(command->periph, "cmdlen too big\n");
        return EFAULT;
    }
    // There are no retries, since a command of unknown effect may not bear running twice. A
    // device's failure is not an error here: scsipi_complete() returns 0 for it, and
    // request->result tells how it went. A timeout above INT32_MAX is cut down to that.
    return scsipi_command(command->periph, request->command, request->command_length, bp->b_data,
                          bp->b_bcount, 0, min<uint32_t>(request->timeout, INT32_MAX), bp,
                          control_flags(request));
}

static void scsistrategy(buf* bp)
{
    if (const int error = send(command_of(bp)))
        biofail(bp, error);
    else
        biodone(bp);
}

static int run_command(scsipi_periph* periph, dev_t dev, scsi_request* request, int flags, lwp* l)
{
    const uint32_t direction = request->flags & (SCSI_REQUEST_READ | SCSI_REQUEST_WRITE);
    // Without write access only a plain read passes. A command with no direction is refused too,
    // since it could still change the device, for instance by erasing it.
    if (!(flags & FWRITE) && direction != SCSI_REQUEST_READ)
        return EBADF;
    if (request->data_length && (!request->data || !direction))
        return EINVAL;

    const kmem_ptr<user_command> command;
    command->request = request;
    command->periph = periph;
    // With no data there is nothing to map, so physio() is left out. The buffer goes along only to
    // lead scsipi_user_done() back to the request.
    if (!request->data_length)
        return send(command.get());

    const bool reading = direction & SCSI_REQUEST_READ;
    single_uio io(reading ? UIO_READ : UIO_WRITE, l->process->vmspace, request->data, request->data_length);
    // A caller inside the kernel passes a kernel address, not one of the process.
    if (flags & FKIOCTL)
        uio_setup_sysspace(&io);

    buf_init(&command->buffer);
    scope_exit destroy([&] { buf_destroy(&command->buffer); });
    return physio(scsistrategy, &command->buffer, dev, reading ? B_READ : B_WRITE,
                  periph->channel->adapter->minphys, &io);
}

int scsipi_do_ioctl(scsipi_periph* periph, dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    if (!data)
        return EINVAL;

    const scsipi_protocol protocol = scsipi_protocol_of(periph->channel);
    const scsi_address_old address = {device_unit(device_parent(periph->dev)), periph->target, periph->lun};
    // The commands in this first switch get by without the check for write access below;
    // run_command() makes its own.
    switch (cmd) {
    case SCSI_IOC_COMMAND:
        return run_command(periph, dev, static_cast<scsi_request*>(data), flags, l);
    case SCSI_IOC_IDENTIFY:
        *static_cast<scsi_address*>(data) = {protocol == SCSIPI_SCSI ? SCSI_ADDRESS_SCSI : SCSI_ADDRESS_ATAPI,
                                             address};
        return 0;
    case SCSI_IOC_IDENTIFY_OLD:
        *static_cast<scsi_address_old*>(data) = address;
        // The old form cannot tell the kind of bus, so anything but SCSI gets ENODEV, though the
        // address has been filled in.
        return protocol == SCSIPI_SCSI ? 0 : ENODEV;
    }

    // Without write access an unknown command ends here with EBADF, and only with it does ENOTTY
    // come back.
    if (!(flags & FWRITE))
        return EBADF;
    switch (cmd) {
    case SCSI_IOC_DEBUG:
        periph->debug_flags = *static_cast<int*>(data) & DEBUG_FLAGS;
        return 0;
    case SCSI_IOC_DECONFIGURE:
    case SCSI_IOC_RECONFIGURE:
        return EINVAL;
    default:
        return ENOTTY;
    }
}
