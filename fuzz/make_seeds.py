#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets: a handful of small, valid inputs
per target under fuzz/corpus/<target>/.

Plain, scrambled and pack inputs are built with the standard library alone;
the enveloped ones (AES-128-OFB and AES-256-GCM) need the `cryptography`
module and are skipped with a note when it is missing. The output is
deterministic (the GCM IVs come from a counter), so regenerating the seeds
leaves unchanged files unchanged. Files named regress-* are never touched.

Usage: fuzz/make_seeds.py [output-dir]     (default: the corpus folder beside this script)
"""

import hashlib
import os
import struct
import sys

try:
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
except ImportError:  # the envelope seeds are left out
    Cipher = None

# The fuzz targets' fixed session key and IV (fuzz_common.h).
KEY = bytes([0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff,
             0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0])
IV = bytes(range(0xa0, 0xb0))

MAIN_ENVELOPE = 10003
GCM_BLOCK = 272
SRP_BLOCK = 400
PACK_SLOT = 1400
PACK_SLOT_LARGE = 8192

# Mode selector bytes of fuzz_msg_recv and fuzz_msg_datagram.
MODE_BYTE = {0: 0, 1: 1, 2: 2, 4: 3}


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def msghead(coding=0, ack=0, main=0, sub=0, size=0, seq=0, reserved=0):
    return struct.pack("<BBHHHII", coding, reserved, ack, main, sub, size, seq)


def message(main, sub, payload, seq=1, ext=b"", ack=0):
    assert len(ext) % 4 == 0 and len(ext) <= 252
    return msghead(coding=len(ext), ack=ack, main=main, sub=sub, size=len(payload), seq=seq) + ext + payload


# --- the scrambled encoding, as the library's scramble_encode does it ---------

def _reorder_source(j, n):
    evens = (n + 1) // 2
    if j < evens:
        return 2 * j
    last_odd = n - 1 if n % 2 == 0 else n - 2
    return last_odd - 2 * (j - evens)


def scramble(region):
    n = len(region)
    if n == 0:
        return b""
    tmp = [region[_reorder_source(j, n)] for j in range(n)]
    out = []
    for j, v in enumerate(tmp):
        r = 1 + (j + n) % 7
        out.append(((v << r) | (v >> (8 - r))) & 0xFF)
    for j in range(0, n - 1, 2):
        a, b = out[j], out[j + 1]
        out[j] = (a & 0xF0) | (b >> 4)
        out[j + 1] = ((a << 4) & 0xF0) | (b & 0x0F)
    return bytes(out)


def scrambled_message(main, sub, payload, seq=1, ext=b""):
    plain = message(main, sub, payload, seq, ext)
    head_and_ext = bytes([plain[0] | 2]) + plain[1:16 + len(ext)]
    return head_and_ext[:2] + scramble(head_and_ext[2:]) + scramble(payload)


# --- envelopes ------------------------------------------------------------------

_iv_counter = [0]


def _next_gcm_iv():
    _iv_counter[0] += 1
    return hashlib.sha256(b"seed-iv-%d" % _iv_counter[0]).digest()[:12]


def gcm_seal(plain, aad):
    iv = _next_gcm_iv()
    sealed = AESGCM(KEY).encrypt(iv, plain, aad)  # ciphertext then tag
    return sealed[:-16] + iv + sealed[-16:]


def gcm_block(seq, sealed_size, mode=4, seal_frames=0):
    block = bytearray(GCM_BLOCK)
    block[0:4] = u32(GCM_BLOCK)
    block[4:8] = u32(seq)
    block[8:12] = u32(sealed_size)
    block[16:24] = b"TEDDV1  "
    block[24:28] = u32(mode)
    block[28:32] = u32(seal_frames)
    return bytes(block)


def gcm_envelope(inner, seq, outer_ext=b"", seal_frames=0):
    """Outer head, block and sealed inner message of one mode-4 message."""
    sealed_size = len(inner) + 28
    outer = msghead(coding=len(outer_ext), main=MAIN_ENVELOPE, size=GCM_BLOCK + sealed_size, seq=seq) + outer_ext
    block = gcm_block(seq, sealed_size, 4, seal_frames)
    return outer + block + gcm_seal(inner, outer + block)


def srp_envelope_payload(inner, seq):
    block = bytearray(SRP_BLOCK)
    block[0:4] = u32(SRP_BLOCK)
    block[4:8] = u32(seq)
    digest = hashlib.sha1(bytes(block[0:8]) + bytes(block[144:SRP_BLOCK]) + inner).hexdigest().upper()
    block[8:48] = digest.encode()
    enc = Cipher(algorithms.AES(KEY[:16]), modes.OFB(IV)).encryptor()
    return enc.update(bytes(block) + inner) + enc.finalize()


def srp_envelope(inner, seq):
    payload = srp_envelope_payload(inner, seq)
    return msghead(main=MAIN_ENVELOPE, size=len(payload), seq=seq) + payload


# --- media frames and packs -------------------------------------------------------

def frame(frame_type, frame_no, data, time_us=0):
    head = b"QXFm" + bytes([ord(frame_type), 1, 0, 0]) + u32(frame_no) + u32(len(data))
    head += struct.pack("<QQ", time_us, 0) + u16(640) + u16(480) + bytes([25, 0, 0, 0])
    assert len(head) == 40
    return head + data


def pattern(n, salt=0):
    return bytes((i * 7 + salt) & 0xFF for i in range(n))


def packs(f, frame_no, large=False, ext=b""):
    slot = PACK_SLOT_LARGE if large else PACK_SLOT
    count = (len(f) + slot - 1) // slot
    coding = len(ext) | (1 if large else 0)
    out = []
    for no in range(count):
        piece = f[no * slot:(no + 1) * slot]
        head = bytes([coding, 0]) + u16(count) + u32(frame_no) + u16(no) + u16(len(piece))
        out.append(head + ext + piece)
    return out


def pack_stream(pack_list):
    return b"".join(u16(len(p)) + p for p in pack_list)


def secure_frame(f, seq, seal, mode=4):
    inner = msghead(size=len(f), seq=seq) + f
    if seal:
        sealed_size = len(inner) + 28
        outer = msghead(main=MAIN_ENVELOPE, size=GCM_BLOCK + sealed_size, seq=seq)
        block = gcm_block(seq, sealed_size, mode)
        return outer + block + gcm_seal(inner, outer + block)
    outer = msghead(main=MAIN_ENVELOPE, size=GCM_BLOCK + len(inner), seq=seq)
    return outer + gcm_block(seq, 0, mode) + inner


# --- parameter lists ---------------------------------------------------------------

def record(size, salt=0):
    return u32(size) + pattern(size - 4, salt)


def param_list(header, elements):
    body = header
    if elements:
        area = b"".join(u32(slot) + rec + bytes(slot - len(rec)) for slot, rec in elements)
        body += u32(len(area)) + area
    return u32(len(body)) + body


def param_prefix(wanted_header, wanted_element, flags=0, capacity=0):
    return u16(wanted_header) + u16(wanted_element) + bytes([flags, capacity])


# --- the corpora -------------------------------------------------------------------

def seeds_msg():
    """(name, mode, stream) for the message receivers."""
    s = []
    s.append(("plain-two", 0, message(1000, 1, pattern(8), 1) + message(1001, 2, b"", 2)))
    s.append(("plain-ext", 0, message(1002, 0, pattern(20), 3, ext=pattern(8, 1))))
    s.append(("plain-reply-ack", 1, message(31, 0, u32(8) + u32(4), 4, ack=10000)))
    s.append(("plain-large-inline", 0, message(1003, 0, pattern(3000), 5)))
    s.append(("plain-heap-cut", 0, msghead(main=1004, size=200000, seq=6) + pattern(64)))
    s.append(("scrambled", 1, scrambled_message(1005, 3, pattern(37), 7)))
    s.append(("scrambled-ext", 0, scrambled_message(1006, 4, pattern(10), 8, ext=pattern(4, 2))))
    s.append(("mode4-plain-passes", 4, message(1007, 0, pattern(12), 9)))
    if Cipher is not None:
        s.append(("srp-envelope", 2, srp_envelope(message(1010, 1, pattern(24), 10), 1)))
        s.append(("srp-envelope-two", 2, srp_envelope(message(1011, 0, b"", 11), 2)
                  + srp_envelope(message(1012, 0, pattern(5), 12, ext=pattern(4)), 3)))
        s.append(("gcm-envelope", 4, gcm_envelope(message(1020, 1, pattern(24), 20), 1)))
        s.append(("gcm-envelope-empty", 4, gcm_envelope(message(1021, 0, b"", 21), 2)))
        s.append(("gcm-envelope-seal-frames", 4, gcm_envelope(message(1022, 0, pattern(9), 22), 3, seal_frames=1)))
        s.append(("gcm-envelope-outer-ext", 4, gcm_envelope(message(1023, 0, pattern(7), 23, ext=pattern(8)), 4,
                                                            outer_ext=pattern(4, 3))))
    return s


def corpus_msg_recv():
    return {name: bytes([MODE_BYTE[mode]]) + stream for name, mode, stream in seeds_msg()}


def corpus_msg_datagram():
    out = {}
    for name, mode, stream in seeds_msg():
        if name in ("plain-two", "srp-envelope-two", "plain-heap-cut"):
            continue  # one message per datagram, all of it there
        out[name] = bytes([MODE_BYTE[mode]]) + stream
    out["oversize"] = bytes([0x80]) + message(1030, 0, pattern(16), 30)
    return out


def corpus_envelopes():
    out = {"plain-message": message(1040, 0, pattern(16), 40, ext=pattern(4))}
    if Cipher is not None:
        out["srp-payload"] = srp_envelope_payload(message(1041, 1, pattern(30), 41), 5)
        out["gcm-outer-and-payload"] = gcm_envelope(message(1042, 2, pattern(30), 42), 6)
        out["gcm-outer-ext-and-payload"] = gcm_envelope(message(1043, 0, pattern(3), 43), 7, outer_ext=pattern(8, 5))
    return out


def corpus_secure_frame():
    out = {"clear-frame": bytes([0]) + secure_frame(frame("P", 1, pattern(100)), 1, False),
           "clear-frame-keyless": bytes([1]) + secure_frame(frame("I", 2, pattern(60)), 2, False, mode=2)}
    if Cipher is not None:
        out["sealed-frame"] = bytes([0]) + secure_frame(frame("I", 3, pattern(500)), 3, True)
        out["sealed-then-clear"] = bytes([0]) + secure_frame(frame("I", 4, pattern(2000)), 4, True) \
            + secure_frame(frame("P", 5, pattern(30)), 5, False) + secure_frame(frame("P", 6, b""), 6, True)
        out["sealed-keyless"] = bytes([1]) + secure_frame(frame("I", 7, pattern(40)), 7, True)
    return out


def corpus_pack_assembler():
    key = frame("I", 1, pattern(3000))
    p1 = packs(key, 1)
    small = frame("P", 2, pattern(100))
    large = frame("I", 3, pattern(10000))
    out = {
        "key-frame": pack_stream(p1),
        "key-then-small": pack_stream(p1 + packs(small, 2)),
        "large-slots": pack_stream(packs(large, 3, large=True)),
        "with-extension": pack_stream(packs(frame("V", 4, pattern(1500)), 4, ext=pattern(8))),
        "out-of-order-duplicate": pack_stream([p1[2], p1[0], p1[0], p1[1]]),
        # a key frame loses a pack; a non-key frame is held back; the next key frame ends the wait
        "lost-pack-wait": pack_stream(p1[:2] + packs(frame("P", 5, pattern(50)), 5)
                                      + packs(frame("I", 6, pattern(1500)), 6)),
        "non-frame-pack": pack_stream([bytes([0, 1]) + u16(0) + u32(0) + u16(0) + u16(4) + b"ping"]
                                      + packs(frame("I", 7, pattern(80)), 7)),
    }
    return out


def corpus_param_list():
    header = record(12, 1)
    elements = [(40, record(40, 2)), (48, record(40, 3)), (40, record(24, 4))]
    lst = param_list(header, elements)
    array56 = record(56, 5) + record(56, 6) + record(56, 7)
    array76 = record(76, 8) + record(76, 9)
    array12 = record(12, 10) * 4
    # a reply with a header and a trailing part: u32 N, the header record, trailing bytes
    header_reply = u32(16) + record(16, 11) + pattern(20, 12)
    return {
        "list": param_list_seed(param_prefix(12, 40), lst),
        "list-widen": param_list_seed(param_prefix(20, 56), lst),
        "list-kind524": param_list_seed(param_prefix(12, 56, flags=1), lst),
        "list-header-only": param_list_seed(param_prefix(12, 40), param_list(header, [])),
        "array56": param_list_seed(param_prefix(56, 56), array56),
        "array76-short": param_list_seed(param_prefix(60, 76), array76[:76] + record(60, 13)),
        "array12": param_list_seed(param_prefix(12, 12), array12),
        "header-out": param_list_seed(param_prefix(24, 16, capacity=32), header_reply),
        "build": param_list_seed(param_prefix(8, 8), bytes([8, 8, 0x12]) + pattern(40, 14)),
    }


def param_list_seed(prefix, body):
    return prefix + body


CORPORA = {
    "fuzz_msg_recv": corpus_msg_recv,
    "fuzz_msg_datagram": corpus_msg_datagram,
    "fuzz_envelopes": corpus_envelopes,
    "fuzz_secure_frame": corpus_secure_frame,
    "fuzz_pack_assembler": corpus_pack_assembler,
    "fuzz_param_list": corpus_param_list,
}


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    if Cipher is None:
        print("make_seeds: the cryptography module is missing; enveloped seeds left out", file=sys.stderr)
    for target, build in CORPORA.items():
        folder = os.path.join(root, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in build().items():
            assert len(data) <= 64 * 1024, (target, name)
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        print("%s: %d seeds" % (target, len(os.listdir(folder))))


if __name__ == "__main__":
    main()
