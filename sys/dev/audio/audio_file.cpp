// The audio device files. Opening one clones a descriptor of its own: `sound` and `audio` play and record
// (`sound` starts with the settings the unit's last file left behind, `audio` at 8000 Hz mu-law mono),
// `audioctl` only controls, and `mixer` serves the mixer requests.
//
// The data path copies between the process and a track's usrbuf without the track's lock: only the copying
// thread touches the free part of a play usrbuf and the whole of a record usrbuf, and the mixers, which
// skip a locked track, never lose a block while a copy sleeps in a page fault. The file may be shared by
// threads and processes, so one copy of a track runs at a time, and a flush, a change of format or a mapping
// waits for it before it empties or replaces the buffer.
#include <array>

#include "abi/mman.h"
#include "abi/poll.h"
#include "abi/stat.h"
#include "arch/mips/param.h"
#include "dev/audio/audio_private.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/device/devsw.h"
#include "kern/fd/event.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/fd/uio.h"
#include "kern/log/printf.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/vfs/vnode.h"
#include "lib/string.h"
#include "uvm/km.h"
#include "uvm/map.h"
#include "uvm/pager.h"

// Device opens become audio_file objects with up to two tracks, and audio_fileops serves the
// cloned descriptors that carry them. Operations on a descriptor pass through with_unit, which
// keeps the unit in place while they run. Written data goes from the process into a track's usrbuf
// and on to its outbuf; recorded data goes from the track's input to usrbuf and out. The exclusive
// lock orders opens, the final part of closes and changes of settings, while sc->lock covers the
// waits and the copying flag, and the track lock covers the ring counters. Opening builds state in
// steps that a failure undoes in reverse.
static constexpr int HW_FULL_DUPLEX_FLAGS = AUDIO_OPEN_PLAY | AUDIO_OPEN_RECORD;
static constexpr size_t ENCODING_NAME_SIZE = 16;

static unsigned file_kind(dev_t dev) { return minor(dev) & AUDIO_KIND_MASK; }
// True for the kinds whose files have tracks and count in popens and ropens; closing and mapping
// depend on this.
static bool plays_or_records(dev_t dev)
{
    return file_kind(dev) == AUDIO_KIND_SOUND || file_kind(dev) == AUDIO_KIND_AUDIO;
}

static int audiounit(dev_t dev) { return int(minor(dev) & AUDIO_UNIT_MASK); }

// Either track may be null: control and mixer files have none, and a refused open comes here
// before it makes any. The file must already be off the unit's list.
void audio_file_free(audio_file* file)
{
    audio_track_destroy(file->ptrack);
    audio_track_destroy(file->rtrack);
    kmem_delete(file);
}

static void link_file(audio_device_state* sc, audio_file* file)
{
    // Callers hold sc->lock as well, so the list changes only with both locks held, and a reader
    // with either one sees it steady.
    mutex_guard quiet(sc->intr_lock);
    file->next = sc->files;
    sc->files = file;
}

static void unlink_file(audio_device_state* sc, audio_file* file)
{
    mutex_guard quiet(sc->intr_lock);
    // Walking the links rather than the files lets the head and a middle entry be removed the same
    // way. A file that is not on the list leaves the list as it was.
    for (audio_file** link = &sc->files; *link; link = &(*link)->next) {
        if (*link == file) {
            *link = file->next;
            break;
        }
    }
    file->next = nullptr;
}

static void starting_settings(audio_device_state* sc, dev_t dev, bool bell, audio_settings* ai)
{
    // Everything starts as "no change", so whatever is not set below keeps its value; for the bell
    // that includes the whole record side.
    audio_settings_unchanged(ai);
    auto set = [](audio_direction_settings& d, const audio_pcm_format& f, bool pause) {
        d.sample_rate = f.rate;
        d.encoding = f.encoding;
        d.precision = f.precision;
        d.channels = f.channels;
        d.pause = pause;
    };
    if (bell) {
        constexpr audio_pcm_format bell_format = {.rate = 8000,
                                                  .encoding = AUDIO_INTERNAL_ENCODING,
                                                  .stride = AUDIO_INTERNAL_BITS,
                                                  .precision = AUDIO_INTERNAL_BITS,
                                                  .channels = 1};
        set(ai->play, bell_format, false);
    } else if (file_kind(dev) == AUDIO_KIND_AUDIO) {
        set(ai->play, audio_default_format, false);
        set(ai->record, audio_default_format, false);
    } else {
        set(ai->play, sc->sound_play, sc->sound_play_pause);
        set(ai->record, sc->sound_record, sc->sound_record_pause);
    }
}

// With bellfile the caller gets the audio_file itself and no descriptor is made. Otherwise the
// result is that of fd_clone. The caller holds the exclusive lock, so the user counts tested early
// are still true when they are raised.
int audio_open(dev_t dev, audio_device_state* sc, int flags, lwp*, audio_file** bellfile)
{
    auto* file = kmem_new<audio_file>();
    zero(*file);
    file->sc = sc;
    file->dev = dev;
    file->is_bell = bellfile != nullptr;
    // A direction is granted only if the unit has a mixer for it, so a read-write open of a
    // play-only unit succeeds for playing alone.
    if ((flags & FWRITE) && sc->pmixer)
        file->mode |= AUDIO_MODE_PLAY | AUDIO_MODE_PLAY_ALL;
    if ((flags & FREAD) && sc->rmixer)
        file->mode |= AUDIO_MODE_RECORD;
    int error = 0;
    if (!file->mode)
        error = ENXIO;
    else if (!(sc->props & AUDIO_PROP_FULL_DUPLEX)) {
        // Half-duplex hardware runs one way at a time. An open for both directions turns into a
        // play open, and an open against the direction in use fails with ENODEV.
        if (file->mode & AUDIO_MODE_PLAY) {
            if (sc->ropens > 0)
                error = ENODEV;
            file->mode &= ~AUDIO_MODE_RECORD;
        } else if (sc->popens > 0) {
            error = ENODEV;
        }
    }
    // A second user is refused before the starting settings are applied: an open of /dev/audio puts the
    // settings that /dev/sound files share back to their defaults, and a refused open changes nothing.
    if (!error && sc->popens + sc->ropens > 0 && !sc->multiuser) {
        // On a unit that is not multiuser, sc->cred, taken from the first opener, decides who may
        // join: the same effective user or root.
        const uid_t euid = kauth_cred_geteuid(kauth_cred_get());
        if (euid != 0 && euid != kauth_cred_geteuid(sc->cred))
            error = EPERM;
    }
    if (error) {
        audio_file_free(file);
        return error;
    }
    if (file->mode & AUDIO_MODE_PLAY)
        file->ptrack = audio_track_create(sc, sc->pmixer);
    if (file->mode & AUDIO_MODE_RECORD)
        file->rtrack = audio_track_create(sc, sc->rmixer);

    audio_settings ai;
    starting_settings(sc, dev, bellfile != nullptr, &ai);
    // The driver has not been touched yet, so freeing the file is all the cleanup a refused
    // setting needs.
    if ((error = audio_file_setinfo(sc, file, &ai))) {
        audio_file_free(file);
        return error;
    }

    // These two flags tell undo how far the open got. opened_driver also stands for the reference
    // held in sc->cred, which is taken even if the driver has no open hook.
    bool opened_driver = false, started_input = false;
    auto undo = [&] {
        if (started_input)
            (void)audio_rmixer_halt(sc);
        if (opened_driver) {
            {
                mutex_guard held(sc->lock);
                mutex_guard quiet(sc->intr_lock);
                if (sc->hw_if->close)
                    sc->hw_if->close(sc->hw_hdl);
            }
            kauth_cred_free(std::exchange(sc->cred, nullptr));
        }
        audio_file_free(file);
    };

    const audio_hw_if* hw = sc->hw_if;
    // The driver is opened once for all files, by the first one, and the credential it leaves in
    // sc->cred is kept until the last file closes.
    if (sc->popens + sc->ropens == 0) {
        sc->cred = kauth_cred_get();
        kauth_cred_hold(sc->cred);
        opened_driver = true;
        mutex_guard held(sc->lock);
        mutex_guard quiet(sc->intr_lock);
        if (hw->open) {
            // Full-duplex hardware is opened both ways even for a file that only plays, because a
            // later recording file will not open the driver again.
            const int hwflags =
                sc->props & AUDIO_PROP_FULL_DUPLEX
                    ? HW_FULL_DUPLEX_FLAGS
                    : (file->ptrack ? AUDIO_OPEN_PLAY : 0) | (file->rtrack ? AUDIO_OPEN_RECORD : 0);
            error = hw->open(sc->hw_hdl, hwflags);
        }
        if (!error && hw->speaker_ctl)
            error = hw->speaker_ctl(sc->hw_hdl, file->ptrack ? 1 : 0);
    }
    if (error) {
        undo();
        return error;
    }

    // The test is per direction: the first player prepares the output even when a recorder has
    // already opened the driver.
    if (file->ptrack && sc->popens == 0 && hw->init_output) {
        mutex_guard held(sc->lock);
        mutex_guard quiet(sc->intr_lock);
        error = hw->init_output(sc->hw_hdl, sc->pmixer->hwbuf.mem, int(sc->pmixer->hwbuf.bytes()));
    }
    if (!error && file->rtrack && sc->ropens == 0) {
        if (hw->init_input) {
            mutex_guard held(sc->lock);
            mutex_guard quiet(sc->intr_lock);
            error = hw->init_input(sc->hw_hdl, sc->rmixer->hwbuf.mem, int(sc->rmixer->hwbuf.bytes()));
        }
        if (!error) {
            // Recording starts with the first file that records, whereas the play mixer stays idle
            // until there is a write or a mapping.
            mutex_guard held(sc->lock);
            audio_rmixer_start(sc);
            started_input = true;
        }
    }
    if (!error) {
        mutex_guard held(sc->lock);
        // The check and the linking share one hold of the lock, so the unit cannot be marked dying
        // under that lock between them.
        if (sc->dying) {
            error = ENXIO;
        } else {
            sc->popens += file->ptrack ? 1 : 0;
            sc->ropens += file->rtrack ? 1 : 0;
            link_file(sc, file);
        }
    }
    if (error) {
        undo();
        return error;
    }

    if (bellfile) {
        *bellfile = file;
        return 0;
    }
    // The word struct is needed because the local variable named file hides the type.
    struct file* fp;
    int fd;
    if ((error = fd_allocfile(&fp, &fd))) {
        {
            // By now the file is counted and on the list, so both are taken back before undo frees
            // it.
            mutex_guard held(sc->lock);
            unlink_file(sc, file);
            sc->popens -= file->ptrack ? 1 : 0;
            sc->ropens -= file->rtrack ? 1 : 0;
        }
        // The input starts and the driver opens with the first file; with no file left they stop again.
        started_input = started_input && sc->ropens == 0;
        opened_driver = opened_driver && sc->popens + sc->ropens == 0;
        undo();
        return error;
    }
    extern const fileops audio_fileops;
    // In BSD kernels fd_clone reports success as EMOVEFD, which tells the open code to use the new
    // descriptor. A nonzero result is therefore no failure here, and nothing may be undone after
    // it.
    return fd_clone(fp, unsigned(fd), flags, &audio_fileops, file);
}

// A control or mixer file gets no tracks and is not counted, so it neither opens the driver nor
// keeps it open.
[[nodiscard]] static int audioctl_open(dev_t dev, audio_device_state* sc, int flags)
{
    file* fp;
    int fd;
    TRY(fd_allocfile(&fp, &fd));
    auto* file = kmem_new<audio_file>();
    zero(*file);
    file->sc = sc;
    file->dev = dev;
    {
        mutex_guard held(sc->lock);
        if (sc->dying) {
            // The file was never linked, so it can be freed directly; fd_abort gives back the
            // descriptor reserved above.
            kmem_delete(file);
            fd_abort(curproc(), fp, unsigned(fd));
            return ENXIO;
        }
        link_file(sc, file);
    }
    extern const fileops audio_fileops;
    return fd_clone(fp, unsigned(fd), flags, &audio_fileops, file);
}

static int audioopen(dev_t dev, int flags, int, lwp* l)
{
    auto* sc = device_lookup_private<audio_device_state>(&audio_cd, audiounit(dev));
    if (!sc || !sc->hw_if)
        return ENXIO;
    // Held over the whole open, so two first opens cannot both find the unit unused and open the
    // driver twice.
    TRY(audio_exlock_enter(sc));
    device_active(sc->dev, DEVACTIVE_HARDWARE);
    int error;
    switch (file_kind(dev)) {
    case AUDIO_KIND_SOUND:
    case AUDIO_KIND_AUDIO:
        error = audio_open(dev, sc, flags, l, nullptr);
        break;
    case AUDIO_KIND_AUDIOCTL:
    case AUDIO_KIND_MIXER:
        error = audioctl_open(dev, sc, flags);
        break;
    default:
        error = ENXIO;
    }
    audio_exlock_exit(sc);
    return error;
}

extern const cdevsw audio_cdevsw = {
    .open = audioopen,
    .devtounit = audiounit,
    .driver = &audio_cd,
    .flags = DEVSW_MPSAFE,
};

// Closing.

void audio_unlink(audio_device_state* sc, audio_file* file)
{
    device_active(sc->dev, DEVACTIVE_HARDWARE);
    // The decrement must stay ahead of the pbusy test: with && the other way round, closing a
    // player on an idle mixer would leave the count too high. The mixer is halted only when its
    // last player goes.
    if (file->ptrack && --sc->popens == 0 && sc->pbusy) {
        if (const int error = audio_pmixer_halt(sc))
            audio_printf(sc, "halt_output failed: errno=%d (ignored)\n", error);
        mutex_guard quiet(sc->intr_lock);
        // The mixer outlives its files, so a volume lowered during this session is put back for
        // the next first player.
        sc->pmixer->volume = 256;
        sc->pmixer->voltimer = 0;
    }
    if (file->rtrack && --sc->ropens == 0 && sc->rbusy) {
        if (const int error = audio_rmixer_halt(sc))
            audio_printf(sc, "halt_input failed: errno=%d (ignored)\n", error);
    }
    // The driver is closed only after both directions have been halted, and only when neither
    // players nor recorders remain.
    if (sc->popens + sc->ropens == 0) {
        {
            mutex_guard quiet(sc->intr_lock);
            if (sc->hw_if->close)
                sc->hw_if->close(sc->hw_hdl);
        }
        if (kauth_cred* cred = std::exchange(sc->cred, nullptr))
            kauth_cred_free(cred);
    }
}

// A close waits for the exclusive lock without giving in to signals: the file must go. On a unit being taken
// away it gives up with EIO, unless `even_dying`: the detach takes the lock only once no file holds the unit
// any more, so whoever has it now lets it go.
[[nodiscard]] static int exlock_enter_uninterruptible(audio_device_state* sc, bool even_dying = false)
{
    // On success this returns with sc->lock still held and the exclusive lock taken, and the
    // caller must release both. With EIO it holds neither.
    mutex_enter(sc->lock);
    // The condition is tested again after each wakeup, since another waiter may have taken the
    // exclusive lock first.
    while (sc->exlock && (even_dying || !sc->dying))
        cv_wait(&sc->exlock_cv, sc->lock);
    if (sc->dying && !even_dying) {
        mutex_exit(sc->lock);
        return EIO;
    }
    sc->exlock = true;
    return 0;
}

int audio_close(audio_device_state* sc, audio_file* file)
{
    // Pending sound is played out while the file is still on the list. The result is dropped, so
    // an interrupted drain does not stop the close.
    if (file->ptrack) {
        mutex_guard held(sc->lock);
        (void)audio_track_drain(sc, file->ptrack);
    }
    {
        mutex_guard held(sc->lock);
        unlink_file(sc, file);
    }
    // On a dying unit the close ends here, with the counts and the driver left as they are;
    // audioclose ignores the error and frees the file.
    TRY(exlock_enter_uninterruptible(sc));
    audio_unlink(sc, file);
    audio_exlock_mutex_exit(sc);
    return 0;
}

static audio_file* file_of(file* fp) { return static_cast<audio_file*>(fp->data); }

// Runs an operation with the unit held by a passive reference; a dying file gives `dead`.
template <typename Body>
static int with_unit(file* fp, int dead, Body body)
{
    // The result of audio_file_enter must be tested before anything of the unit is touched. The
    // reference is released after body returns, so body must not keep using the unit from
    // elsewhere.
    audio_file* file = file_of(fp);
    psref ref;
    audio_device_state* sc = audio_file_enter(file, &ref);
    if (!sc)
        return dead;
    const int result = body(sc, file);
    audio_file_exit(sc, &ref);
    return result;
}

static int audioclose(file* fp)
{
    audio_file* file = file_of(fp);
    (void)with_unit(fp, 0, [](audio_device_state* sc, audio_file* file) {
        if (plays_or_records(file->dev))
            return audio_close(sc, file);
        {
            mutex_guard held(sc->lock);
            unlink_file(sc, file);
        }
        // The listeners are whoever asked through this file, not whoever closes it last. Neither a signal nor
        // a unit on its way out may keep them: the file is going, and the unit may stay until its detach.
        if (file_kind(file->dev) == AUDIO_KIND_MIXER) {
            (void)exlock_enter_uninterruptible(sc, true);
            // Only the mutex is dropped here; the exclusive lock stays held while the file's
            // listeners are forgotten.
            mutex_exit(sc->lock);
            mixer_async_forget(sc, file);
            audio_exlock_exit(sc);
        }
        return 0;
    });
    // The file is freed after the unit's reference has been given back, and on a dead unit too,
    // where the body above never ran.
    audio_file_free(file);
    fp->data = nullptr;
    return 0;
}

// Writing and reading.

static bool outbuf_full(const audio_track* track)
{
    // Full means without room for one more mixer block, not without any free frame: with blocks of
    // 400 frames, 399 free ones still count as full.
    return track->outbuf.free() < audio_frames_per_block(track->mixer, track->outbuf.fmt.rate);
}

// With `lock` held: waits for the end of another thread's copy of a track.
[[nodiscard]] static int wait_for_copy(audio_device_state* sc)
{
    // A return of 0 only says that some copy ended. Callers must look at the copying flag again,
    // as another thread may have set it first.
    TRY(cv_wait_sig(&sc->copy_cv, sc->lock));
    return sc->dying ? EIO : 0;
}

static void end_copy(audio_device_state* sc, audio_track* track)
{
    // The flag changes under the lock its waiters sleep with, so the wakeup cannot be missed. All
    // of them are woken, and each tests again for itself.
    mutex_guard held(sc->lock);
    track->copying = false;
    cv_broadcast(&sc->copy_cv);
}

static int copy_ring(audio_ring& ring, int from, int bytes, uio* uio)
{
    // Bytes past the end of the ring continue at its start: with capacity 4096, 200 bytes from
    // 4000 are copied as 96 and then 104. The ring's counters are not moved; the caller does that
    // once the copy has succeeded.
    const int first = min(bytes, ring.capacity - from);
    TRY(uiomove(ring.byte_at(from), size_t(first), uio));
    if (bytes > first)
        TRY(uiomove(ring.byte_at(0), size_t(bytes - first), uio));
    return 0;
}

int audio_write(audio_device_state* sc, uio* uio, int ioflag, audio_file* file)
{
    audio_track* track = file->ptrack;
    if (!track || track->mmapped)
        return EPERM;
    // A write of zero bytes moves no data but is counted, as an end-of-file mark.
    if (uio->resid == 0) {
        track->eofcounter++;
        return 0;
    }
    TRY(audio_exlock_enter(sc));
    // The first write after an idle period starts the mixer. The exclusive lock keeps two writers
    // from both finding it stopped.
    if (!sc->pbusy)
        audio_pmixer_start(sc, AUDIO_PREFILL_FIRST_WRITE);
    track->pstate = AUDIO_TRACK_RUNNING;
    audio_exlock_exit(sc);

    while (uio->resid > 0) {
        {
            mutex_guard held(sc->lock);
            for (;;) {
                if (track->copying) {
                    TRY(wait_for_copy(sc));
                    continue;
                }
                audio_track_lock_enter(track);
                // There are two ways to get on: space below the high mark for new bytes, or room
                // in outbuf so that blocks waiting in usrbuf can move on and make space.
                const bool room = track->usrbuf.used < track->usrbuf_usedhigh || !outbuf_full(track);
                audio_track_lock_exit(track);
                if (room)
                    break;
                // This can be reached after earlier rounds have taken some bytes; the generic BSD
                // write code then reports a short count rather than the error.
                if (ioflag & VIO_NDELAY)
                    return EWOULDBLOCK;
                TRY(audio_track_waitio(sc, track));
            }
            // Set in the same hold of sc->lock that found it clear, so two writers cannot both
            // start copying.
            track->copying = true;
        }
        // Clears the flag at the end of each round and on the error return below; without it other
        // writers, and a flush, would wait forever.
        scope_exit copied([sc, track] { end_copy(sc, track); });
        audio_track_lock_enter(track);
        // This is zero or less when usrbuf is already at its high mark and the round began only
        // because outbuf had room. Then nothing is copied and the round just moves blocks on.
        const int bytes = min(int(uio->resid), track->usrbuf_usedhigh - track->usrbuf.used);
        // The position stays good after the lock is dropped, because other threads wait for the
        // copying flag before they touch usrbuf.
        const int tail = track->usrbuf.tail();
        audio_track_lock_exit(track);
        if (bytes > 0) {
            if (const int error = copy_ring(track->usrbuf, tail, bytes, uio)) {
                device_printf(sc->dev, "%s: uiomove(%d) failed: errno=%d\n", "audio_write", bytes, error);
                return error;
            }
        }
        audio_track_lock_enter(track);
        // The bytes are counted only once they are in place, so conversion never reads a part that
        // is still being copied.
        track->usrbuf.push(max(bytes, 0));
        // Whole blocks alone are converted. With blocks of 1600 bytes and 4000 in usrbuf, two go
        // to outbuf if it has room and 800 bytes wait for the next write or a drain.
        while (track->usrbuf.used >= track->usrbuf_blksize && !outbuf_full(track))
            audio_track_play(track);
        audio_track_lock_exit(track);
    }
    return 0;
}

[[nodiscard]] static int audio_read(audio_device_state* sc, uio* uio, int ioflag, audio_file* file)
{
    audio_track* track = file->rtrack;
    if (!track)
        return EBADF;
    if (track->mmapped)
        return EPERM;
    // The read goes on until the request is filled, sleeping for more input when needed; only an
    // error or a nonblocking file ends it sooner.
    while (uio->resid > 0) {
        {
            mutex_guard held(sc->lock);
            for (;;) {
                if (track->copying) {
                    TRY(wait_for_copy(sc));
                    continue;
                }
                audio_track_lock_enter(track);
                const bool ready = track->input->used > 0 || track->usrbuf.used > 0;
                audio_track_lock_exit(track);
                if (ready)
                    break;
                if (ioflag & VIO_NDELAY)
                    return EWOULDBLOCK;
                TRY(audio_track_waitio(sc, track));
            }
            track->copying = true;
        }
        scope_exit copied([sc, track] { end_copy(sc, track); });
        audio_track_lock_enter(track);
        // New input is converted only when usrbuf is empty, so what an earlier short read left
        // behind is handed out first and the order is kept.
        if (track->usrbuf.used == 0 && track->input->used > 0)
            audio_track_record(track);
        const int bytes = min(int(uio->resid), track->usrbuf.used);
        const int head = track->usrbuf.head;
        audio_track_lock_exit(track);
        if (const int error = copy_ring(track->usrbuf, head, bytes, uio)) {
            device_printf(sc->dev, "%s: uiomove(%d) failed: errno=%d\n", "audio_read", bytes, error);
            return error;
        }
        // The bytes are removed after the copy, so a page fault that fails leaves them in usrbuf
        // for the next read.
        audio_track_lock_enter(track);
        track->usrbuf.take(bytes);
        audio_track_lock_exit(track);
    }
    return 0;
}

static int io_flags(const file* fp) { return fp->flags & FNONBLOCK ? VIO_NDELAY : 0; }

static int audioread(file* fp, off_t*, uio* uio, kauth_cred*, int)
{
    // The file offset is ignored, as an audio stream has no position to seek to. Control and mixer
    // files answer ENODEV; on a dying unit the result is EIO.
    return with_unit(fp, EIO, [fp, uio](audio_device_state* sc, audio_file* file) {
        switch (file_kind(file->dev)) {
        case AUDIO_KIND_SOUND:
        case AUDIO_KIND_AUDIO:
            return audio_read(sc, uio, io_flags(fp), file);
        case AUDIO_KIND_AUDIOCTL:
        case AUDIO_KIND_MIXER:
            return ENODEV;
        default:
            return ENXIO;
        }
    });
}

static int audiowrite(file* fp, off_t*, uio* uio, kauth_cred*, int)
{
    return with_unit(fp, EIO, [fp, uio](audio_device_state* sc, audio_file* file) {
        switch (file_kind(file->dev)) {
        case AUDIO_KIND_SOUND:
        case AUDIO_KIND_AUDIO:
            return audio_write(sc, uio, io_flags(fp), file);
        case AUDIO_KIND_AUDIOCTL:
        case AUDIO_KIND_MIXER:
            return ENODEV;
        default:
            return ENXIO;
        }
    });
}

// Requests.

struct encoding_entry {
    const char* name;
    int32_t encoding, precision;
};
// The position in this table is the index a process passes to AUIOC_GET_ENCODING, so inserting or
// reordering rows changes what programs see under a given number.
static constexpr encoding_entry offered_encodings[] = {
    {"mulaw", AUDIO_ENCODING_ULAW, 8},
    {"alaw", AUDIO_ENCODING_ALAW, 8},
    {"slinear", AUDIO_ENCODING_SLINEAR, 8},
    {"ulinear", AUDIO_ENCODING_ULINEAR, 8},
    {"slinear_le", AUDIO_ENCODING_SLINEAR_LE, 16},
    {"ulinear_le", AUDIO_ENCODING_ULINEAR_LE, 16},
    {"slinear_be", AUDIO_ENCODING_SLINEAR_BE, 16},
    {"ulinear_be", AUDIO_ENCODING_ULINEAR_BE, 16},
    {"slinear_le", AUDIO_ENCODING_SLINEAR_LE, 32},
    {"ulinear_le", AUDIO_ENCODING_ULINEAR_LE, 32},
    {"slinear_be", AUDIO_ENCODING_SLINEAR_BE, 32},
    {"ulinear_be", AUDIO_ENCODING_ULINEAR_BE, 32},
};

static int32_t bytes_of_frames(const audio_track* track, uint64_t frames)
{
    // Frames are counted in the format the process uses, not the mixer's: 10 frames of 16-bit
    // stereo are 40 bytes.
    return track ? int32_t(frames * audio_frame_bytes(track->usrbuf.fmt)) : 0;
}

static void get_offsets(audio_device_state* sc, audio_track* track, audio_offsets* offsets)
{
    // Cleared first, so a file without this track reports zeros.
    zero(*offsets);
    if (!track)
        return;
    offsets->samples = track->usrbuf_blksize * track->stamp;
    // Asking also resets the count: with stamp 8 and last_stamp 5 the answer is 3, and asking
    // again at once gives 0.
    offsets->deltablks = track->stamp - track->last_stamp;
    track->last_stamp = track->stamp;
    if (track->mode == AUDIO_MODE_RECORD) {
        mutex_guard held(sc->lock);
        mutex_guard quiet(sc->intr_lock);
        const int per_block = audio_frames_per_block(track->mixer, track->input->fmt.rate);
        // The input ring counts in frames, so its tail is rounded down to whole blocks and scaled
        // to the process's bytes: tail 1000 with 400 frames and 1600 bytes a block gives 3200.
        offsets->offset = track->input->tail() / per_block * track->usrbuf_blksize;
    } else {
        offsets->offset = track->usrbuf.head;
    }
}

template <typename Body>
static int under_exlock(audio_device_state* sc, Body body)
{
    // An interrupted wait returns before body runs. Body must return normally rather than leave in
    // another way, or the exclusive lock would stay taken.
    TRY(audio_exlock_enter(sc));
    const int error = body();
    audio_exlock_exit(sc);
    return error;
}

[[nodiscard]] static int audio_ioctl(audio_device_state* sc, audio_file* file, ioctl_word cmd, void* addr,
                                     int flags)
{
    {
        mutex_guard held(sc->lock);
        device_active(sc->dev, DEVACTIVE_HARDWARE);
    }
    audio_track* ptrack = file->ptrack;
    audio_track* rtrack = file->rtrack;
    switch (cmd) {
    // These requests are accepted and change nothing.
    case AUIOC_NONBLOCK:
    case AUIOC_SET_FULL_DUPLEX:
    case AUIOC_SET_CHANNEL:
    case AUIOC_GET_CHANNEL:
        return 0;
    case AUIOC_ASYNC: {
        // The mixers' soft interrupts read it under the lock.
        mutex_guard held(sc->lock);
        // A nonzero argument makes the calling process the one to be signalled, replacing any
        // earlier one on this file; zero clears it.
        file->async_owner = *static_cast<int*>(addr) ? proc_mark_of(curproc()) : proc_mark{};
        return 0;
    }
    case AUIOC_READABLE:
        if (rtrack)
            *static_cast<int*>(addr) = audio_track_readablebytes(rtrack);
        return 0;
    case AUIOC_GET_INFO:
    case AUIOC_GET_BUFFER_INFO:
        return under_exlock(sc, [&] {
            audiogetinfo(sc, static_cast<audio_settings*>(addr), cmd == AUIOC_GET_INFO, file);
            return 0;
        });
    case AUIOC_SET_INFO:
        return under_exlock(sc,
                            [&] { return audio_file_setinfo(sc, file, static_cast<audio_settings*>(addr)); });
    case AUIOC_DRAIN: {
        if (!ptrack)
            return 0;
        // audio_track_drain is entered with sc->lock held. Unlike in audio_close, its result
        // reaches the caller, so a process learns of an interrupted drain.
        mutex_guard held(sc->lock);
        return audio_track_drain(sc, ptrack);
    }
    case AUIOC_FLUSH:
        for (audio_track* track : {ptrack, rtrack})
            if (track)
                audio_track_clear(sc, track);
        return 0;
    case AUIOC_WRITE_SEEK:
        if (ptrack)
            *static_cast<uint32_t*>(addr) = uint32_t(ptrack->usrbuf.used);
        return 0;
    case AUIOC_RECORD_ERRORS:
        *static_cast<int32_t*>(addr) = rtrack ? bytes_of_frames(rtrack, rtrack->dropframes) : 0;
        return 0;
    case AUIOC_PLAY_ERRORS:
        *static_cast<int32_t*>(addr) = ptrack ? bytes_of_frames(ptrack, ptrack->dropframes) : 0;
        return 0;
    case AUIOC_GET_DEVICE:
        return sc->hw_if->getdev(sc->hw_hdl, static_cast<audio_device_names*>(addr));
    case AUIOC_GET_ENCODING: {
        auto* desc = static_cast<audio_encoding_desc*>(addr);
        // The cast turns a negative index into a very large one, so a single comparison refuses
        // both ends.
        if (uint32_t(desc->index) >= std::size(offered_encodings))
            return EINVAL;
        const encoding_entry& entry = offered_encodings[desc->index];
        strlcpy(desc->name, entry.name, ENCODING_NAME_SIZE);
        desc->encoding = entry.encoding;
        desc->precision = entry.precision;
        desc->flags = AUDIO_ENCODING_EMULATED;
        return 0;
    }
    case AUIOC_GET_FULL_DUPLEX:
        // The answer describes the unit, not this file: the hardware must be able to do both and
        // both mixers must exist, even if the file only plays.
        return under_exlock(sc, [&] {
            *static_cast<int32_t*>(addr) =
                (sc->props & AUDIO_PROP_FULL_DUPLEX) && sc->pmixer && sc->rmixer ? 1 : 0;
            return 0;
        });
    case AUIOC_GET_INPUT_OFFSET:
        get_offsets(sc, rtrack, static_cast<audio_offsets*>(addr));
        return 0;
    case AUIOC_GET_OUTPUT_OFFSET:
        get_offsets(sc, ptrack, static_cast<audio_offsets*>(addr));
        return 0;
    case AUIOC_GET_PROPERTIES:
        *static_cast<uint32_t*>(addr) = sc->props;
        return 0;
    case AUIOC_QUERY_FORMAT: {
        auto* query = static_cast<audio_hw_format_query*>(addr);
        mutex_guard held(sc->lock);
        TRY(sc->hw_if->query_format(sc->hw_hdl, query));
        // The driver keeps a value of its own in this field, which is cleared so that it does not
        // reach the process.
        query->format.driver_data = 0;
        return 0;
    }
    case AUIOC_GET_FORMAT:
        return under_exlock(sc,
                            [&] { return audio_mixers_get_format(sc, static_cast<audio_settings*>(addr)); });
    case AUIOC_SET_FORMAT:
        return under_exlock(sc,
                            [&] { return audio_mixers_set_format(sc, static_cast<audio_settings*>(addr)); });
    default:
        // Requests not known here are passed to the driver under sc->lock, if it has a hook for
        // them.
        if (!sc->hw_if->dev_ioctl)
            return EINVAL;
        mutex_guard held(sc->lock);
        return sc->hw_if->dev_ioctl(sc->hw_hdl, cmd, addr, flags, curlwp);
    }
}

static int audioioctl(file* fp, ioctl_word cmd, void* addr)
{
    return with_unit(fp, EIO, [fp, cmd, addr](audio_device_state* sc, audio_file* file) {
        const unsigned kind = file_kind(file->dev);
        // Mixer requests are recognised by their group letter and so work on sound and control
        // files as well. Only a mixer file is passed along; for the other kinds mixer_ioctl gets
        // null.
        if (kind == AUDIO_KIND_MIXER || ioctl_group(cmd) == 'M') {
            return mixer_ioctl(sc, kind == AUDIO_KIND_MIXER ? file : nullptr, cmd, addr, int(fp->flags),
                               curlwp);
        }
        if (kind != AUDIO_KIND_SOUND && kind != AUDIO_KIND_AUDIO && kind != AUDIO_KIND_AUDIOCTL)
            return ENXIO;
        return audio_ioctl(sc, file, cmd, addr, int(fp->flags));
    });
}

// Polling and events.

static int audiopoll(file* fp, int events)
{
    // Poll returns event bits and not an errno, which is why a dying unit answers POLLERR here.
    return with_unit(fp, POLLERR, [events](audio_device_state* sc, audio_file* file) {
        const unsigned kind = file_kind(file->dev);
        if (kind == AUDIO_KIND_AUDIOCTL || kind == AUDIO_KIND_MIXER)
            return 0;
        if (kind != AUDIO_KIND_SOUND && kind != AUDIO_KIND_AUDIO)
            return int(POLLERR);
        constexpr int readable = POLLIN | POLLRDNORM, writable = POLLOUT;
        int revents = 0;
        // Held from the tests through selrecord, so data arriving in between cannot slip past with
        // its wakeup lost.
        mutex_guard held(sc->lock);
        if ((events & readable) && file->rtrack && audio_track_readablebytes(file->rtrack) > 0)
            revents |= events & readable;
        // Writable means drained to the low mark, not merely some free space, so a woken writer
        // can send a good amount at once.
        if ((events & writable) && file->ptrack && file->ptrack->usrbuf.used <= file->ptrack->usrbuf_usedlow)
            revents |= events & writable;
        if (revents == 0) {
            if ((events & readable) && file->rtrack)
                selrecord(curlwp, &sc->rsel);
            if ((events & writable) && file->ptrack)
                selrecord(curlwp, &sc->wsel);
        }
        return revents;
    });
}

struct audio_knote_hook {
    audio_file* file;
};

// The member pointer selects the list, rsel or wsel, and must name the one audiokqfilter put the
// knote on.
static void filt_audio_detach(struct knote* kn, selinfo audio_device_state::*which)
{
    auto* file = static_cast<audio_file*>(kn->hook);
    audio_device_state* sc = file->sc;
    mutex_guard held(sc->lock);
    selremove_knote(&(sc->*which), kn);
}

static void filt_audioread_detach(struct knote* kn) { filt_audio_detach(kn, &audio_device_state::rsel); }
static void filt_audiowrite_detach(struct knote* kn) { filt_audio_detach(kn, &audio_device_state::wsel); }

static int filt_audioread_event(struct knote* kn, long)
{
    const auto* file = static_cast<const audio_file*>(kn->hook);
    // A file without a record track reports 0 bytes, so its read filter never fires.
    kn->kev.data = file->rtrack ? audio_track_readablebytes(file->rtrack) : 0;
    return kn->kev.data > 0;
}

static int filt_audiowrite_event(struct knote* kn, long)
{
    const auto* file = static_cast<const audio_file*>(kn->hook);
    const audio_track* track = file->ptrack;
    if (!track) {
        kn->kev.data = 0;
        return 0;
    }
    // The data value is the room up to the high mark, but the event depends on the low one. With
    // marks 12000 and 4000, 5000 bytes used reports 7000 without firing, and 3000 used reports
    // 9000 and fires.
    kn->kev.data = track->usrbuf_usedhigh - track->usrbuf.used;
    return track->usrbuf.used < track->usrbuf_usedlow;
}

static constexpr filterops audioread_filtops = {
    .flags = FILTEROP_ISFD,
    .detach = filt_audioread_detach,
    .event = filt_audioread_event,
};
static constexpr filterops audiowrite_filtops = {
    .flags = FILTEROP_ISFD,
    .detach = filt_audiowrite_detach,
    .event = filt_audiowrite_event,
};

static int audiokqfilter(file* fp, struct knote* kn)
{
    return with_unit(fp, EIO, [kn](audio_device_state* sc, audio_file* file) {
        const unsigned kind = file_kind(file->dev);
        if (kind == AUDIO_KIND_AUDIOCTL || kind == AUDIO_KIND_MIXER)
            return ENODEV;
        if (kind != AUDIO_KIND_SOUND && kind != AUDIO_KIND_AUDIO)
            return ENXIO;
        selinfo* sel;
        if (kn->kev.filter == EVFILT_READ) {
            kn->ops = &audioread_filtops;
            sel = &sc->rsel;
        } else if (kn->kev.filter == EVFILT_WRITE) {
            kn->ops = &audiowrite_filtops;
            sel = &sc->wsel;
        } else {
            return EINVAL;
        }
        // The operations and the hook are set before the knote joins the list, since from then on
        // a wakeup may call the event filter, which reads the file from the hook.
        kn->hook = file;
        mutex_guard held(sc->lock);
        selrecord_knote(sel, kn);
        return 0;
    });
}

// Mapping the play buffer: the mixer then plays from it as if it always held one more block.

static int audiommap(file* fp, off_t* offset, size_t length, int prot, int* flags, int* advice,
                     uvm_object** object, int* max_prot)
{
    // Only the pointers are copied into the lambda, so the results stored through them at the end
    // still reach the caller.
    return with_unit(fp, EIO, [=](audio_device_state* sc, audio_file* file) {
        {
            mutex_guard held(sc->lock);
            device_active(sc->dev, DEVACTIVE_HARDWARE);
        }
        if (!plays_or_records(file->dev))
            return ENOTSUP;
        if (*offset < 0)
            return EINVAL;
        audio_track* track = file->ptrack;
        if (!track)
            return EACCES;
        if (track->mmapped)
            return EIO;
        // Whole pages are needed for a mapping, and at least one: with pages of 4096 bytes, a
        // capacity of 10000 gives 12288.
        auto buffer_size = [track] {
            return max<vsize_t>(roundup(vsize_t(track->usrbuf.capacity), vsize_t(PAGE_SIZE)), PAGE_SIZE);
        };
        uvm_object* uobj;
        // The buffer is sized before the steps that sleep; a format change meanwhile resizes the track's
        // buffer, and the mapping is then made again at the new size.
        for (;;) {
            const vsize_t size = buffer_size();
            // The offset is known not to be negative by now, so the cast to unsigned keeps its
            // value.
            if (uint64_t(*offset) + length > size)
                return EOVERFLOW;

            // Two references are in play. The one from uao_create passes to the kernel mapping
            // when uvm_map succeeds, and the second goes with the object returned to the caller.
            uobj = uao_create(voff_t(size), 0);
            uao_reference(uobj); // the caller's
            vaddr_t va = vm_map_min(kernel_map);
            if (const int error =
                    uvm_map(kernel_map, &va, size, uobj, 0, 0,
                            uvm_mapflag(VM_PROT_RW, VM_PROT_RW, UVM_INH_NONE, UVM_ADV_RANDOM, 0))) {
                device_printf(sc->dev, "uvm_map failed: errno=%d\n", error);
                // The kernel mapping was not made, so both references are still owned here and
                // both are dropped.
                uao_detach(uobj);
                uao_detach(uobj);
                return error;
            }
            // The argument false wires the pages in memory, so that playing from the buffer does
            // not run into a page fault.
            if (const int error = uvm_map_pageable(kernel_map, va, va + size, false, 0)) {
                device_printf(sc->dev, "uvm_map_pageable failed: errno=%d\n", error);
                // Unmapping gives up the mapping's own reference, which leaves one detach for the
                // caller's. The later failure paths follow the same pattern.
                uvm_unmap(kernel_map, va, va + size);
                uao_detach(uobj);
                return error;
            }
            if (const int error = audio_exlock_enter(sc)) {
                uvm_unmap(kernel_map, va, va + size);
                uao_detach(uobj);
                return error;
            }
            // A mapped track gets no writes that could start the mixer, so it is started here. The
            // exclusive lock is needed for that alone and is released before the track is locked.
            if (!sc->pbusy)
                audio_pmixer_start(sc, AUDIO_PREFILL_RESTART);
            audio_exlock_exit(sc);

            audio_track_lock_enter_between_copies(sc, track);
            // Another thread's mapping may have taken the buffer while this one slept.
            if (track->mmapped) {
                audio_track_lock_exit(track);
                uvm_unmap(kernel_map, va, va + size);
                uao_detach(uobj);
                return EIO;
            }
            // The format changed during the sleeps and the new buffer has the wrong size. All of
            // this round is released before the next one begins.
            if (buffer_size() != size) {
                audio_track_lock_exit(track);
                uvm_unmap(kernel_map, va, va + size);
                uao_detach(uobj);
                continue;
            }
            // The old buffer came from kmem and must be freed with the size it was allocated with,
            // so this happens before usrbuf_allocsize is overwritten.
            if (track->usrbuf.mem)
                kmem_free(track->usrbuf.mem, size_t(track->usrbuf_allocsize));
            track->usrbuf.mem = reinterpret_cast<void*>(va);
            track->usrbuf_allocsize = int(size);
            memset(track->usrbuf.mem, 0, size);
            // Set under the same track lock as the new memory, so a thread holding that lock sees
            // both or neither. From here on audio_write refuses the track, and a second mapping
            // gets EIO.
            track->mmapped = true;
            audio_track_lock_exit(track);
            break;
        }

        *object = uobj;
        *flags = (*flags & ~MAP_PRIVATE) | MAP_SHARED;
        *advice = UVM_ADV_RANDOM;
        *max_prot = prot;
        return 0;
    });
}

static int audiostat(file* fp, struct stat* st)
{
    zero(*st);
    st->st_dev = file_of(fp)->dev;
    st->st_mode = S_IFCHR;
    st->st_uid = kauth_cred_geteuid(fp->cred);
    st->st_gid = kauth_cred_getegid(fp->cred);
    // The fields come from the descriptor alone; this call only makes the request fail with EIO
    // when the unit is going away.
    return with_unit(fp, EIO, [](audio_device_state*, audio_file*) { return 0; });
}

// A const object is local to its source file in C++ unless declared extern, and the declarations
// inside the two open functions refer to this one.
extern const fileops audio_fileops = {
    .name = "audio",
    .read = audioread,
    .write = audiowrite,
    .ioctl = audioioctl,
    .poll = audiopoll,
    .stat = audiostat,
    .close = audioclose,
    .kqfilter = audiokqfilter,
    .mmap = audiommap,
};
