#!/usr/bin/env python3
"""Generates the test media into a folder with Debian's ffmpeg command-line tool, once per build
tree: a file already there is kept. Short files, so that the suite stays quick.

usage: make_media.py OUT_DIR [GAME_MUSIC_DIR]
"""
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import zlib

# Two different tones, one per channel, so that a swapped or shifted channel shows.
STEREO = "aevalsrc=0.5*sin(2*PI*440*t)|0.3*sin(2*PI*660*t+1):s=44100:d=3"
MONO_8K = "sine=frequency=300:sample_rate=8000:duration=3"
# Two sweeps: no stretch of it repeats, so decoded samples tell where in the file they come from.
# (The steady tones above repeat every 50 ms, and so would match 1.4 s early as well.)
SWEEP = "aevalsrc=0.5*sin(2*PI*(300+150*t)*t)|0.3*sin(2*PI*(500-100*t)*t+1):s=48000:d=3"

# Audio whose every sample tells its own source time, stored losslessly in 16 bits: channel 0
# rises by 0.9 through each second (about 3.7 steps of 16 bits per sample at 8 kHz, so every
# sample's place is exact), channel 1 steps up by 1/32 once a second. playback_test.py reads it
# back; a steady tone would hide reordered or repeated audio.
RAMP_RATE = 8000


def ramp(seconds):
    return f"aevalsrc=0.9*(t-floor(t))-0.45|floor(t)/32-0.4:s={RAMP_RATE}:c=stereo:d={seconds}"


# Small pictures of one colour per second: (40 + step s, 220 - step s, 128) in second s.
def colours(seconds, rate=25, step=30):
    return (f"color=s=64x48:r={rate}:d={seconds},format=rgb24,"
            f"geq=r='40+{step}*floor(T)':g='220-{step}*floor(T)':b=128")


H264 = ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"]

# Audio whose samples are their own source time t: t / 20 left, -t / 20 right. Stored losslessly,
# every float tells where in the file it comes from.
TIME_AUDIO = "aevalsrc=t/20|-t/20:s={rate}:d={seconds}"
# Pictures that carry their frame number as ten vertical bars, bit 0 leftmost: light (G about 197)
# for 1, dark (G about 34) for 0; every frame a key frame, so that seeks land on the target.
FRAME_BARS = ("color=c=black:s=160x120:r=25:d={seconds},format=yuv444p,"
              "geq=lum='if(bitand(N\\,pow(2\\,floor(X*10/W)))\\,200\\,60)':cb=100:cr=160,"
              "format=yuv420p")
FRAME_CODEC = ["-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-g", "1"]

# What mkvmerge writes on an audio track of 8 s and 100000 bytes, and FFmpeg copies when it
# remuxes the file (it writes a DURATION tag of its own).
MKVMERGE_STATISTICS = ["-metadata:s:a:0", "BPS=100000", "-metadata:s:a:0", "NUMBER_OF_FRAMES=500",
                       "-metadata:s:a:0", "NUMBER_OF_BYTES=100000", "-metadata:s:a:0",
                       "_STATISTICS_WRITING_APP=mkvmerge v74.0.0 ('You Oughta Know') 64-bit",
                       "-metadata:s:a:0",
                       "_STATISTICS_TAGS=BPS DURATION NUMBER_OF_FRAMES NUMBER_OF_BYTES"]
SPEECH_SWEEP = "aevalsrc=0.5*sin(2*PI*(200+100*t)*t):s={rate}:d=6"

MEDIA = {
    # name: ffmpeg arguments after the inputs' -f lavfi ... (inputs included)
    "tone.wav": ["-f", "lavfi", "-i", STEREO, "-c:a", "pcm_s16le"],
    "tone.flac": ["-f", "lavfi", "-i", STEREO, "-c:a", "flac", "-sample_fmt", "s16"],
    "tone24.tta": ["-f", "lavfi", "-i", STEREO, "-c:a", "tta", "-sample_fmt", "s32"],
    "tone.mp3": ["-f", "lavfi", "-i", STEREO, "-c:a", "libmp3lame", "-b:a", "128k",
                 "-metadata", "title=Tone Title", "-metadata", "artist=Tone Artist",
                 "-metadata", "album=Tone Album", "-metadata", "date=2021",
                 "-metadata", "track=7", "-metadata", "genre=Test",
                 "-metadata", "comment=made by the tests"],
    # Longer than the 200 KB a stalling server sends of it.
    "tone20.mp3": ["-f", "lavfi", "-i", "sine=frequency=500:sample_rate=44100:duration=20",
                   "-c:a", "libmp3lame", "-b:a", "128k"],
    "tone.ogg": ["-f", "lavfi", "-i", STEREO, "-c:a", "libvorbis", "-q:a", "3"],
    "tone.opus": ["-f", "lavfi", "-i", STEREO, "-c:a", "libopus", "-b:a", "96k"],
    "tone.m4a": ["-f", "lavfi", "-i", STEREO, "-c:a", "aac", "-b:a", "128k"],
    "speech.c2": ["-f", "lavfi", "-i", MONO_8K, "-c:a", "libcodec2", "-mode", "3200"],
    # A transport stream: its timestamps start at 1.4 s, not 0. PCM (SMPTE 302M) so that the
    # samples after a seek can be matched exactly.
    "tone.ts": ["-f", "lavfi", "-i", SWEEP, "-c:a", "s302m", "-strict", "-2", "-f", "mpegts"],
    "video.mkv": ["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=3",
                  "-f", "lavfi", "-i", STEREO, "-c:v", "libx264", "-preset", "ultrafast",
                  "-pix_fmt", "yuv420p", "-c:a", "libvorbis", "-shortest"],
    # More than 601 video packets: enough to fill the video queue to its bound.
    "long-video.mkv": ["-f", "lavfi", "-i", "testsrc2=size=64x64:rate=25:duration=30",
                       "-f", "lavfi", "-i", "sine=frequency=500:sample_rate=8000:duration=30",
                       "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                       "-g", "25", "-c:a", "flac"],
    # Ramps with and without video, in the containers whose audio once came out of order, cut
    # short or sought early.
    "ramp-flac.mkv": ["-f", "lavfi", "-i", ramp(8), "-f", "lavfi", "-i", colours(8), *H264,
                      "-c:a", "flac", "-sample_fmt", "s16", "-shortest"],
    "ramp-alac.mp4": ["-f", "lavfi", "-i", ramp(8), "-f", "lavfi", "-i", colours(8), *H264,
                      "-c:a", "alac", "-sample_fmt", "s16p", "-shortest"],
    "ramp.mka": ["-f", "lavfi", "-i", ramp(8), "-c:a", "flac", "-sample_fmt", "s16"],
    # The video ends 3 s before the audio: the read-ahead meets the end of the input while audio
    # packets still wait for the decoder.
    "ramp-short-video.mkv": ["-f", "lavfi", "-i", ramp(8), "-f", "lavfi", "-i", colours(5),
                             *H264, "-c:a", "flac", "-sample_fmt", "s16"],
    # One keyframe for the whole file: a seek lands at its start, however late the target.
    "ramp-one-keyframe.mkv": ["-f", "lavfi", "-i", ramp(10), "-f", "lavfi", "-i", colours(10),
                              *H264, "-g", "1000", "-keyint_min", "1000", "-sc_threshold", "0",
                              "-c:a", "flac", "-sample_fmt", "s16", "-shortest"],
    # 60 pictures a second and one keyframe: a seek to 12.3 s needs more pictures decoded than
    # the video queue holds.
    "pictures-60fps.mkv": ["-f", "lavfi", "-i", ramp(16), "-f", "lavfi", "-i",
                           colours(16, rate=60, step=12), *H264, "-g", "1000", "-keyint_min",
                           "1000", "-sc_threshold", "0", "-c:a", "flac", "-sample_fmt", "s16",
                           "-shortest"],
    # MPEG-4 Part 2 with B-frames: AVI gives its video packets no presentation times. One
    # keyframe, so that a picture decoded without it shows.
    "ramp-bframes.avi": ["-f", "lavfi", "-i", ramp(6), "-f", "lavfi", "-i", colours(6),
                         "-c:v", "mpeg4", "-bf", "2", "-g", "250", "-pix_fmt", "yuv420p",
                         "-c:a", "pcm_s16le", "-shortest"],
    # A keyframe every second beside lossy audio, which a seek reads from half a second before
    # its target: the landing may lie a keyframe before the target's own.
    "keyframes-aac.mkv": ["-f", "lavfi", "-i", colours(10), "-f", "lavfi", "-i",
                          "sine=frequency=500:sample_rate=8000:duration=10", *H264, "-g", "25",
                          "-keyint_min", "25", "-sc_threshold", "0", "-bf", "0", "-c:a", "aac"],
    # 60 s of pictures beside 5 s of audio: a seek to 30 s lies past the end of the audio.
    "tail-seek.mkv": ["-f", "lavfi", "-i", ramp(5), "-f", "lavfi", "-i", colours(60, step=3),
                      *H264, "-c:a", "flac", "-sample_fmt", "s16"],
    # Audio from 3 s to 10 s beside 10 s of pictures: the host's zero is the first audio sample.
    "late-audio.mkv": ["-f", "lavfi", "-i", colours(10), "-itsoffset", "3", "-f", "lavfi", "-i",
                       ramp(7), "-map", "0:v", "-map", "1:a", *H264, "-c:a", "flac",
                       "-sample_fmt", "s16"],
    # Audio from 1.5 s to 9.5 s beside 10 s of pictures, as an FFmpeg remux of an mkvmerge file
    # leaves it: mkvmerge's statistics of the audio track (8 s of it) copied, while the track's
    # DURATION tag is FFmpeg's own, where the audio ends (9.5 s). make_mkvmerge_late_audio puts
    # mkvmerge's span back into the tag.
    "remux-late-audio.mkv": ["-f", "lavfi", "-i", colours(10), "-itsoffset", "1.5", "-f",
                             "lavfi", "-i", ramp(8), "-map", "0:v", "-map", "1:a", *H264,
                             "-c:a", "flac", "-sample_fmt", "s16",
                             *MKVMERGE_STATISTICS],
    # Speex at 8, 16 and 32 kHz (narrowband, wideband, ultra-wideband), mono sweeps.
    "speex-nb.spx": ["-f", "lavfi", "-i", SPEECH_SWEEP.format(rate=8000), "-c:a", "libspeex"],
    "speex-wb.spx": ["-f", "lavfi", "-i", SPEECH_SWEEP.format(rate=16000), "-c:a", "libspeex"],
    "speex-uwb.spx": ["-f", "lavfi", "-i", SPEECH_SWEEP.format(rate=32000), "-c:a", "libspeex"],
    # 1080p at 50 pictures a second with one keyframe: a seek to 16 s passes 800 pictures, more
    # than a queue counted in packets held. Few bits (a small picture scaled up, high quantiser),
    # so that it is quick to make.
    "one-keyframe-1080p.mkv": ["-f", "lavfi", "-i", ramp(20), "-f", "lavfi", "-i",
                               "testsrc2=s=320x180:r=50:d=20,scale=1920:1080:flags=neighbor",
                               *H264, "-crf", "40", "-g", "10000", "-keyint_min", "10000",
                               "-sc_threshold", "0", "-c:a", "flac", "-sample_fmt", "s16",
                               "-shortest"],
    # 17 s of ramp as plain PCM, half a megabyte: far more than the 64 KiB the reader buffers, so
    # that a seek back has to ask the host file.
    "ramp-pcm.mka": ["-f", "lavfi", "-i", ramp(17), "-c:a", "pcm_s16le"],
    # 17 s of ramp in FLAC frames of 24 ms, each a block of its own: the tests damage a stretch.
    "ramp17.mka": ["-f", "lavfi", "-i", ramp(17), "-c:a", "flac", "-sample_fmt", "s16",
                   "-frame_size", "192"],
    # The stress host's playlist (tests/stress_host.cpp).
    "stress-video.mkv": ["-f", "lavfi", "-i", FRAME_BARS.format(seconds=4),
                         "-f", "lavfi", "-i", TIME_AUDIO.format(rate=22050, seconds=4),
                         *FRAME_CODEC, "-c:a", "pcm_f32le"],
    "stress-audio.flac": ["-f", "lavfi", "-i", TIME_AUDIO.format(rate=44100, seconds=5),
                          "-c:a", "flac", "-sample_fmt", "s32",
                          "-metadata", "lyrics=[00:00.00]first line\n[00:02.00]second line"],
}


def run(args):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y"] + args, check=True,
                   stdin=subprocess.DEVNULL)


def make_cover_mp3(out_dir, path):
    cover = os.path.join(out_dir, "cover.png")
    run(["-f", "lavfi", "-i", "color=c=red:size=64x64", "-frames:v", "1", cover])
    run(["-i", os.path.join(out_dir, "tone.mp3"), "-i", cover, "-map", "0", "-map", "1",
         "-c", "copy", "-id3v2_version", "3", "-metadata:s:v", "title=Album cover",
         "-disposition:v", "attached_pic", path])


def noise_png(out_dir, side):
    """A side x side RGB picture of random pixels, stored uncompressed: about 3 bytes a pixel."""
    rng = random.Random(side)
    rows = b"".join(b"\x00" + rng.randbytes(side * 3) for _ in range(side))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    path = os.path.join(out_dir, f"noise-{side}.png")
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0))
                  + chunk(b"IDAT", zlib.compress(rows, 0)) + chunk(b"IEND", b""))
    return path


def make_cover_900k_mp3(out_dir, path):
    """An MP3 whose cover (about 875 KB) fills far more than the probe's first 64 KiB."""
    cover = noise_png(out_dir, 540)
    run(["-i", os.path.join(out_dir, "tone.mp3"), "-i", cover, "-map", "0", "-map", "1",
         "-c", "copy", "-id3v2_version", "3", "-disposition:v", "attached_pic", path])
    os.remove(cover)


def id3v2_tag(frames):
    """An ID3v2.4 tag around the frames (each given whole)."""
    body = b"".join(frames)
    size = len(body)
    syncsafe = bytes([size >> 21 & 0x7F, size >> 14 & 0x7F, size >> 7 & 0x7F, size & 0x7F])
    return b"ID3\x04\x00\x00" + syncsafe + body


def id3v2_frame(frame_id, payload):
    size = len(payload)
    syncsafe = bytes([size >> 21 & 0x7F, size >> 14 & 0x7F, size >> 7 & 0x7F, size & 0x7F])
    return frame_id + syncsafe + b"\x00\x00" + payload


def make_cover_200k_aac(out_dir, path):
    """ADTS AAC behind an ID3v2 tag with a cover of about 200 KB, as some taggers write it."""
    cover = noise_png(out_dir, 260)
    adts = os.path.join(out_dir, "cover-200k-part.aac")
    run(["-f", "lavfi", "-i", STEREO, "-c:a", "aac", "-b:a", "128k", "-f", "adts", adts])
    with open(cover, "rb") as f:
        picture = f.read()
    apic = id3v2_frame(b"APIC", b"\x00image/png\x00\x03cover\x00" + picture)
    with open(adts, "rb") as f:
        audio = f.read()
    with open(path + ".part", "wb") as out:
        out.write(id3v2_tag([id3v2_frame(b"TIT2", b"\x03Covered"), apic]) + audio)
    os.replace(path + ".part", path)
    os.remove(cover)
    os.remove(adts)


def make_late_video_ts(out_dir, path):
    """12 s of audio alone, then 6 s of audio with video: the video stream appears in the
    program only after FFmpeg's stream analysis (10 s) is over."""
    first = os.path.join(out_dir, "late-a.ts")
    second = os.path.join(out_dir, "late-b.ts")
    run(["-f", "lavfi", "-i", "sine=frequency=400:sample_rate=22050:duration=12",
         "-c:a", "mp2", "-b:a", "64k", "-f", "mpegts", first])
    run(["-f", "lavfi", "-i", "sine=frequency=400:sample_rate=22050:duration=6",
         "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=6",
         "-map", "0:a", "-map", "1:v", "-c:a", "mp2", "-b:a", "64k", "-c:v", "libx264",
         "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-output_ts_offset", "12",
         "-f", "mpegts", second])
    join_files(path, [first, second])


LATE_AT = 11


def make_stress_late_ts(out_dir, path):
    """The stress host's late video: 11 s of audio alone, then 4 s with frame-numbered video that
    shows up in the program only then, for an open that reads without seeking, as of a broadcast
    (one that can seek finds the stream at the end of the file). MP2, not PCM: an open analyses
    the first 10 s, and 10 s of PCM take it seconds."""
    first = os.path.join(out_dir, "stress-late-a.ts")
    second = os.path.join(out_dir, "stress-late-b.ts")
    mp2 = ["-c:a", "mp2", "-b:a", "64k"]
    run(["-f", "lavfi", "-i", TIME_AUDIO.format(rate=22050, seconds=LATE_AT), *mp2, "-f", "mpegts", first])
    run(["-f", "lavfi", "-i", f"aevalsrc=(t+{LATE_AT})/20|-(t+{LATE_AT})/20:s=22050:d=4",
         "-f", "lavfi", "-i", FRAME_BARS.format(seconds=4), "-map", "0:a", "-map", "1:v", *mp2,
         *FRAME_CODEC, "-output_ts_offset", str(LATE_AT), "-f", "mpegts", second])
    join_files(path, [first, second])


def join_files(path, parts):
    with open(path + ".part", "wb") as out:
        for part in parts:
            with open(part, "rb") as f:
                out.write(f.read())
    os.replace(path + ".part", path)
    for part in parts:
        os.remove(part)


def make_damaged_mkv(out_dir, path):
    """MP2 audio beside a small video in Matroska, where from frame 77 (about 2 s) on every third
    audio frame has its 4 header bytes zeroed. Each frame is a block of its own, so the
    demultiplexer still hands the damaged frames over and the decoder refuses them."""
    whole = os.path.join(out_dir, "damaged-whole.mkv")
    sweep = "aevalsrc=0.5*sin(2*PI*(300+150*t)*t)|0.3*sin(2*PI*(500-100*t)*t+1):s=44100:d=5"
    run(["-f", "lavfi", "-i", sweep,
         "-f", "lavfi", "-i", colours(5), *H264, "-c:a", "mp2", "-b:a", "192k", "-shortest", whole])
    with open(whole, "rb") as f:
        data = bytearray(f.read())
    os.remove(whole)
    # MPEG-1 layer II without CRC at 192 kbit/s and 44.1 kHz, with or without padding.
    headers = [m.start() for m in re.finditer(rb"\xff\xfd[\xa0\xa2]", data)]
    if len(headers) < 150:
        raise RuntimeError(f"{path}: found only {len(headers)} audio frame headers")
    for number in range(77, len(headers), 3):
        data[headers[number]:headers[number] + 4] = bytes(4)
    with open(path + ".part", "wb") as f:
        f.write(data)
    os.replace(path + ".part", path)


def make_mkvmerge_late_audio(out_dir, path):
    """remux-late-audio.mkv as mkvmerge itself wrote it: the audio track's DURATION tag is the
    span of the audio (8 s), which its statistics agree with."""
    with open(os.path.join(out_dir, "remux-late-audio.mkv"), "rb") as f:
        data = f.read()
    end = b"00:00:09.500000000"
    if data.count(end) != 1:
        raise RuntimeError(f"{path}: the audio's DURATION tag is not there once")
    with open(path + ".part", "wb") as f:
        f.write(data.replace(end, b"00:00:08.000000000"))
    os.replace(path + ".part", path)


def make_damaged_m4a(out_dir, path):
    """26 s of AAC in MP4 whose packets from 6 s to 18 s are garbage that AAC's decoder refuses
    (a single channel element whose long window asks for prediction, which AAC-LC forbids),
    the container left whole."""
    whole = os.path.join(out_dir, "damaged-whole.m4a")
    run(["-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*(300+20*t)*t)|0.3*sin(2*PI*(500-5*t)*t+1)"
         ":s=22050:d=26", "-c:a", "aac", "-b:a", "96k", whole])
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                            "packet=pts_time,pos,size", "-of", "json", whole],
                           capture_output=True, check=True, stdin=subprocess.DEVNULL)
    with open(whole, "rb") as f:
        data = bytearray(f.read())
    os.remove(whole)
    rng = random.Random(20)
    damaged = 0
    for packet in json.loads(probe.stdout)["packets"]:
        if 6 <= float(packet["pts_time"]) < 18:
            at, size = int(packet["pos"]), int(packet["size"])
            data[at:at + size] = b"\x01\x00\x00\x40" + rng.randbytes(size - 4)
            damaged += 1
    if damaged < 250:
        raise RuntimeError(f"{path}: only {damaged} packets damaged")
    with open(path + ".part", "wb") as f:
        f.write(data)
    os.replace(path + ".part", path)


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    for name, args in MEDIA.items():
        path = os.path.join(out_dir, name)
        if not os.path.exists(path):
            run(args + [path + ".part." + name.rsplit(".", 1)[1]])
            os.replace(path + ".part." + name.rsplit(".", 1)[1], path)
    specials = {"cover.mp3": make_cover_mp3, "late-video.ts": make_late_video_ts,
                "cover-900k.mp3": make_cover_900k_mp3, "cover-200k.aac": make_cover_200k_aac,
                "damaged.mkv": make_damaged_mkv, "stress-late.ts": make_stress_late_ts,
                "mkvmerge-late-audio.mkv": make_mkvmerge_late_audio,
                "damaged.m4a": make_damaged_m4a}
    for name, make in specials.items():
        path = os.path.join(out_dir, name)
        if not os.path.exists(path):
            make(out_dir, path)
    # The game-music file that ships with game-music-emu's sources, copied there by the
    # dependency build.
    if len(sys.argv) > 2 and os.path.isdir(sys.argv[2]):
        for name in sorted(os.listdir(sys.argv[2])):
            target = os.path.join(out_dir, "gme-" + name)
            if not os.path.exists(target):
                shutil.copyfile(os.path.join(sys.argv[2], name), target)
    return 0


if __name__ == "__main__":
    sys.exit(main())
