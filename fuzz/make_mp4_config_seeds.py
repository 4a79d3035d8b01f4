#!/usr/bin/env python3
"""Seeds of fuzz_mp4_config from real encoder output: the leading bytes of the
first key frame of an H.264 and an H.265 stream (the bytes the MP4 writer keeps
for avcC and hvcC), an ADTS head, and the "stsd" and "esds" payloads ffmpeg
writes for such streams. Needs ffmpeg with libx264 and libx265."""
import os
import struct
import subprocess
import sys
import tempfile

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "fuzz_mp4_config")


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args], check=True)


def first_key_frame(es, limit=1024):
    # Four-byte start codes only, as the devices send: make them so first.
    data = es.replace(b"\x00\x00\x01", b"\x00\x00\x00\x01").replace(b"\x00\x00\x00\x00\x01", b"\x00\x00\x00\x01")
    return data[:limit]


def boxes(data, start, end, want, path=""):
    pos = start
    while pos + 8 <= end:
        size, typ = struct.unpack(">I4s", data[pos:pos + 8])
        if size < 8 or pos + size > end:
            return
        p = f"{path}/{typ.decode('latin-1')}" if path else typ.decode("latin-1")
        if p.endswith(want):
            yield data[pos + 8:pos + size]
        skip = {b"stsd": 8, b"mp4a": 28}.get(typ, 0)
        if typ in (b"moov", b"trak", b"mdia", b"minf", b"stbl", b"stsd", b"mp4a"):
            yield from boxes(data, pos + 8 + skip, pos + size, want, p)
        pos += size


def main():
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        h264 = os.path.join(tmp, "a.h264")
        hevc = os.path.join(tmp, "a.hevc")
        aac = os.path.join(tmp, "a.aac")
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-frames:v", "2", "-c:v", "libx264",
               "-bf", "0", "-f", "h264", h264)
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-frames:v", "2", "-c:v", "libx265",
               "-x265-params", "log-level=error:bframes=0", "-f", "hevc", hevc)
        ffmpeg("-f", "lavfi", "-i", "sine=sample_rate=44100:duration=0.2", "-ac", "2", "-c:a", "aac", "-f", "adts", aac)
        seeds = {
            "h264_key_frame": first_key_frame(open(h264, "rb").read()),
            "h265_key_frame": first_key_frame(open(hevc, "rb").read()),
            "adts_head": open(aac, "rb").read()[:16],
        }
        mp4 = os.path.join(tmp, "a.mp4")
        ffmpeg("-f", "aac", "-i", aac, "-c", "copy", mp4)
        data = open(mp4, "rb").read()
        for payload in boxes(data, 0, len(data), "stbl/stsd"):
            seeds["stsd_mp4a"] = payload
        for payload in boxes(data, 0, len(data), "mp4a/esds"):
            seeds["esds"] = payload
    for name, blob in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(blob)
        print(f"{name}: {len(blob)} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
