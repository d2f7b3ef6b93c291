// airfuzz CORPUS SEED FRAMES: sends FRAMES hostile frames into the software radio's air, as if remote radios
// sent them: frames of CORPUS (a radiotap capture of the air, as wlsimcap writes it) mutated, random ones,
// and well-formed probe requests and open authentications from random addresses to the access point whose
// beacons are in the corpus. The same seed sends the same frames. The node /dev/wlsimair is made when it is
// missing.
#include "abi/device.h"
#include "abi/time.h"
#include "check.h"

namespace {

constexpr const char* AIR = "/dev/wlsimair";
constexpr size_t RADIOTAP_LEN = 15;
constexpr size_t MOST_FRAME = 2346;
constexpr size_t MOST_CORPUS = 400;
constexpr size_t CAPTURE_HEADER = 24, RECORD_HEADER = 16;
constexpr unsigned FRAMES_A_PAUSE = 32; // what the air takes in a tick before it delivers
constexpr long PAUSE_NANOSECONDS = 8'000'000;
constexpr uint16_t AP_FREQUENCY = 2462; // channel 11, where the campaign's access point is
constexpr uint16_t FREQUENCIES[] = {2412, 2437, 2462, 2472, 2484, 5180, 5240, 2400, 0};
constexpr uint8_t BEACON = 0x80, PROBE_REQUEST = 0x40, AUTHENTICATION = 0xb0;
constexpr uint8_t ELEMENT_IDS[] = {0, 1, 3, 5, 6, 16, 42, 48, 50, 221, 7, 11, 255};

struct corpus_frame {
    uint8_t* bytes; // radiotap header, then the frame
    size_t len;
};

corpus_frame corpus[MOST_CORPUS];
size_t corpus_count;
uint8_t record[RADIOTAP_LEN + MOST_FRAME + 64];
test_random dice(1);

int number(const char* text)
{
    int value = 0;
    for (; *text >= '0' && *text <= '9'; text++)
        value = value * 10 + (*text - '0');
    return value;
}

void read_corpus(const char* path)
{
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        return;
    static uint8_t header[CAPTURE_HEADER];
    if (read(fd, header, sizeof header) != ssize_t(sizeof header)) {
        close(fd);
        return;
    }
    while (corpus_count < MOST_CORPUS) {
        uint8_t rh[RECORD_HEADER];
        if (read(fd, rh, sizeof rh) != ssize_t(sizeof rh))
            break;
        const size_t len = size_t(rh[8] | rh[9] << 8 | rh[10] << 16 | rh[11] << 24);
        if (len < RADIOTAP_LEN || len > RADIOTAP_LEN + MOST_FRAME)
            break;
        uint8_t* bytes = static_cast<uint8_t*>(malloc(len));
        if (bytes == nullptr || read(fd, bytes, len) != ssize_t(len)) {
            free(bytes);
            break;
        }
        corpus[corpus_count++] = {bytes, len};
    }
    close(fd);
}

void radiotap(uint8_t* rt, uint16_t freq)
{
    memset(rt, 0, RADIOTAP_LEN);
    rt[2] = uint8_t(RADIOTAP_LEN);
    rt[4] = 0x2e; // flags, rate, channel, signal
    rt[9] = uint8_t(2 + 2 * dice.below(54));
    rt[10] = uint8_t(freq);
    rt[11] = uint8_t(freq >> 8);
    rt[12] = freq > 5000 ? 0x40 : 0x80;
    rt[13] = freq > 5000 ? 0x01 : 0x00;
    rt[14] = uint8_t(-20 - int(dice.below(70)));
}

// A frame from nothing: a plausible frame control, addresses from the corpus or random, random rest.
size_t random_frame(uint8_t* frame)
{
    const size_t len = dice.below(4) == 0 ? dice.below(MOST_FRAME + 1) : dice.below(160);
    for (size_t i = 0; i < len; i++)
        frame[i] = uint8_t(dice.next());
    if (len >= 2 && dice.below(2))
        frame[0] = uint8_t(dice.below(16) << 4 | dice.below(3) << 2);
    if (len >= 22 && corpus_count > 0 && dice.below(2)) {
        const corpus_frame& from = corpus[dice.below(uint32_t(corpus_count))];
        if (from.len >= RADIOTAP_LEN + 22)
            memcpy(frame + 4, from.bytes + RADIOTAP_LEN + 4, 18);
    }
    return len;
}

// Rewrites the length of one element of a management frame, or plants a hostile element.
void bend_element(uint8_t* frame, size_t& len)
{
    size_t at = 24 + 12; // after the fixed fields of a beacon
    if (len < at + 2) {
        at = 24;
        if (len < at)
            return;
    }
    if (dice.below(2)) {
        // Walk a few elements and lie about one.
        for (unsigned hops = dice.below(6); hops > 0 && at + 2 <= len; hops--)
            at += 2 + frame[at + 1];
        if (at + 2 <= len)
            frame[at + 1] = uint8_t(dice.below(3) == 0 ? 255 : dice.below(8));
        return;
    }
    const size_t body = dice.below(4) == 0 ? 255 : dice.below(8);
    if (at + 2 + body > MOST_FRAME)
        return;
    frame[at] = ELEMENT_IDS[dice.below(sizeof ELEMENT_IDS)];
    frame[at + 1] = uint8_t(body + (dice.below(4) == 0 ? dice.below(40) : 0));
    for (size_t i = 0; i < body; i++)
        frame[at + 2 + i] = uint8_t(dice.below(2) ? 0xff : dice.next());
    if (frame[at] == 221 && body >= 4) { // a vendor element: WPA or WME, cut or whole
        frame[at + 2] = 0x00, frame[at + 3] = 0x50, frame[at + 4] = 0xf2;
        frame[at + 5] = uint8_t(dice.below(3));
    }
    if (len < at + 2 + body)
        len = at + 2 + body;
}

// The access point's address, from a beacon of the corpus.
const uint8_t* access_point()
{
    for (size_t i = 0; i < corpus_count; i++)
        if (corpus[i].len >= RADIOTAP_LEN + 24 && corpus[i].bytes[RADIOTAP_LEN] == BEACON)
            return corpus[i].bytes + RADIOTAP_LEN + 10;
    return nullptr;
}

// A probe request for the corpus's network or an open authentication, well formed, from a stranger.
size_t stranger(uint8_t* frame, const uint8_t* bssid)
{
    const bool probe = dice.below(2);
    memset(frame, 0, 24);
    frame[0] = probe ? PROBE_REQUEST : AUTHENTICATION;
    memcpy(frame + 4, bssid, 6);
    frame[10] = uint8_t(dice.next() & 0xfe) | 0x02;
    for (int i = 11; i < 16; i++)
        frame[i] = uint8_t(dice.next());
    memcpy(frame + 16, bssid, 6);
    frame[22] = uint8_t(dice.next() << 4);
    frame[23] = uint8_t(dice.next());
    if (!probe) {
        static constexpr uint8_t open_first[6] = {0, 0, 1, 0, 0, 0}; // algorithm 0, sequence 1, status 0
        memcpy(frame + 24, open_first, sizeof open_first);
        return 24 + sizeof open_first;
    }
    static constexpr uint8_t elements[] = {0, 2, 'z', 'v', 1, 4, 0x82, 0x84, 0x8b, 0x96};
    memcpy(frame + 24, elements, sizeof elements);
    return 24 + sizeof elements;
}

size_t mutate(uint8_t* frame, size_t len)
{
    for (unsigned n = 1 + dice.below(4); n > 0; n--) {
        switch (dice.below(9)) {
        case 0: // flip bits
            if (len > 0)
                frame[dice.below(uint32_t(len))] ^= uint8_t(1 << dice.below(8));
            break;
        case 1: // a byte at the edges
            if (len > 0)
                frame[dice.below(uint32_t(len))] = uint8_t(dice.below(2) ? 0xff : 0);
            break;
        case 2: // cut short
            len = dice.below(uint32_t(len + 1));
            break;
        case 3: // grow
            for (size_t grow = dice.below(64); grow > 0 && len < MOST_FRAME; grow--)
                frame[len++] = uint8_t(dice.next());
            break;
        case 4: // another type, subtype or flags
            if (len >= 2) {
                if (dice.below(2))
                    frame[0] = uint8_t(dice.below(16) << 4 | dice.below(4) << 2 | dice.below(4));
                else
                    frame[1] ^= uint8_t(1 << dice.below(8));
            }
            break;
        case 5:
        case 6:
            bend_element(frame, len);
            break;
        case 7: // splice the tail of another frame
            if (corpus_count > 0) {
                const corpus_frame& from = corpus[dice.below(uint32_t(corpus_count))];
                const size_t from_len = from.len - RADIOTAP_LEN;
                const size_t at = dice.below(uint32_t(len + 1)), take = dice.below(uint32_t(from_len + 1));
                const size_t copied = take < MOST_FRAME - at ? take : MOST_FRAME - at;
                memcpy(frame + at, from.bytes + RADIOTAP_LEN + from_len - take, copied);
                len = at + copied;
            }
            break;
        default: // a sequence control the receiver has seen, or the last
            if (len >= 24) {
                frame[22] = uint8_t(dice.below(2) ? 0xff : frame[22] & 0x0f);
                frame[23] = uint8_t(dice.below(2) ? 0xff : 0);
            }
            break;
        }
    }
    return len;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        dprintf(STDERR, "usage: airfuzz CORPUS SEED FRAMES\n");
        return 2;
    }
    read_corpus(argv[1]);
    dice = test_random(uint32_t(number(argv[2])) * 2654435761u + 1);
    const int frames = number(argv[3]);
    int major = -1;
    size_t size = sizeof major;
    if (sysctlbyname("debug.wlsim.air_major", &major, &size, nullptr, 0) != 0 || major < 0) {
        dprintf(STDERR, "airfuzz: no air device\n");
        return 1;
    }
    struct stat st {};
    if (stat(AIR, &st) != 0 && mknod(AIR, S_IFCHR | 0600, makedev(unsigned(major), 0)) != 0) {
        dprintf(STDERR, "airfuzz: cannot make %s\n", AIR);
        return 1;
    }
    const int air = open(AIR, O_WRONLY);
    if (air < 0) {
        dprintf(STDERR, "airfuzz: cannot open the air\n");
        return 1;
    }
    const uint8_t* bssid = access_point();
    int mutated = 0, strangers = 0, refused = 0;
    for (int n = 0; n < frames; n++) {
        uint8_t* frame = record + RADIOTAP_LEN;
        size_t len;
        uint16_t freq;
        const uint32_t kind = dice.below(8);
        if (bssid != nullptr && kind < 2) {
            len = stranger(frame, bssid);
            freq = AP_FREQUENCY;
            strangers++;
        } else if (corpus_count > 0 && kind < 7) {
            const corpus_frame& from = corpus[dice.below(uint32_t(corpus_count))];
            len = from.len - RADIOTAP_LEN;
            memcpy(frame, from.bytes + RADIOTAP_LEN, len);
            freq = uint16_t(from.bytes[10] | from.bytes[11] << 8);
            len = mutate(frame, len);
            mutated++;
        } else {
            len = random_frame(frame);
            freq = AP_FREQUENCY;
        }
        if (kind >= 2 && dice.below(8) == 0)
            freq = FREQUENCIES[dice.below(sizeof FREQUENCIES / sizeof FREQUENCIES[0])];
        radiotap(record, freq);
        if (write(air, record, RADIOTAP_LEN + len) < 0)
            refused++;
        if (n % FRAMES_A_PAUSE == FRAMES_A_PAUSE - 1) {
            const timespec pause = {0, PAUSE_NANOSECONDS};
            (void)nanosleep(&pause, nullptr);
        }
    }
    close(air);
    printf("airfuzz: %d frames, %d mutated from %u, %d from strangers, %d refused\n", frames, mutated,
           unsigned(corpus_count), strangers, refused);
    return 0;
}
