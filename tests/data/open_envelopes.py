#!/usr/bin/env python3
"""Open one enveloped protocol message and print its inner message as JSON.

Independent of the C++ client: the layouts are decoded here by hand and the
ciphers come from the Python "cryptography" module.

Usage:
    open_envelopes.py --mode {2,4} --key HEX [--iv HEX] [--lenient]
                      [--all-fields] FILE

FILE holds the raw wire bytes of exactly one message ("-" reads stdin): the
16-byte outer head (little-endian; main 10003), its extension if any, then
the payload.  --key is the session key in hex (the whole key may be given;
mode 2 uses its first 16 bytes, mode 4 its first 32).  --iv is the session
IV in hex, needed in mode 2 only (first 16 bytes used).

Mode 2: AES-128-OFB over the whole payload (400-byte block, then the inner
message); the SHA-1 text in the block is checked.
Mode 4: 272-byte block in clear, then ciphertext | 12-byte IV | 16-byte tag,
AES-256-GCM with the outer head (and its extension) and the block as
additional data.  sealed_size 0 (a frame sent in clear) is accepted.

Output on success (exit 0), one line of compact JSON, keys in this order:
    {"main":M,"sub":S,"size":N,"seq":Q,"payload":"HEX","outer_seq":O,"block_seq":B}
payload is the inner payload (after the inner extension) in upper-case hex.
--all-fields appends "coding","ack","ext" (inner extension hex),
"outer_size", and in mode 4 "sealed_size","mode","seal_frames".

By default the sender's side of the format is checked too (outer head
coding/reserved/ack/sub 0, block seq equal to outer seq, block_size exactly
400 or 272, zero fields zero, digest text 40 upper-case digits then zeros,
"TEDDV1  " tag, mode 4 when sealed, inner encoding bits clear, inner message
filling the envelope exactly).  --lenient keeps only what a receiver needs
(digest / tag, block_size range, inner message within the envelope).

Exit status: 0 opened; 1 not opened (message on stderr: bad digest, tag
mismatch, misfit, ...); 2 bad command line; 77 module cryptography missing.
"""

import argparse
import hashlib
import json
import struct
import sys

try:
    from cryptography.exceptions import InvalidTag
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    try:  # newer releases keep OFB among the legacy modes
        from cryptography.hazmat.decrepit.ciphers.modes import OFB
    except ImportError:
        OFB = modes.OFB
except ImportError:
    sys.stderr.write("python module cryptography is missing\n")
    sys.exit(77)

HEAD = struct.Struct("<BBHHHII")  # coding reserved ack main sub size seq
ENVELOPE_MAIN = 10003
SRP_BLOCK = 400
GCM_BLOCK = 272
GCM_TAG = b"TEDDV1  "
SEAL_EXTRA = 28  # 12-byte IV + 16-byte tag


class EnvelopeError(Exception):
    pass


def parse_head(buf, what):
    if len(buf) < HEAD.size:
        raise EnvelopeError(f"misfit: {what} head needs 16 bytes, have {len(buf)}")
    coding, reserved, ack, main, sub, size, seq = HEAD.unpack_from(buf)
    return dict(coding=coding, reserved=reserved, ack=ack, main=main,
                sub=sub, size=size, seq=seq, ext_len=coding & 0xFC)


def aes128_ofb(key, iv, data):
    c = Cipher(algorithms.AES(key), OFB(iv)).decryptor()
    return c.update(data) + c.finalize()


def open_srp(payload, key, iv, strict):
    plain = aes128_ofb(key[:16], iv[:16], payload)
    if len(plain) < 8:
        raise EnvelopeError(f"misfit: payload of {len(plain)} bytes has no block")
    block_size, block_seq = struct.unpack_from("<II", plain)
    if strict and block_size != SRP_BLOCK:
        raise EnvelopeError(f"block_size {block_size}, expected {SRP_BLOCK}")
    if block_size < 144 or block_size > len(plain):
        raise EnvelopeError(f"misfit: block_size {block_size} for a payload of {len(plain)}")
    text_area = plain[8:144]
    text = text_area.split(b"\0", 1)[0]
    want = hashlib.sha1(plain[0:8] + plain[144:block_size] + plain[block_size:]).hexdigest().upper()
    if text != want.encode():
        raise EnvelopeError(f"bad digest: block has {text[:48]!r}, computed {want}")
    if strict:
        if text_area[40:] != bytes(96):
            raise EnvelopeError("digest_text is not followed by zeros")
        if plain[144:block_size] != bytes(block_size - 144):
            raise EnvelopeError("block bytes 144.. are not zero")
    return plain[block_size:], block_seq, {}


def open_gcm(outer_raw, payload, key, strict):
    if len(payload) < GCM_BLOCK:
        raise EnvelopeError(f"misfit: payload of {len(payload)} bytes has no {GCM_BLOCK}-byte block")
    block = payload[:GCM_BLOCK]
    block_size, block_seq, sealed_size, zero12 = struct.unpack_from("<IIII", block)
    tag = block[16:24]
    mode, seal_frames = struct.unpack_from("<II", block, 24)
    if strict and block_size != GCM_BLOCK:
        raise EnvelopeError(f"block_size {block_size}, expected {GCM_BLOCK}")
    if block_size < GCM_BLOCK or block_size > len(payload):
        raise EnvelopeError(f"misfit: block_size {block_size} for a payload of {len(payload)}")
    if strict:
        if zero12 != 0:
            raise EnvelopeError("block u32 at 12 is not zero")
        if tag != GCM_TAG:
            raise EnvelopeError(f"block tag {tag!r}, expected {GCM_TAG!r}")
        if block[32:] != bytes(GCM_BLOCK - 32):
            raise EnvelopeError("block bytes 32..271 are not zero")
    extra = {"sealed_size": sealed_size, "mode": mode, "seal_frames": seal_frames}
    if sealed_size == 0:
        return payload[block_size:], block_seq, extra
    end = block_size + sealed_size
    if end > len(payload):
        raise EnvelopeError(f"misfit: sealed data {block_size}+{sealed_size} beyond payload of {len(payload)}")
    if strict and end != len(payload):
        raise EnvelopeError(f"misfit: sealed data end at {end}, payload is {len(payload)}")
    if strict and mode != 4:
        raise EnvelopeError(f"block mode {mode}, expected 4")
    if sealed_size <= SEAL_EXTRA:
        raise EnvelopeError(f"misfit: sealed_size {sealed_size} too small")
    sealed = payload[block_size:end]
    p = sealed_size - SEAL_EXTRA
    ct, nonce, gtag = sealed[:p], sealed[p:p + 12], sealed[p + 12:]
    try:
        inner = AESGCM(key[:32]).decrypt(nonce, ct + gtag, outer_raw + block)
    except InvalidTag:
        raise EnvelopeError("tag mismatch") from None
    return inner, block_seq, extra


def open_envelope(data, mode, key, iv=b"", strict=True):
    """Return the result dict; raise EnvelopeError when it cannot be opened."""
    outer = parse_head(data, "outer")
    head_len = HEAD.size + outer["ext_len"]
    if outer["main"] != ENVELOPE_MAIN:
        raise EnvelopeError(f"outer main {outer['main']}, not an envelope ({ENVELOPE_MAIN})")
    if strict:
        for f in ("reserved", "ack", "sub"):
            if outer[f] != 0:
                raise EnvelopeError(f"outer {f} is {outer[f]}, expected 0")
        if outer["coding"] & 3:
            raise EnvelopeError(f"outer coding 0x{outer['coding']:02X} has encoding bits set")
    if len(data) != head_len + outer["size"]:
        raise EnvelopeError(f"misfit: outer head says {head_len}+{outer['size']} bytes, file has {len(data)}")
    outer_raw = data[:head_len]
    payload = data[head_len:]

    if mode == 2:
        inner, block_seq, extra = open_srp(payload, key, iv, strict)
    elif mode == 4:
        inner, block_seq, extra = open_gcm(outer_raw, payload, key, strict)
    else:
        raise EnvelopeError(f"mode {mode} has no envelope")

    if strict and block_seq != outer["seq"]:
        raise EnvelopeError(f"block seq {block_seq} differs from outer seq {outer['seq']}")
    ih = parse_head(inner, "inner")
    inner_end = HEAD.size + ih["ext_len"] + ih["size"]
    if inner_end > len(inner):
        raise EnvelopeError(f"misfit: inner head says {inner_end} bytes, envelope holds {len(inner)}")
    if strict:
        if inner_end != len(inner):
            raise EnvelopeError(f"misfit: inner message is {inner_end} bytes, envelope holds {len(inner)}")
        if ih["coding"] & 3:
            raise EnvelopeError(f"inner coding 0x{ih['coding']:02X} has encoding bits set")

    res = {
        "main": ih["main"],
        "sub": ih["sub"],
        "size": ih["size"],
        "seq": ih["seq"],
        "payload": inner[HEAD.size + ih["ext_len"]:inner_end].hex().upper(),
        "outer_seq": outer["seq"],
        "block_seq": block_seq,
    }
    full = dict(res)
    full.update({
        "coding": ih["coding"],
        "ack": ih["ack"],
        "ext": inner[HEAD.size:HEAD.size + ih["ext_len"]].hex().upper(),
        "outer_size": outer["size"],
    })
    full.update(extra)
    return res, full


def hex_arg(text):
    try:
        return bytes.fromhex(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not hex: {text[:20]!r}")


def main(argv=None):
    ap = argparse.ArgumentParser(description="open one enveloped message")
    ap.add_argument("--mode", type=int, choices=(2, 4), required=True)
    ap.add_argument("--key", type=hex_arg, required=True)
    ap.add_argument("--iv", type=hex_arg, default=b"")
    ap.add_argument("--lenient", action="store_true")
    ap.add_argument("--all-fields", action="store_true")
    ap.add_argument("file")
    args = ap.parse_args(argv)
    need = 16 if args.mode == 2 else 32
    if len(args.key) < need:
        ap.error(f"mode {args.mode} needs a key of at least {need} bytes")
    if args.mode == 2 and len(args.iv) < 16:
        ap.error("mode 2 needs an iv of at least 16 bytes")

    try:
        if args.file == "-":
            data = sys.stdin.buffer.read()
        else:
            with open(args.file, "rb") as f:
                data = f.read()
    except OSError as e:
        sys.stderr.write(f"open_envelopes: {e}\n")
        return 1
    try:
        res, full = open_envelope(data, args.mode, args.key, args.iv, not args.lenient)
    except EnvelopeError as e:
        sys.stderr.write(f"open_envelopes: {e}\n")
        return 1
    out = full if args.all_fields else res
    sys.stdout.write(json.dumps(out, separators=(",", ":")) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
