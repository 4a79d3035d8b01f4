/*
 * Turns wire bytes into messages and replies into wire bytes for the test device. Decoding checks
 * the outer head, undoes the scramble and, for an envelope, opens a GCM or SRP layer whose inner
 * message must pass the same kind of length check. Encoding runs the other way: build_inner makes
 * the plain message, then the mode picks scrambling or an envelope around it. Faults are worked in
 * at the step they are meant to disturb. Keys and the envelope counter belong to the caller's
 * session, so calls sharing a context must be serialized.
 */
#include "testdevice/codec.h"

#include <cstring>

#include "protocol/scramble.h"

namespace testdevice::codec {
namespace {

using wire::bytes;
using wire::cspan;

// Reads an inner message that must fill `in` exactly.
bool take_inner(cspan in, message& out, std::string& error) {
  // Must come first: read_head needs a whole head, and the unsigned subtractions below would wrap
  // on a shorter input.
  if (in.size() < wire::kHeadSize) {
    error = "inner message shorter than a head (" + std::to_string(in.size()) + " bytes)";
    return false;
  }
  const wire::head h = wire::read_head(in.data());
  const std::size_t ext = h.ext_len();
  // The first test keeps the second subtraction from wrapping. With an extension of 4 and a size
  // of 10, exactly 14 bytes must follow the head; both 13 and 15 are refused.
  if (in.size() - wire::kHeadSize < ext || in.size() - wire::kHeadSize - ext != h.size) {
    error = "inner message does not fill its envelope: head says " + std::to_string(ext) + "+" +
            std::to_string(h.size) + ", envelope holds " + std::to_string(in.size() - wire::kHeadSize);
    return false;
  }
  // The envelope is the only encoding allowed at this point, so an inner message that claims to be
  // scrambled as well is refused.
  if ((h.coding & 0x03) != 0) {
    error = "inner head with encoding bits " + std::to_string(h.coding & 0x03);
    return false;
  }
  out.coding = h.coding;
  out.reserved = h.reserved;
  out.ack = h.ack;
  out.main = h.main;
  out.sub = h.sub;
  out.size = h.size;
  out.seq = h.seq;
  out.extension.assign(in.begin() + wire::kHeadSize, in.begin() + static_cast<std::ptrdiff_t>(wire::kHeadSize + ext));
  out.payload.assign(in.begin() + static_cast<std::ptrdiff_t>(wire::kHeadSize + ext), in.end());
  return true;
}

// Reads the block's fields first, so they are filled in even when a later check fails, then takes
// the rest of the payload as a clear or sealed inner message.
bool open_gcm(cspan outer, cspan payload, const decode_context& ctx, message& out, std::string& error) {
  if (payload.size() < wire::kGcmBlockSize) {
    error = "GCM envelope shorter than its block (" + std::to_string(payload.size()) + " bytes)";
    return false;
  }
  const std::uint32_t block_size = wire::load_le32(payload.data());
  const std::uint32_t sealed_size = wire::load_le32(payload.data() + 8);
  out.block_seq = wire::load_le32(payload.data() + 4);
  out.block_mode = wire::load_le32(payload.data() + 24);
  out.block_seal_frames = wire::load_le32(payload.data() + 28);
  out.envelope = 4;
  // In mode 4 the caller comes here without looking at the tag, so it has to be checked again.
  if (std::memcmp(payload.data() + 16, wire::kGcmTag, 8) != 0) {
    error = "GCM envelope without its TEDDV1 tag";
    return false;
  }
  // The lower bound covers the fields read above; the upper one keeps the subspan inside the
  // payload. A block longer than kGcmBlockSize is accepted and skipped whole.
  if (block_size < wire::kGcmBlockSize || block_size > payload.size()) {
    error = "GCM block_size " + std::to_string(block_size) + " outside the envelope of " +
            std::to_string(payload.size()) + " bytes";
    return false;
  }
  const cspan rest = payload.subspan(block_size);
  // Zero marks an inner message in clear, which needs no keys and leaves out.sealed as it was.
  if (sealed_size == 0) return take_inner(rest, out, error);
  if (sealed_size != rest.size()) {
    error = "GCM sealed_size " + std::to_string(sealed_size) + " but " + std::to_string(rest.size()) +
            " bytes follow the block";
    return false;
  }
  if (!ctx.keys) {
    error = "sealed GCM envelope before a secure login";
    return false;
  }
  // The outer head and the block are authenticated along with the ciphertext. They must be the
  // same bytes, in the same order, as gcm_envelope hands to gcm_seal.
  auto plain = wire::gcm_open(ctx.keys->key.data(), rest, {outer, payload.subspan(0, wire::kGcmBlockSize)});
  if (!plain) {
    error = "GCM envelope does not open";
    return false;
  }
  out.sealed = true;
  return take_inner(*plain, out, error);
}

bool open_srp(cspan payload_in, const decode_context& ctx, message& out, std::string& error) {
  out.envelope = 2;
  if (!ctx.keys) {
    error = "SRP envelope before a secure login";
    return false;
  }
  // The cipher works in place and the input is a read-only view, hence the copy.
  bytes payload(payload_in.begin(), payload_in.end());
  // OFB is its own inverse, so this is the same call srp_envelope makes to encrypt. Wrong keys do
  // not make it fail; they show up in the length or digest checks below.
  if (!wire::aes128_ofb(ctx.keys->key.data(), ctx.keys->iv.data(), payload)) {
    error = "AES-128-OFB failed";
    return false;
  }
  if (payload.size() < wire::kSrpCoveredFrom) {
    error = "SRP envelope shorter than its block (" + std::to_string(payload.size()) + " bytes)";
    return false;
  }
  const std::uint32_t block_size = wire::load_le32(payload.data());
  out.block_seq = wire::load_le32(payload.data() + 4);
  if (block_size < wire::kSrpCoveredFrom || block_size > payload.size()) {
    error = "SRP block_size " + std::to_string(block_size) + " outside the envelope of " +
            std::to_string(payload.size()) + " bytes";
    return false;
  }
  const cspan all(payload);
  const cspan block = all.subspan(0, block_size);
  const cspan inner = all.subspan(block_size);
  const char* text = reinterpret_cast<const char*>(payload.data() + wire::kSrpDigestOffset);
  const std::string sent(text, strnlen(text, wire::kSrpDigestField));
  if (sent != wire::srp_digest_text(block, inner)) {
    error = "SRP envelope digest mismatch";
    return false;
  }
  return take_inner(inner, out, error);
}

// The tag lies at bytes 16 to 23, so 24 bytes are enough to compare it.
bool is_gcm_block(cspan payload) {
  return payload.size() >= 24 && std::memcmp(payload.data() + 16, wire::kGcmTag, 8) == 0;
}

}  // namespace

bool decode_message(cspan in, const decode_context& ctx, message& out, std::string& error) {
  if (in.size() < wire::kHeadSize) {
    error = "message shorter than a head (" + std::to_string(in.size()) + " bytes)";
    return false;
  }
  // Byte 0 is outside the scrambled region and can be read at once. Its upper six bits are the
  // extension length in bytes: 0x0A means 8 extension bytes and coding 2.
  const std::size_t ext = in[0] & 0xFC;
  if (in.size() < wire::kHeadSize + ext) {
    error = "message shorter than its extension";
    return false;
  }
  bytes copy(in.begin(), in.end());
  out.scrambled = (copy[0] & 0x03) == 2;
  // The scrambled first region runs from head byte 2 through the end of the
  // extension, so the extension is needed before the size can be read.
  if (out.scrambled) kavro::scramble_decode(copy.data() + 2, wire::kHeadSize - 2 + ext);
  const wire::head h = wire::read_head(copy.data());
  // The size has to match what arrived before it is used as the length of the payload to
  // unscramble.
  if (h.size > wire::kMaxMessage || in.size() - wire::kHeadSize - ext != h.size) {
    error = "head says " + std::to_string(h.size) + " payload bytes, " +
            std::to_string(in.size() - wire::kHeadSize - ext) + " arrived";
    return false;
  }
  std::uint8_t* payload = copy.data() + wire::kHeadSize + ext;
  // The payload is a scrambled region of its own, decoded separately from the head and extension.
  if (out.scrambled) kavro::scramble_decode(payload, h.size);
  out.wire.assign(in.begin(), in.end());

  if (h.main != kMainEnvelope) {
    out.coding = h.coding;
    out.reserved = h.reserved;
    out.ack = h.ack;
    out.main = h.main;
    out.sub = h.sub;
    out.size = h.size;
    out.seq = h.seq;
    out.extension.assign(copy.begin() + wire::kHeadSize, copy.begin() + static_cast<std::ptrdiff_t>(wire::kHeadSize + ext));
    out.payload.assign(payload, payload + h.size);
    return true;
  }
  out.outer_seq = h.seq;
  const cspan outer(in.data(), wire::kHeadSize + ext);  // as received: the outer head travels in clear
  const cspan body(payload, h.size);
  // A GCM block travels in clear; an SRP envelope is ciphertext from its first
  // byte, so the tag tells them apart in mode 2 (secure frames use GCM blocks).
  if (ctx.mode == 4 || is_gcm_block(body)) return open_gcm(outer, body, ctx, out, error);
  if (ctx.mode == 2) return open_srp(body, ctx, out, error);
  error = "envelope in mode " + std::to_string(ctx.mode);
  return false;
}

namespace {

// The extension length shares byte 0 with the two encoding bits, so it must be a multiple of four:
// 8 gives 0x08, 6 is refused, and 256 would not fit.
bool build_inner(const reply& r, bytes& inner) {
  if (r.extension.size() % 4 != 0 || r.extension.size() > 252) return false;
  inner.assign(wire::kHeadSize, 0);
  wire::head h;
  h.coding = static_cast<std::uint8_t>(r.extension.size());
  h.ack = r.ack;
  h.main = r.main;
  h.sub = r.sub;
  // Only the declared size moves: 100 payload bytes with a delta of -1 announce 99, and all 100
  // are still sent.
  h.size = static_cast<std::uint32_t>(static_cast<std::int64_t>(r.payload.size()) + r.faults.size_delta);
  h.seq = r.seq;
  wire::write_head(inner.data(), h);
  wire::put(inner, r.extension);
  wire::put(inner, r.payload);
  return true;
}

void outer_head(std::uint8_t* p, std::size_t body, std::int64_t delta, std::uint32_t seq) {
  wire::head h;
  h.main = kMainEnvelope;
  h.size = static_cast<std::uint32_t>(static_cast<std::int64_t>(body) + delta);
  h.seq = seq;
  wire::write_head(p, h);
}

// The overrides replace only the two length fields. The finished block is authenticated as it
// stands, so a false length still passes the seal.
bytes gcm_block(std::uint32_t seq, std::uint32_t sealed_size, std::uint32_t mode, std::uint32_t seal_frames,
                const fault& f) {
  bytes block(wire::kGcmBlockSize, 0);
  wire::store_le32(block.data(), f.block_size.value_or(wire::kGcmBlockSize));
  wire::store_le32(block.data() + 4, seq);
  wire::store_le32(block.data() + 8, f.sealed_size.value_or(sealed_size));
  std::memcpy(block.data() + 16, wire::kGcmTag, 8);
  wire::store_le32(block.data() + 24, mode);
  wire::store_le32(block.data() + 28, seal_frames);
  return block;
}

// Outer head + GCM block + inner (sealed or clear), faults applied.
std::optional<bytes> gcm_envelope(const bytes& inner, bool seal, std::uint32_t mode, std::uint32_t seal_frames,
                                  const fault& f, encode_context& ctx) {
  const std::uint32_t seq = ++*ctx.envelope_seq;
  // A length of zero tells open_gcm that the inner message is in clear.
  const std::size_t sealed_len = seal ? inner.size() + wire::kGcmOverhead : 0;
  const bytes block = gcm_block(seq, static_cast<std::uint32_t>(sealed_len), mode, seal_frames, f);
  bytes out(wire::kHeadSize, 0);
  outer_head(out.data(), wire::kGcmBlockSize + (seal ? sealed_len : inner.size()), f.outer_size_delta, seq);
  const bytes head_copy = out;
  wire::put(out, block);
  if (!seal) {
    wire::put(out, inner);
    return out;
  }
  if (!ctx.keys) return std::nullopt;
  auto sealed = wire::gcm_seal(ctx.keys->key.data(), inner, {head_copy, block});
  if (!sealed) return std::nullopt;
  // Flipping after sealing makes the bytes differ from what was authenticated; flipped earlier,
  // they would simply be sealed as valid data.
  if (f.flip_ciphertext) (*sealed)[0] ^= 0x01;
  if (f.flip_tag) sealed->back() ^= 0x80;
  wire::put(out, *sealed);
  return out;
}

std::optional<bytes> srp_envelope(const bytes& inner, const fault& f, encode_context& ctx) {
  if (!ctx.keys) return std::nullopt;
  const std::uint32_t seq = ++*ctx.envelope_seq;
  bytes body(wire::kSrpBlockSize, 0);
  wire::store_le32(body.data(), f.block_size.value_or(wire::kSrpBlockSize));
  wire::store_le32(body.data() + 4, seq);
  bytes digested = inner;
  // The extra byte goes into the digest only. The inner message is sent unchanged, so the receiver
  // computes another digest.
  if (f.bad_digest) digested.push_back(0);
  // The digest field is still zero here, while open_srp passes a block with the field filled in.
  // The two agree only if the digest leaves that field out.
  const std::string text = wire::srp_digest_text(body, digested);
  std::memcpy(body.data() + wire::kSrpDigestOffset, text.data(), text.size());
  wire::put(body, inner);
  if (!wire::aes128_ofb(ctx.keys->key.data(), ctx.keys->iv.data(), body)) return std::nullopt;
  // This is the first byte of the inner message. Under OFB the flip changes just that plaintext
  // bit, which leaves the block readable and spoils the digest.
  if (f.flip_ciphertext) body[wire::kSrpBlockSize] ^= 0x01;
  bytes out(wire::kHeadSize, 0);
  outer_head(out.data(), body.size(), f.outer_size_delta, seq);
  wire::put(out, body);
  return out;
}

}  // namespace

std::optional<bytes> encode_reply(const reply& r, encode_context& ctx) {
  bytes inner;
  if (!build_inner(r, inner)) return std::nullopt;
  // A reply can name its own mode for one message; the session's mode is not changed by it.
  const std::uint32_t mode = r.mode.value_or(ctx.mode);
  std::optional<bytes> out;
  switch (mode) {
    case 0:
      out = std::move(inner);
      break;
    case 1: {
      inner[0] = static_cast<std::uint8_t>(inner[0] | 2);
      const std::size_t ext = r.extension.size();
      // The same two regions that decode_message undoes, with bytes 0 and 1 left in clear. The
      // real payload length is used, so a size fault does not move the region's end.
      kavro::scramble_encode(inner.data() + 2, wire::kHeadSize - 2 + ext);
      kavro::scramble_encode(inner.data() + wire::kHeadSize + ext, r.payload.size());
      out = std::move(inner);
      break;
    }
    case 2:
      out = srp_envelope(inner, r.faults, ctx);
      break;
    case 4:
      out = gcm_envelope(inner, true, 4, r.seal_frames.value_or(ctx.default_seal_frames), r.faults, ctx);
      break;
    default:
      return std::nullopt;
  }
  // Added last, so no length, digest or seal accounts for these bytes.
  if (out) wire::put(*out, r.faults.trailing);
  return out;
}

std::optional<bytes> encode_secure_frame(cspan frame, const secure_frame_options& o, std::uint32_t inner_seq,
                                         encode_context& ctx) {
  bytes inner(wire::kHeadSize, 0);
  wire::head h;
  h.size = static_cast<std::uint32_t>(static_cast<std::int64_t>(frame.size()) + o.faults.size_delta);
  h.seq = inner_seq;
  h.main = o.inner_main;
  wire::write_head(inner.data(), h);
  wire::put(inner, frame);
  // Unless told otherwise, frames are sealed in mode 4 only; in other modes they follow the GCM
  // block in clear.
  const bool seal = o.seal.value_or(ctx.mode == 4);
  auto out = gcm_envelope(inner, seal, o.block_mode.value_or(ctx.mode), 0, o.faults, ctx);
  if (out) wire::put(*out, o.faults.trailing);
  return out;
}

}  // namespace testdevice::codec
