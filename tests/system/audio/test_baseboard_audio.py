"""Baseboard audio on the Personal DECstation: what the codec played, judged from its Sun audio file by sox and
numpy, what it recorded from a fed file, and the device files, mixer and speaker as programs see them."""

import random
import re
import subprocess

import numpy as np
import pytest

BOARD = "5000/25"
RATE = 8000
SILENCE = 0xFF
HEADER = 24  # of the model's Sun audio files
BLOCK = 1024


def boot(lab, tmp_path, files=None, feed=None):
    out = tmp_path / "played.au"
    options = ["--audio-out", str(out)]
    if feed is not None:
        fed = tmp_path / "fed.ul"
        fed.write_bytes(feed)
        options += ["--audio-in", str(fed)]
    disk = lab.root_disk(files) if files else lab.root_disk()
    return lab.boot(disk, board=BOARD, options=options), disk, out


def played(out):
    data = out.read_bytes()
    assert data[:4] == b".snd" and int.from_bytes(data[4:8], "big") == HEADER
    assert int.from_bytes(data[8:12], "big") == len(data) - HEADER
    return data[HEADER:]


def sounding_parts(codes, gap=512):
    """The stretches between runs of at least `gap` silent codes."""
    parts, start, quiet = [], None, 0
    for i, code in enumerate(codes):
        if code == SILENCE:
            quiet += 1
            if start is not None and quiet >= gap:
                parts.append(codes[start : i - quiet + 1])
                start = None
        else:
            if start is None:
                start = i
            quiet = 0
    if start is not None:
        parts.append(codes[start : len(codes) - quiet])
    return parts


def decoded(tmp_path, codes):
    """The samples of mu-law codes, as sox expands them."""
    raw = tmp_path / "part.ul"
    raw.write_bytes(bytes(codes))
    pcm = subprocess.run(["sox", "-t", "ul", "-r", str(RATE), "-c", "1", raw, "-t", "s16", "-"], check=True,
                         capture_output=True).stdout
    return np.frombuffer(pcm, dtype="<i2").astype(np.float64)


def pitch(samples, rate=RATE):
    spectrum = np.abs(np.fft.rfft(samples * np.hanning(len(samples))))
    return np.fft.rfftfreq(len(samples), 1 / rate)[np.argmax(spectrum)]


def rms_db(*sox_input):
    stats = subprocess.run(["sox", *map(str, sox_input), "-n", "stats"], check=True, capture_output=True,
                           text=True).stderr
    return float(re.search(r"RMS lev dB\s+(-?[\d.]+)", stats)[1])


def test_attaches_with_its_settings_and_plays_exactly(lab, tmp_path):
    machine, disk, out = boot(lab, tmp_path)
    log = machine.log
    assert "bba0 at ioasic0 offset 0x240000\n" in log
    assert "audio0 at bba0: playback, capture, full duplex\n" in log
    assert "audio0: slinear_le:16 -> mulaw:32 1ch 8000Hz, blk 4096 bytes (128ms) for playback\n" in log
    assert "audio0: slinear_le:16 <- mulaw:32 1ch 8000Hz, blk 4096 bytes (128ms) for recording\n" in log
    assert "spkr0 at audio0: PC Speaker (synthesized)\n" in log
    assert "wsbell at spkr0 not configured\n" in log
    assert "GR=231a" in machine.command("audio-registers")

    machine.guest("audio/audio", "block_length_is_checked", "mulaw_file_plays_exactly",
                  "linear_samples_compress_by_the_rule")
    for level, gr, ger in [(236, "000e", "431f"), (255, "000e", "000b")]:
        machine.run(f"sound mixer outputs.speaker={level}")
        registers = machine.command("audio-registers")
        assert f"GR={gr}" in registers and f"GER={ger}" in registers
    # A level the control cannot hold is refused, not cut to silence.
    assert machine.run("sound mixer outputs.speaker=256", status=1) == "sound: 256: Result out of range\n"
    assert registers == machine.command("audio-registers")
    machine.run("sound mixer monitor.monitor=128")
    assert "STG=31aa" in machine.command("audio-registers")
    events = machine.command("audio-log")
    machine.halt()

    assert "transmit enable" in events and "transmit load" in events and "transmit disable" in events
    codes = played(out)
    sent = disk.read("/tmp/played.ul")
    at = codes.find(sent)
    assert at >= 0, "the mu-law file is not in what was played"
    assert set(codes[:at]) == {SILENCE}
    rest = codes[at + len(sent) :]
    assert rest.strip(bytes([SILENCE])) == bytes([0x80, 0x00, 0x7F, 0x80, 0xF2])
    assert rest[rest.find(0x80) - 1] == SILENCE  # the sample 0 came out as silence


def test_records_the_fed_codes(lab, tmp_path):
    feed = bytes(random.Random(3).randrange(256) for _ in range(40 * RATE))
    machine, disk, _ = boot(lab, tmp_path, feed=feed)
    machine.guest("audio/audio", "recording_returns_the_fed_codes", "a_stopped_reader_keeps_the_newest_blocks")
    events = machine.command("audio-log")
    machine.halt()
    recorded = disk.read("/tmp/recorded.ul")
    at = feed.find(recorded)
    assert at >= 0 and at % BLOCK == 0, "the recording is not the fed codes from a whole block on"
    kept = disk.read("/tmp/kept.ul")
    later = feed.find(kept, at + len(recorded))
    assert later >= 0, "the 16 blocks kept are not 16 consecutive blocks of the fed codes"
    assert "receive overrun" not in events


SOURCES = [
    # file, rate, channels, the sox options of its samples, the sound program's format
    ("s44.raw", 44100, 2, ["-b", "16", "-e", "signed-integer", "-L"], "-r 44100 -c 2 -p 16 -e slinear_le"),
    ("s22.raw", 22050, 1, ["-b", "16", "-e", "signed-integer", "-L"], "-r 22050 -c 1 -p 16 -e slinear_le"),
    ("u8k.raw", 8000, 1, ["-b", "32", "-e", "unsigned-integer", "-B"], "-r 8000 -c 1 -p 32 -e ulinear_be"),
]


def sine(tmp_path, name, rate, channels, encoding, frequency=440, seconds=2):
    path = tmp_path / name
    subprocess.run(["sox", "-n", "-r", str(rate), "-c", str(channels), *encoding, "-t", "raw", path, "synth",
                    str(seconds), "sine", str(frequency), "vol", "0.5"], check=True)
    return path


def test_conversions_keep_pitch_length_and_level(lab, tmp_path):
    sources = {name: sine(tmp_path, name, rate, ch, enc) for name, rate, ch, enc, _ in SOURCES}
    files = {f"/{name}": path.read_bytes() for name, path in sources.items()}
    for name, frequency in [("a440.raw", 440), ("e660.raw", 660)]:
        files[f"/{name}"] = sine(tmp_path, name, RATE, 1, SOURCES[1][3], frequency).read_bytes()
    machine, _, out = boot(lab, tmp_path, files)
    for name, *_, format_words in SOURCES:
        machine.run(f"sound -d /dev/audio {format_words} play /{name}", seconds=300)
    same = "-r 8000 -c 1 -p 16 -e slinear_le"
    machine.run(f"sound -d /dev/audio {same} play /a440.raw & sound -d /dev/audio {same} play /e660.raw; wait",
                seconds=300)
    machine.halt()

    parts = sounding_parts(played(out))
    assert len(parts) == len(SOURCES) + 1
    for (name, rate, channels, encoding, _), part in zip(SOURCES, parts):
        samples = decoded(tmp_path, part)
        assert abs(pitch(samples) - 440) <= 4, name
        assert abs(len(samples) / RATE - 2.0) <= 0.13, name
        source_db = rms_db("-t", "raw", "-r", rate, "-c", channels, *encoding, sources[name])
        played_db = rms_db("-t", "ul", "-r", RATE, "-c", 1, tmp_path / "part.ul")
        assert abs(played_db - source_db) <= 1, name

    both = decoded(tmp_path, parts[-1])
    spectrum = np.abs(np.fft.rfft(both * np.hanning(len(both))))
    frequencies = np.fft.rfftfreq(len(both), 1 / RATE)
    peaks = sorted(frequencies[np.argsort(spectrum)[-2:]])
    assert abs(peaks[0] - 440) <= 4 and abs(peaks[1] - 660) <= 4


def test_two_loud_writers_turn_the_volume_down_and_back(lab, tmp_path):
    constant = (20000).to_bytes(2, "little", signed=True)
    files = {"/short.raw": constant * (5 * RATE), "/long.raw": constant * (20 * RATE)}
    machine, _, out = boot(lab, tmp_path, files)
    same = "-r 8000 -c 1 -p 16 -e slinear_le"
    machine.run(f"sound -d /dev/audio {same} play /long.raw & sound -d /dev/audio {same} play /short.raw; wait",
                seconds=600)
    machine.halt()

    codes = played(out).strip(bytes([SILENCE]))
    assert min(codes) >= 0x80, "a mix of positive samples wrapped to a negative one"
    samples = decoded(tmp_path, codes)
    # While both play the sum is scaled to just below full scale, which is the code 0x80.
    assert codes[RATE : 4 * RATE] == bytes([0x80]) * (3 * RATE)
    alone = int(np.argmax(samples < 30000))
    assert 5 * RATE - RATE // 2 <= alone <= 5 * RATE + RATE // 2
    assert abs(samples[alone + 100] - 16328) <= 16328 * 0.07
    recovered = samples[alone + 13 * RATE : alone + 14 * RATE]
    assert np.all(np.abs(recovered - 20000) <= 20000 * 0.03)


def test_files_requests_and_mapping(lab, tmp_path):
    machine, _, out = boot(lab, tmp_path)
    machine.guest("audio/audio", "sound_carries_settings_and_audio_does_not", "refusals_leave_the_settings_alone",
                  "another_user_needs_multiuser", "full_writes_wait_or_refuse_and_waiters_wake_at_low_water",
                  "drain_waits_for_the_last_sample_and_empty_writes_count", "a_mapped_buffer_plays",
                  "a_write_waits_for_a_copy_that_sleeps", "a_flush_waits_for_a_read_that_sleeps",
                  "two_mappings_asked_for_at_once_make_one", "a_format_changed_while_a_mapping_is_made",
                  "mixer_controls_and_their_refusals", "mixer_writes_signal_the_listeners",
                  "a_mixer_listener_goes_with_its_file", "every_mixer_listener_goes_with_its_file")
    machine.halt()
    pattern = bytes(0x10 + i % 64 for i in range(4 * BLOCK))
    assert pattern in played(out), "the mapped buffer did not play"


PITCHTAB = [65, 69, 73, 78, 82, 87, 93, 98, 103, 110, 117, 123, 131, 139, 147, 156, 165, 175, 185, 196, 208, 220,
            233, 247, 262, 277, 294, 311, 330, 349, 370, 392, 415, 440, 466, 494, 523, 554, 587, 622, 659, 698,
            740, 784, 831, 880, 932, 988, 1047, 1109, 1175, 1245, 1319, 1397, 1480, 1568, 1661, 1760, 1865, 1975,
            2093, 2217, 2349, 2489, 2637, 2794, 2960, 3136, 3322, 3520, 3729, 3951, 4186, 4435, 4698, 4978, 5274,
            5588, 5920, 6272, 6644, 7040, 7459, 7902]


def enables(events):
    return [float(time) for time, what in re.findall(r"([\d.]+) transmit (\w+)", events) if what == "enable"]


def test_speaker_plays_the_language(lab, tmp_path):
    machine, _, out = boot(lab, tmp_path)
    machine.guest("audio/audio", "speaker_plays_a_scale")
    scale_events = machine.command("audio-log")
    machine.guest("audio/audio", "speaker_plays_slowly")
    assert len(enables(machine.command("audio-log"))) == 1
    machine.guest("audio/audio", "speaker_requests", "speaker_survives_bad_texts")
    machine.halt()

    tones = sounding_parts(played(out))
    wanted = [1047, 1175, 1319, 1397, 1568, 1760, 1975, 2093]
    for frequency, part in zip(wanted, tones):
        samples = decoded(tmp_path, part)
        # The codec runs at 8000 Hz; the tones above 2 kHz are judged by their fundamental all the same.
        assert abs(pitch(samples) - frequency) <= frequency * 0.01
        assert abs(len(samples) / RATE - 0.4375) <= 0.4375 * 0.1
    # Each note opens the unit afresh, so a step also holds the two silent blocks that start the codec and
    # the rest of the note's last block; the steps stay alike.
    scale_steps = np.diff(enables(scale_events))
    assert len(scale_steps) == len(wanted) - 1
    assert np.all(scale_steps >= 0.5) and np.ptp(scale_steps) <= 0.01
    slow = decoded(tmp_path, tones[len(wanted)])
    assert abs(len(slow) / RATE - 0.875) <= 0.875 * 0.1  # 7/8 of a one-second quarter note
    low = decoded(tmp_path, tones[len(wanted) + 1])
    assert abs(pitch(low) - 30) <= 2
    assert abs(len(low) / RATE - 0.5) <= 0.05
    for part in tones[len(wanted) + 2 :]:
        samples = decoded(tmp_path, part)
        if len(samples) >= 64:
            nearest = min(PITCHTAB, key=lambda p: abs(p - pitch(samples)))
            assert abs(pitch(samples) - nearest) <= max(nearest * 0.05, RATE / len(samples))


def test_speaker_writers_and_long_tones(lab, tmp_path):
    machine, _, _ = boot(lab, tmp_path)
    machine.guest("audio/audio", "speaker_writers_take_turns", "speaker_plays_a_very_long_tone_on")
    machine.halt()


def test_random_calls_do_no_harm(lab, tmp_path):
    machine, _, _ = boot(lab, tmp_path, feed=bytes(range(256)) * 64)
    machine.guest("audio/abuse", 99, 2, seconds=600)
    machine.guest("audio/audio", "mulaw_file_plays_exactly")
    machine.halt()


def test_sysctl_takes_any_number_but_zero_for_true(lab, tmp_path):
    machine, _, _ = boot(lab, tmp_path)
    for value, truth in [(256, 1), (0, 0), (-1, 1), (0, 0), (2, 1)]:  # 256's low byte is 0
        machine.run(f"sysctl hw.audio0.multiuser={value}")
        assert machine.sysctl("hw.audio0.multiuser") == truth, value
    machine.halt()


def test_a_newer_process_given_an_askers_pid_is_not_signalled(lab, tmp_path):
    machine, _, _ = boot(lab, tmp_path)
    machine.guest("audio/audio", "a_newer_process_given_the_askers_pid_is_not_signalled", seconds=600)
    machine.halt()
