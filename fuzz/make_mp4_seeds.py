#!/usr/bin/env python3
"""Writes the seeds of fuzz_mp4_open and fuzz_mp4_read into fuzz/corpus/<target>/.

Small MP4 files laid out as the MP4 record file writes them ("ftyp", an 8-byte
"free", "mdat" with length-prefixed video and raw audio samples, "moov" with
the sample tables, then the trailing "free" box with a 48-byte frame record
per sample): video only, with AAC audio and an 'I' 'V' lead-in, with a
format change (head copies), and a "co64" one; and, when ffmpeg is
installed, a plain file of another writer and fragmented files (with and
without default-base-is-moof, with AAC, one sample, H.265).

  fuzz/make_mp4_seeds.py [corpus folder, default fuzz/corpus]
"""
import os
import struct
import subprocess
import sys
import tempfile

T0 = 1_780_000_000_000_000  # microseconds since 1970


def box(t, body):
    return struct.pack(">I", 8 + len(body)) + t + body


def full(t, version, flags, body):
    return box(t, struct.pack(">I", version << 24 | flags) + body)


def frame_head(ftype, codec, no, length, time_us, fmt):
    return b"QXFm" + struct.pack("<BBBBIIQQ", ord(ftype), codec, 0, 0, no, length, time_us, no) + fmt


def video_fmt(w, h, rate=25):
    return struct.pack("<HHB3x", w, h, rate)


def audio_fmt(rate, ch, bits, block):
    return struct.pack("<IBBH", rate, ch, bits, block)


def nal(kind, n, seed):
    return bytes([kind]) + bytes((seed * 31 + i * 7) & 0xFF | 1 for i in range(n))


def track(tid, video, samples, timescale, entry):
    """samples: (offset, size, duration, key)"""
    sizes = b"".join(struct.pack(">I", s[1]) for s in samples)
    stts = full(b"stts", 0, 0, struct.pack(">I", len(samples)) + b"".join(struct.pack(">II", 1, s[2]) for s in samples))
    keys = [i + 1 for i, s in enumerate(samples) if s[3]]
    stbl = box(b"stsd", struct.pack(">II", 0, 1) + entry) + stts
    if video and 0 < len(keys) < len(samples):
        stbl += full(b"stss", 0, 0, struct.pack(">I", len(keys)) + b"".join(struct.pack(">I", k) for k in keys))
    stbl += full(b"stsc", 0, 0, struct.pack(">IIII", 1, 1, 1, 1))
    stbl += full(b"stsz", 0, 0, struct.pack(">II", 0, len(samples)) + sizes)
    big = samples[-1][0] > 0xFFFFFFFF
    if big:
        stbl += full(b"co64", 0, 0, struct.pack(">I", len(samples)) + b"".join(struct.pack(">Q", s[0]) for s in samples))
    else:
        stbl += full(b"stco", 0, 0, struct.pack(">I", len(samples)) + b"".join(struct.pack(">I", s[0]) for s in samples))
    dur = sum(s[2] for s in samples)
    minf = (full(b"vmhd", 0, 1, b"\0" * 8) if video else full(b"smhd", 0, 0, b"\0" * 4))
    minf += box(b"dinf", full(b"dref", 0, 0, struct.pack(">I", 1) + full(b"url ", 0, 1, b"")))
    minf += box(b"stbl", stbl)
    mdia = full(b"mdhd", 0, 0, struct.pack(">IIIIHH", 0, 0, timescale, dur, 0x55C4, 0))
    mdia += full(b"hdlr", 0, 0, b"\0" * 4 + (b"vide" if video else b"soun") + b"\0" * 12 + b"H\0")
    mdia += box(b"minf", minf)
    tkhd = full(b"tkhd", 0, 3, struct.pack(">IIIII", 0, 0, tid, 0, dur) + b"\0" * 60)
    return box(b"trak", tkhd + box(b"mdia", mdia))


def our_file(frames, audio_aac=True, offset_bias=0):
    """frames: list of (type, payload, time_us, fmt, codec). Video payloads are NAL lists."""
    head = box(b"ftyp", b"isom" + struct.pack(">I", 0x200) + b"isomiso2avc1mp41") + struct.pack(">I", 8) + b"free"
    mdat_at = len(head)
    data = bytearray()
    tracks = {"v": [], "a": []}
    records = {"v": bytearray(), "a": bytearray()}
    for ftype, payload, t, fmt, codec in frames:
        off = mdat_at + 8 + len(data) + offset_bias
        if ftype == "A":
            stored = payload[7:] if codec == 10 else payload
            raw = payload
            kind = "a"
        else:
            stored = b"".join(struct.pack(">I", len(n)) + n for n in payload)
            raw = b"".join(b"\0\0\0\1" + n for n in payload)
            kind = "v"
        data += stored
        tracks[kind].append((off, len(stored), 3600 if kind == "v" else 1024, ftype == "I"))
        records[kind] += frame_head(ftype, codec, len(tracks[kind]), len(raw), t, fmt) + (raw[:8] + b"\0" * 8)[:8]
    out = bytearray(head + struct.pack(">I", 8 + len(data)) + b"mdat" + data)
    avc1 = box(b"avc1", b"\0" * 6 + struct.pack(">H", 1) + b"\0" * 16 + struct.pack(">HH", 64, 48) + b"\0" * 50)
    esds = full(b"esds", 0, 0, bytes.fromhex("0380808022000100048080801440150000000000000000000000058080800212080680808001" "02"))
    mp4a = box(b"mp4a", b"\0" * 6 + struct.pack(">H", 1) + b"\0" * 8 + struct.pack(">HHIHH", 1, 16, 0, 16000, 0) + esds)
    moov = full(b"mvhd", 0, 0, b"\0" * 96)
    ids = []
    if tracks["v"]:
        moov += track(1, True, tracks["v"], 90000, avc1)
        ids.append((1, "v"))
    if tracks["a"] and audio_aac:
        moov += track(2, False, tracks["a"], 16000, mp4a)
        ids.append((2, "a"))
    out += box(b"moov", moov)
    index = bytearray(struct.pack(">II", len(ids), 0))
    for tid, kind in ids:
        here = len(out) + 8 + len(index)
        index += struct.pack(">IIIIQ", tid, len(tracks[kind]), len(records[kind]), 0, here) + records[kind]
    out += box(b"free", bytes(index))
    return bytes(out)


def ours():
    seeds = {}
    vf = video_fmt(64, 48)
    frames = []
    for i in range(8):
        ftype = "I" if i % 4 == 0 else "P"
        nals = [nal(0x67, 6, i), nal(0x68, 3, i), nal(0x65, 40 + i, i)] if ftype == "I" else [nal(0x41, 20 + i, i)]
        frames.append((ftype, nals, T0 + i * 40000, vf, 1))
    seeds["ours_video"] = our_file(frames)
    af = audio_fmt(16000, 1, 16, 0)
    adts = lambda n: bytes([0xFF, 0xF1, 0x60, 0x40, (n + 7) >> 3 & 0xFF, ((n + 7) & 7) << 5 | 0x1F, 0xFC])
    mixed = []
    for i in range(6):
        ftype = "I" if i == 0 else ("V" if i in (1, 4) else "P")
        mixed.append((ftype, [nal(0x65 if ftype != "P" else 0x41, 30, i)], T0 + i * 40000, vf, 1))
        body = bytes((i * 5 + k) & 0xFF for k in range(24))
        mixed.append(("A", adts(len(body)) + body, T0 + i * 40000 + 1, af, 10))
    seeds["ours_aac_lead_in"] = our_file(mixed)
    changed = []
    for i in range(4):
        fmt = video_fmt(64, 48) if i < 2 else video_fmt(32, 24)
        n = [nal(0x65 if i % 2 == 0 else 0x41, 16, i)]
        if i >= 2:
            head = frame_head("I" if i % 2 == 0 else "P", 1, i, 0, T0 + i * 40000, fmt)
            n = [n[0] + head]
        changed.append(("I" if i % 2 == 0 else "P", n, T0 + i * 40000, fmt, 1))
    seeds["ours_format_change"] = our_file(changed)
    seeds["ours_co64"] = our_file(frames[:3], offset_bias=1 << 32)
    return seeds


def ffmpeg_seeds(tmp):
    seeds = {}
    try:
        subprocess.run(["ffmpeg", "-version"], check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError):
        return seeds
    src = "testsrc=size=64x48:rate=25"
    video_in = ["-f", "lavfi", "-i", src]
    x264_out = ["-frames:v", "6", "-c:v", "libx264", "-g", "3", "-preset", "ultrafast"]
    x264 = video_in + x264_out
    tone_in = ["-f", "lavfi", "-i", "sine=sample_rate=16000:duration=0.24"]
    frag = ["-movflags", "frag_keyframe+empty_moov"]
    jobs = {
        "ffmpeg_plain": x264,
        "ffmpeg_frag": x264 + frag,
        "ffmpeg_frag_base_moof": x264 + ["-movflags", "frag_keyframe+empty_moov+default_base_moof"],
        "ffmpeg_frag_aac": video_in + tone_in + x264_out + ["-c:a", "aac", "-b:a", "16k", "-shortest"] + frag,
        "ffmpeg_frag_one_sample": ["-f", "lavfi", "-i", src, "-frames:v", "1", "-c:v", "libx264"] + frag,
        "ffmpeg_frag_hevc": ["-f", "lavfi", "-i", src, "-frames:v", "4", "-c:v", "libx265", "-x265-params",
                             "log-level=none"] + frag,
    }
    for name, args in jobs.items():
        out = os.path.join(tmp, name + ".mp4")
        r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y"] + args + [out], capture_output=True)
        if r.returncode == 0 and os.path.getsize(out) <= 64 * 1024:
            with open(out, "rb") as f:
                seeds[name] = f.read()
    return seeds


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    with tempfile.TemporaryDirectory() as tmp:
        seeds = ours()
        seeds.update(ffmpeg_seeds(tmp))
    for target in ("fuzz_mp4_open", "fuzz_mp4_read"):
        folder = os.path.join(root, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name + ".mp4"), "wb") as f:
                f.write(data)
    print(f"{len(seeds)} seeds in each of fuzz_mp4_open and fuzz_mp4_read under {root}")


if __name__ == "__main__":
    main()
