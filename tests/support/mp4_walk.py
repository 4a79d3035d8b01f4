#!/usr/bin/env python3
"""Walks an MP4 file's boxes and prints them as JSON: every box with its
path, offset and size, the trailing frame index, and every inconsistency
found (a child that leaves its parent, containers not filled exactly, an
index whose sizes or offsets do not add up). Exit status 1 when any."""
import json
import struct
import sys

CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"dinf", b"stbl", b"mvex", b"edts"}
# Bytes between a box header and its children.
SKIP = {b"stsd": 8, b"dref": 8, b"avc1": 78, b"hvc1": 78, b"hev1": 78,
        b"mp4a": 28, b"fLaC": 28, b"alaw": 28, b"ulaw": 28, b"ms\x00\x01": 28, b"ms\x00\x61": 28}


def walk(data, start, end, path, out, errors):
    pos = start
    while pos < end:
        if end - pos < 8:
            errors.append(f"{path or '/'}: {end - pos} stray bytes at {pos}")
            return
        size, typ = struct.unpack(">I4s", data[pos:pos + 8])
        head = 8
        if size == 1:
            size = struct.unpack(">Q", data[pos + 8:pos + 16])[0]
            head = 16
        elif size == 0:
            size = end - pos
        name = typ.decode("latin-1")
        full = f"{path}/{name}" if path else name
        if size < head or pos + size > end:
            errors.append(f"{full}: size {size} at {pos} leaves its parent (ends {end})")
            return
        out.append({"path": full, "offset": pos, "size": size, "header": head})
        if typ in CONTAINERS or typ in SKIP:
            walk(data, pos + head + SKIP.get(typ, 0), pos + size, full, out, errors)
        pos += size


def read_index(data, box, errors):
    off, size = box["offset"], box["size"]
    body = data[off + 8:off + size]
    if len(body) < 8:
        return None
    count, _ = struct.unpack(">II", body[:8])
    pos = 8
    tracks = []
    for _ in range(count):
        if pos + 24 > len(body):
            errors.append("index: entry past the box")
            return None
        tid, samples, nbytes, _, where = struct.unpack(">IIIIQ", body[pos:pos + 24])
        if where != off + 8 + pos:
            errors.append(f"index: entry of track {tid} says offset {where}, is at {off + 8 + pos}")
        if nbytes != 48 * samples:
            errors.append(f"index: track {tid} has {nbytes} record bytes for {samples} samples")
        recs = body[pos + 24:pos + 24 + nbytes]
        heads = []
        for i in range(0, len(recs), 48):
            r = recs[i:i + 48]
            magic, ftype, codec, extra, flags, no, length, t, value = struct.unpack("<4sBBBBIIQQ", r[:32])
            heads.append({"magic": magic.decode("latin-1"), "type": chr(ftype), "codec": codec, "no": no,
                          "length": length, "time": t, "value": value, "lead": r[40:48].hex()})
        tracks.append({"track_id": tid, "samples": samples, "records": heads})
        pos += 24 + nbytes
    if 16 + pos - 8 != size:
        errors.append(f"index: box size {size}, contents {16 + pos - 8}")
    return tracks


def main():
    data = open(sys.argv[1], "rb").read()
    boxes, errors = [], []
    walk(data, 0, len(data), "", boxes, errors)
    top = [b for b in boxes if "/" not in b["path"]]
    index = None
    if top and top[-1]["path"] == "free" and len(top) >= 2 and top[-2]["path"] == "moov":
        index = read_index(data, top[-1], errors)
    print(json.dumps({"boxes": boxes, "index": index, "errors": errors}))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
