#!/usr/bin/env python3
"""Self-test of open_envelopes.py.

Builds enveloped messages the way a sender does (mode 2: 400-byte block with
the SHA-1 text, AES-128-OFB over block and inner message; mode 4: 272-byte
block in clear, AES-256-GCM sealed inner message with outer head and block
as additional data), using the session key and IV of srp_golden.txt, then
checks that open_envelopes.py opens each one and refuses every copy with a
flipped byte, a wrong key, or a cut / lengthened file.

Usage:
    make_envelope_samples.py [--out DIR]

With --out the samples are kept in DIR as <name>.bin, with the JSON that
open_envelopes.py must print for each in <name>.json, and the key / iv in
session_key.txt ("key=HEX", "iv=HEX").  The GCM IVs are fixed, so the files
are the same on every run.  Exit 0 when every check passed, 1 otherwise,
77 when the module cryptography is missing.
"""

import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
OPENER = os.path.join(HERE, "open_envelopes.py")

try:
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    try:  # newer releases keep OFB among the legacy modes
        from cryptography.hazmat.decrepit.ciphers.modes import OFB
    except ImportError:
        OFB = modes.OFB
except ImportError:
    sys.stderr.write("python module cryptography is missing\n")
    sys.exit(77)

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, HERE)
import open_envelopes  # noqa: E402  (in-process sweep over flipped bytes)


def head(coding, ack, main, sub, size, seq):
    return struct.pack("<BBHHHII", coding, 0, ack, main, sub, size, seq)


def inner_message(main, sub, seq, payload, ext=b"", ack=0):
    assert len(ext) % 4 == 0 and len(ext) <= 252
    coding = len(ext) & 0xFC  # encoding bits cleared before enveloping
    return head(coding, ack, main, sub, len(payload), seq) + ext + payload


def srp_envelope(inner, env_seq, key, iv):
    block = bytearray(400)
    struct.pack_into("<II", block, 0, 400, env_seq)
    text = hashlib.sha1(bytes(block[0:8]) + bytes(block[144:400]) + inner).hexdigest().upper()
    block[8:8 + 41] = text.encode() + b"\0"
    enc = Cipher(algorithms.AES(key[:16]), OFB(iv[:16])).encryptor()
    body = enc.update(bytes(block) + inner) + enc.finalize()
    return head(0, 0, 10003, 0, len(body), env_seq) + body


def gcm_envelope(inner, env_seq, key, nonce, mode=4, seal=True):
    sealed_size = len(inner) + 28 if seal else 0
    block = bytearray(272)
    struct.pack_into("<IIII", block, 0, 272, env_seq, sealed_size, 0)
    block[16:24] = b"TEDDV1  "
    struct.pack_into("<II", block, 24, mode, 0)
    size = 272 + (sealed_size if seal else len(inner))
    outer = head(0, 0, 10003, 0, size, env_seq)
    if not seal:
        return outer + bytes(block) + inner
    ct_tag = AESGCM(key[:32]).encrypt(nonce, inner, outer + bytes(block))
    ct, tag = ct_tag[:-16], ct_tag[-16:]
    return outer + bytes(block) + ct + nonce + tag


def load_golden():
    vals = {}
    with open(os.path.join(HERE, "srp_golden.txt"), encoding="ascii") as f:
        for line in f:
            name, _, value = line.strip().partition("=")
            vals[name] = value
    return bytes.fromhex(vals["key"]), bytes.fromhex(vals["iv"])


def expected(main, sub, seq, payload, env_seq):
    return {"main": main, "sub": sub, "size": len(payload), "seq": seq,
            "payload": payload.hex().upper(), "outer_seq": env_seq,
            "block_seq": env_seq}


failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        sys.stderr.write(f"FAIL: {what}\n")


def run_opener(path, mode, key, iv, extra=(), env=None):
    cmd = [sys.executable, OPENER, "--mode", str(mode), "--key", key.hex().upper()]
    if mode == 2:
        cmd += ["--iv", iv.hex().upper()]
    cmd += list(extra) + [path]
    p = subprocess.run(cmd, capture_output=True, text=True, env=env)
    return p.returncode, p.stdout, p.stderr


def main(argv):
    keep = None
    if len(argv) == 3 and argv[1] == "--out":
        keep = argv[2]
        os.makedirs(keep, exist_ok=True)
    elif len(argv) != 1:
        sys.stderr.write("usage: make_envelope_samples.py [--out DIR]\n")
        return 2

    key, iv = load_golden()
    check(len(key) >= 32 and len(iv) >= 16, "golden key/iv long enough")

    p_login = bytes(range(0x30, 0x30 + 37))
    p_frame = bytes(range(256)) * 2
    samples = []  # (name, mode, bytes, expected JSON)

    inner = inner_message(1002, 3, 0x11223344, p_login, ext=b"\xE1\xE2\xE3\xE4")
    samples.append(("mode2_ext", 2, srp_envelope(inner, 5, key, iv),
                    expected(1002, 3, 0x11223344, p_login, 5)))

    inner = inner_message(1040, 0, 9, b"")
    samples.append(("mode2_empty", 2, srp_envelope(inner, 6, key, iv),
                    expected(1040, 0, 9, b"", 6)))

    inner = inner_message(1020, 1, 77, p_frame)
    samples.append(("mode4", 4, gcm_envelope(inner, 7, key, bytes(range(0xA0, 0xAC))),
                    expected(1020, 1, 77, p_frame, 7)))

    inner = inner_message(1040, 0, 10, b"")
    m4e = gcm_envelope(inner, 8, key, bytes(range(0xB0, 0xBC)))
    check(struct.unpack_from("<I", m4e, 8)[0] == 316, "empty mode-4 message: outer size 316")
    check(struct.unpack_from("<I", m4e, 16 + 8)[0] == 44, "empty mode-4 message: sealed_size 44")
    samples.append(("mode4_empty", 4, m4e, expected(1040, 0, 10, b"", 8)))

    inner = inner_message(0, 0, 12, p_login)
    samples.append(("mode4_clear_frame", 4, gcm_envelope(inner, 9, key, None, seal=False),
                    expected(0, 0, 12, p_login, 9)))

    with tempfile.TemporaryDirectory() as tmp:
        for name, mode, data, want in samples:
            path = os.path.join(tmp, name + ".bin")
            with open(path, "wb") as f:
                f.write(data)
            rc, out, err = run_opener(path, mode, key, iv)
            check(rc == 0, f"{name}: opens (rc {rc}, {err.strip()})")
            if rc == 0:
                check(json.loads(out) == want, f"{name}: JSON {out.strip()} != {want}")
                check(out == json.dumps(want, separators=(",", ":")) + "\n",
                      f"{name}: output text layout")

            # Every single flipped byte must be refused (two different flips);
            # a frame sent in clear has nothing that could notice.
            for pos in range(len(data) if name != "mode4_clear_frame" else 0):
                for bit in (0x01, 0x80):
                    bad = bytearray(data)
                    bad[pos] ^= bit
                    try:
                        open_envelopes.open_envelope(bytes(bad), mode, key, iv)
                        check(False, f"{name}: flip 0x{bit:02X} at {pos} accepted")
                    except open_envelopes.EnvelopeError:
                        pass

            # The same through the command line, with the expected message.
            for pos, word in ((len(data) - 1, "tag mismatch" if mode == 4 else "bad digest"),
                              (16 + 300 if mode == 2 else 16 + 272 + 1,
                               "tag mismatch" if mode == 4 else "bad digest")):
                if name == "mode4_clear_frame":
                    continue
                bad = bytearray(data)
                bad[pos] ^= 0x01
                with open(path + ".bad", "wb") as f:
                    f.write(bad)
                rc, out, err = run_opener(path + ".bad", mode, key, iv)
                check(rc == 1 and out == "" and word in err,
                      f"{name}: flip at {pos} -> rc {rc}, {err.strip()!r}")

            # Wrong key, cut and lengthened files.
            wrong = bytes([key[0] ^ 1]) + key[1:]
            rc, _, err = run_opener(path, mode, wrong, iv)
            if name != "mode4_clear_frame":
                check(rc == 1, f"{name}: wrong key refused (rc {rc})")
            for cut in (data[:-1], data + b"\0", data[:15]):
                with open(path + ".cut", "wb") as f:
                    f.write(cut)
                rc, _, err = run_opener(path + ".cut", mode, key, iv)
                check(rc == 1 and "misfit" in err, f"{name}: length {len(cut)} refused ({err.strip()})")

            if keep:
                with open(os.path.join(keep, name + ".bin"), "wb") as f:
                    f.write(data)
                with open(os.path.join(keep, name + ".json"), "w") as f:
                    f.write(json.dumps(want, separators=(",", ":")) + "\n")

        # Mode mismatch: a mode-4 message opened as mode 2 fails.
        path = os.path.join(tmp, "mode4.bin")
        rc, _, _ = run_opener(path, 2, key, iv)
        check(rc == 1, "mode-4 message opened as mode 2 refused")

        # --lenient accepts a block seq that differs from the outer seq.
        data = bytearray(samples[2][2])
        data[12] ^= 0x01  # outer seq, part of the additional data: still a tag mismatch
        with open(path + ".seq", "wb") as f:
            f.write(data)
        rc, _, err = run_opener(path + ".seq", 4, key, iv, ["--lenient"])
        check(rc == 1 and "tag mismatch" in err, "mode 4: outer seq is authenticated")
        data = bytearray(samples[0][2])
        data[12] ^= 0x01  # outer seq, not covered by the mode-2 digest
        with open(path + ".seq", "wb") as f:
            f.write(data)
        rc, out, _ = run_opener(path + ".seq", 2, key, iv, ["--lenient", "--all-fields"])
        check(rc == 0 and json.loads(out)["outer_seq"] == 4 and json.loads(out)["block_seq"] == 5
              and json.loads(out)["ext"] == "E1E2E3E4", "mode 2 --lenient shows both seqs")
        rc, _, err = run_opener(path + ".seq", 2, key, iv)
        check(rc == 1 and "seq" in err, "mode 2 strict refuses differing seqs")

        # Missing module: exit 77 with its message.
        fake = os.path.join(tmp, "fake")
        os.makedirs(os.path.join(fake, "cryptography"))
        with open(os.path.join(fake, "cryptography", "__init__.py"), "w") as f:
            f.write("raise ImportError('hidden for the test')\n")
        env = dict(os.environ, PYTHONPATH=fake)
        rc, _, err = run_opener(os.path.join(tmp, "mode4.bin"), 4, key, iv, env=env)
        check(rc == 77 and "python module cryptography is missing" in err,
              f"missing module gives 77 (rc {rc})")

    if keep:
        with open(os.path.join(keep, "session_key.txt"), "w") as f:
            f.write(f"key={key.hex().upper()}\niv={iv.hex().upper()}\n")

    if failures:
        sys.stderr.write(f"{len(failures)} check(s) failed\n")
        return 1
    print(f"ok: {len(samples)} envelopes opened, every flipped byte refused")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
