#include "dev/usb/ubt_sco.h"

#include "lib/string.h"

bool ubt_sco_read(ubt_sco_reader* reader, const uint8_t* bytes, size_t length,
                  void (*deliver)(void* arg, const uint8_t* packet, size_t length), void* arg, unsigned* bad)
{
    while (length) {
        // The header first, then as much data as it announces.
        const size_t wanted = reader->got < UBT_SCO_HEADER
                                  ? UBT_SCO_HEADER
                                  : UBT_SCO_HEADER + reader->packet[UBT_SCO_HEADER - 1];
        const size_t n = min(length, wanted - reader->got);
        memcpy(reader->packet + reader->got, bytes, n);
        reader->got += n;
        bytes += n;
        length -= n;
        if (reader->got == UBT_SCO_HEADER) {
            const unsigned data = reader->packet[UBT_SCO_HEADER - 1];
            if (data == 0 || data > UBT_SCO_MAX_DATA) {
                reader->got = 0;
                *bad = data;
                return false;
            }
        } else if (reader->got == wanted) {
            deliver(arg, reader->packet, reader->got);
            reader->got = 0;
        }
    }
    return true;
}

size_t ubt_sco_write(ubt_sco_writer* writer, uint8_t* buffer, size_t room, const ubt_sco_source& source)
{
    size_t filled = 0;
    while (filled < room) {
        if (writer->taken == writer->length) {
            writer->taken = writer->length = 0;
            if (!source.next(source.arg, writer->packet, &writer->length) || writer->length == 0)
                break;
        }
        const size_t n = min(room - filled, writer->length - writer->taken);
        memcpy(buffer + filled, writer->packet + writer->taken, n);
        writer->taken += n;
        filled += n;
        if (writer->taken == writer->length)
            source.sent(source.arg);
    }
    return filled;
}
