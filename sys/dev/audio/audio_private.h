// The audio framework's own records: the unit, its mixers, the open files and their tracks.
//
// Locks. Each unit uses its driver's two mutexes: `lock` (thread context) before `intr_lock` (taken by the
// driver around its block callbacks, so everything the interrupt path touches: the mixers' buffers, the file
// list, starting and halting the hardware). Long operations that sleep (open, close, settings and format
// changes, mixer writes, sysctl and power handlers, detach) hold the exclusive lock, a flag under `lock`.
// A track's buffers are shared between thread context and the mixers through the track's lock word: the
// interrupt-time mixers try it once and skip a busy track. A read or write copies with the lock word let go,
// and may sleep in a page fault: it marks the track `copying` under `lock`, one copy at a time, and whatever
// empties or replaces the track's buffers waits for the copy to end. The file list changes under both
// mutexes, so the mixers walk it holding `intr_lock` alone.
#pragma once

#include "dev/audio/audio_if.h"
#include "kern/fd/select.h"
#include "kern/proc/proc_mark.h"
#include "kern/sync/condvar.h"
#include "kern/sync/psref.h"

struct cfdriver;
struct kauth_cred;
struct pserialize;
struct softint_handler;
struct sysctllog;
struct uio;
struct uvm_object;

// A ring of frames (of bytes, in a track's usrbuf).
struct audio_ring {
    audio_pcm_format fmt;
    int capacity;
    int head;
    int used;
    void* mem;

    int tail() const { return head + used >= capacity ? head + used - capacity : head + used; }
    int used_contiguous() const { return head + used <= capacity ? used : capacity - head; }
    int free_contiguous() const
    {
        return head + used < capacity ? capacity - (head + used) : capacity - used;
    }
    int free() const { return capacity - used; }
    void take(int n)
    {
        head += n;
        if (head >= capacity)
            head -= capacity;
        used -= n;
    }
    void push(int n) { used += n; }
    void clear() { head = used = 0; }
    // The frame (or byte) at position i.
    uint8_t* at(int i) const { return static_cast<uint8_t*>(mem) + size_t(i) * audio_frame_bytes(fmt); }
    uint8_t* byte_at(int i) const { return static_cast<uint8_t*>(mem) + i; }
    size_t bytes() const { return size_t(capacity) * audio_frame_bytes(fmt); }
};

// One conversion step of a track; `filter` is null while the step is not in the chain.
struct audio_stage {
    audio_ring srcbuf;
    audio_ring* dst;
    audio_filter filter;
    audio_filter_arg arg;
};

inline constexpr int AUDIO_TRACK_IDLE = 0, AUDIO_TRACK_RUNNING = 1, AUDIO_TRACK_DRAINING = 2;

struct audio_mixer;

struct audio_track {
    int mode;          // AUDIO_MODE_PLAY or AUDIO_MODE_RECORD
    audio_ring usrbuf; // in bytes, in the process's format
    int usrbuf_blksize;
    int usrbuf_allocsize;
    bool mmapped;
    int usrbuf_usedhigh;
    int usrbuf_usedlow;
    audio_pcm_format inputfmt;
    audio_ring* input;
    audio_ring outbuf;
    audio_stage codec, chvol, chmix, freq;
    uint32_t freq_step, freq_current, freq_leap; // 16.16
    int16_t freq_prev[AUDIO_MAX_CHANNELS];
    int16_t freq_curr[AUDIO_MAX_CHANNELS];
    uint16_t ch_volume[AUDIO_MAX_CHANNELS]; // 256 is unity
    int stamp, last_stamp;
    audio_mixer* mixer;
    uint64_t seq; // mixed data counts as played from this mixer round on
    int pstate;
    bool is_pause;
    uint64_t dropframes;
    int eofcounter;
    bool copying; // a read or write copies into or out of usrbuf; the unit's `lock`
    volatile uint32_t lock;
    int id;
};

struct audio_device_state;

struct audio_mixer {
    audio_device_state* sc;
    int mode;
    audio_pcm_format track_fmt;
    int frames_per_block;
    uint32_t volume; // automatic, 256 is unity
    int voltimer;
    audio_pcm_format mixfmt;
    int32_t* mixsample; // one block
    bool swap_endian;
    audio_filter codec;
    audio_filter_arg codecarg;
    audio_ring codecbuf;
    audio_ring hwbuf;
    softint_handler* sih;
    condvar outcv;
    uint64_t mixseq, hwseq;
    int blktime_n, blktime_d;
    uint64_t hw_complete_counter;
};

struct audio_file {
    audio_device_state* sc;
    uint32_t reserved;
    dev_t dev;
    audio_track* ptrack;
    audio_track* rtrack;
    int mode;
    proc_mark async_owner; // the process to receive SIGIO, or none
    bool dying;
    bool is_bell; // the kernel's own, which may play below the least rate of a program's
    audio_file* next;
};

// A process told of mixer changes, and the mixer file it asked through: the file's last close forgets it,
// whoever closes the file.
struct mixer_listener {
    proc_mark owner;
    const audio_file* file;
};

struct audio_port_set {
    int index;  // the selector control, or -1
    int master; // the overall gain control, or -1
    int nports;
    bool isenum;
    uint32_t allports;
    uint32_t aumask[4];
    int misel[4];
    int miport[4];
    bool isdual;
    int mixerout;
    int cur_port;
};

struct audio_device_state {
    device* dev;
    device* hw_dev;
    const audio_hw_if* hw_if; // null: attachment failed, the unit is disabled
    void* hw_hdl;
    uint32_t props;
    audio_file* files;
    int blk_ms;
    audio_mixer* pmixer;
    audio_mixer* rmixer;
    int popens, ropens;
    bool pbusy, rbusy;
    audio_pcm_format sound_play, sound_record;
    bool sound_play_pause, sound_record_pause;
    selinfo wsel, rsel;
    mixer_listener* async_listeners; // the exclusive lock
    int async_capacity, async_count;
    mutex* lock;
    mutex* intr_lock;
    bool exlock;
    condvar exlock_cv;
    condvar copy_cv; // a track's copy ended
    pserialize* psz;
    psref_target psref;
    bool dying, suspending, multiuser;
    kauth_cred* cred;
    sysctllog* sysctl_log;
    mixer_control* mixer_state;
    int mixer_state_count;
    audio_port_set inports, outports;
    int monitor_port;
    int last_gain;
};

extern psref_class* audio_psref_class;
extern cfdriver audio_cd;

inline constexpr int AUDIO_BLK_MS_DEFAULT = 10;
inline constexpr int AUDIO_INPUT_BLOCKS = 16; // a record track keeps this much before it loses the oldest
inline constexpr int AUDIO_HW_BLOCKS = 3;
inline constexpr uint32_t AUDIO_BELL_MIN_RATE = 320; // 20 Hz in 16 samples
inline constexpr int AUDIO_PREFILL_FIRST_WRITE = 2, AUDIO_PREFILL_RESTART = 1;

// The most one buffer of a unit may take: a block length or a track's format that needs more is refused.
uint64_t audio_largest_buffer();

// The unit and the exclusive lock.
[[nodiscard]] int audio_exlock_mutex_enter(audio_device_state* sc);
[[nodiscard]] int audio_exlock_enter(audio_device_state* sc);
void audio_exlock_mutex_exit(audio_device_state* sc);
void audio_exlock_exit(audio_device_state* sc);
void audio_printf(audio_device_state* sc, const char* format, ...) __attribute__((format(printf, 2, 3)));
[[nodiscard]] int audio_hw_set_format(audio_device_state* sc, int mode, const audio_pcm_format* play,
                                      const audio_pcm_format* record, audio_filter_reg* pfil,
                                      audio_filter_reg* rfil);
[[nodiscard]] int audio_hw_validate_format(audio_device_state* sc, int mode, const audio_pcm_format* format);

// Reaching a unit from a file: a passive reference held for the operation.
audio_device_state* audio_file_enter(audio_file* file, psref* ref);
void audio_file_exit(audio_device_state* sc, psref* ref);

// Tracks.
void audio_track_lock_enter(audio_track* track);
[[nodiscard]] bool audio_track_lock_tryenter(audio_track* track);
void audio_track_lock_exit(audio_track* track);
// Takes the lock word once no read or write copies into the track's buffers; without `lock` held.
void audio_track_lock_enter_between_copies(audio_device_state* sc, audio_track* track);
audio_track* audio_track_create(audio_device_state* sc, audio_mixer* mixer);
void audio_track_destroy(audio_track* track);
[[nodiscard]] int audio_track_set_format(audio_track* track, const audio_pcm_format* format);
// Whether a track can convert the format; the set-up refuses one it cannot with EINVAL.
[[nodiscard]] bool audio_track_can_convert(const audio_pcm_format& format);
void audio_track_play(audio_track* track);
void audio_track_record(audio_track* track);
void audio_track_clear(audio_device_state* sc, audio_track* track);
[[nodiscard]] int audio_track_drain(audio_device_state* sc, audio_track* track);
[[nodiscard]] int audio_track_waitio(audio_device_state* sc, audio_track* track);
int audio_track_readablebytes(const audio_track* track);
int audio_frames_per_block(const audio_mixer* mixer, uint32_t rate);
void audio_track_freq_up(audio_filter_arg* arg);
void audio_track_freq_down(audio_filter_arg* arg);
void audio_track_chmix_mixLR(audio_filter_arg* arg);
void audio_track_chmix_dupLR(audio_filter_arg* arg);
void audio_track_chmix_shrink(audio_filter_arg* arg);
void audio_track_chmix_expand(audio_filter_arg* arg);
void audio_track_chvol(audio_filter_arg* arg);

// Mixers.
[[nodiscard]] int audio_mixers_init(audio_device_state* sc, int mode, const audio_pcm_format* phwfmt,
                                    const audio_pcm_format* rhwfmt, const audio_filter_reg* pfil,
                                    const audio_filter_reg* rfil);
void audio_mixer_destroy(audio_device_state* sc, audio_mixer* mixer);
void audio_pmixer_start(audio_device_state* sc, int prefill_blocks);
void audio_rmixer_start(audio_device_state* sc);
void audio_pmixer_process(audio_device_state* sc);
void audio_pmixer_output(audio_device_state* sc);
void audio_rmixer_input(audio_device_state* sc);
int audio_pmixer_halt(audio_device_state* sc);
int audio_rmixer_halt(audio_device_state* sc);

// Files.
[[nodiscard]] int audio_open(dev_t dev, audio_device_state* sc, int flags, lwp* l, audio_file** bellfile);
[[nodiscard]] int audio_close(audio_device_state* sc, audio_file* file);
[[nodiscard]] int audio_write(audio_device_state* sc, uio* uio, int ioflag, audio_file* file);
void audio_unlink(audio_device_state* sc, audio_file* file);
void audio_file_free(audio_file* file);

// Settings.
[[nodiscard]] int audio_file_setinfo(audio_device_state* sc, audio_file* file, const audio_settings* ai);
int audio_track_setinfo_check(audio_track* track, audio_pcm_format* format,
                              const audio_direction_settings* info, uint32_t min_rate = AUDIO_MIN_RATE);
void audiogetinfo(audio_device_state* sc, audio_settings* ai, bool need_mixerinfo, audio_file* file);
[[nodiscard]] int audio_mixers_get_format(audio_device_state* sc, audio_settings* ai);
[[nodiscard]] int audio_mixers_set_format(audio_device_state* sc, const audio_settings* ai);
void audio_settings_unchanged(audio_settings* ai);
void audio_sound_defaults(audio_device_state* sc);
extern const audio_pcm_format audio_default_format;

// The mixer device and the ports behind the portable settings.
void mixer_init(audio_device_state* sc);
// `file` is the mixer file that the request came through, or null.
[[nodiscard]] int mixer_ioctl(audio_device_state* sc, const audio_file* file, unsigned long cmd, void* addr,
                              int flag, lwp* l);
void mixer_async_forget(audio_device_state* sc, const audio_file* file); // with the exclusive lock
void mixer_async_free(audio_device_state* sc);
void mixer_signal(audio_device_state* sc);
void audio_mixer_capture(audio_device_state* sc);
void audio_mixer_restore(audio_device_state* sc);
uint32_t au_get_port(audio_device_state* sc, audio_port_set* ports);
void au_get_gain(audio_device_state* sc, audio_port_set* ports, uint32_t* gain, uint8_t* balance);
[[nodiscard]] int audio_hw_setinfo(audio_device_state* sc, const audio_settings* newai,
                                   audio_settings* oldai);
int au_get_monitor_gain(audio_device_state* sc);
void audio_volume_down(device* dev);
void audio_volume_up(device* dev);
void audio_volume_toggle(device* dev);
