// AES-256-GCM sealing in the wire layout and the two secure envelopes.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>

#include "protocol/protocol.h"

namespace kavro {
namespace {

// Seals and opens messages in place, in two layouts that each put a block in front of an inner
// message. One stores a SHA-1 digest in the block and runs AES-128-OFB over block and message; the
// other leaves the block readable and seals only the message with AES-256-GCM, binding the block
// and the outer head to it as additional data. Sealing fills in the block first because the digest
// or tag covers it. Opening checks the sizes, the inner head and the digest or tag, then reports
// where the inner message lies. Cipher contexts belong to one thread each, so no locking is
// needed.
struct ctx_deleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using cipher_ctx = std::unique_ptr<EVP_CIPHER_CTX, ctx_deleter>;

// One context per thread, reset between uses: sealing sits on the media path.
EVP_CIPHER_CTX* thread_ctx() {
  thread_local cipher_ctx ctx(EVP_CIPHER_CTX_new());
  // The reset drops the previous key and cipher, so the next user has to initialise the context
  // completely.
  if (ctx) EVP_CIPHER_CTX_reset(ctx.get());
  return ctx.get();
}

constexpr std::size_t kIvLen = 12;
constexpr std::size_t kTagLen = 16;

// One GCM context per thread and direction, set up once with the cipher and
// its IV length: sealing sits on the media path, and setting up a context
// costs more than sealing a small frame. Each call only sets key and IV.
EVP_CIPHER_CTX* gcm_ctx(bool encrypt) {
  auto make = [encrypt] {
    cipher_ctx c(EVP_CIPHER_CTX_new());
    const bool ok = c && (encrypt ? EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
                                  : EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kIvLen, nullptr) == 1;
    // A context that failed any set-up step is freed here and an empty pointer is kept; callers
    // see null and report failure.
    return ok ? std::move(c) : cipher_ctx();
  };
  thread_local cipher_ctx seal_ctx = make();
  thread_local cipher_ctx open_ctx = make();
  return encrypt ? seal_ctx.get() : open_ctx.get();
}

// A null output pointer makes EVP treat the bytes as additional data. The parts run together as
// one stream, so both sides must feed the same bytes in the same order, after key and IV and
// before the message itself.
bool feed_aad(EVP_CIPHER_CTX* c, std::initializer_list<aad_part> aad, bool encrypt) {
  for (const auto& part : aad) {
    if (part.data == nullptr || part.size == 0) continue;
    int n = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(c, nullptr, &n, part.data, static_cast<int>(part.size))
                           : EVP_DecryptUpdate(c, nullptr, &n, part.data, static_cast<int>(part.size));
    if (ok != 1) return false;
  }
  return true;
}

// EVP takes lengths as int; longer input is refused before the casts.
constexpr std::size_t kMaxCipherLen = 0x7fffffff;

// Upper-case hex of a SHA-1 digest, 40 characters.
void sha1_hex(const unsigned char digest[SHA_DIGEST_LENGTH], char out[41]) {
  static const char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  out[40] = 0;
}

// The digest text of a block and its inner message.
void srp_digest(const std::uint8_t* block, std::size_t block_size, const std::uint8_t* inner, std::size_t inner_len,
                char out[41]) {
  SHA_CTX sha;
  SHA1_Init(&sha);
  // Bytes 8 to 143 are left out because the digest text itself is stored there; hashing them would
  // make the result depend on itself. block_size must be at least 144, or the subtraction below
  // wraps.
  SHA1_Update(&sha, block, 8);
  SHA1_Update(&sha, block + 144, block_size - 144);
  SHA1_Update(&sha, inner, inner_len);
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1_Final(d, &sha);
  sha1_hex(d, out);
}

// OFB XORs the data with a key stream, so this one routine both encrypts and decrypts, in place
// and without padding. That is why the output length must equal len and the final step must add
// nothing.
bool aes128_ofb(std::uint8_t* data, std::size_t len, const std::uint8_t* key16, const std::uint8_t* iv16) {
  if (len > kMaxCipherLen) return false;
  EVP_CIPHER_CTX* c = thread_ctx();
  int n = 0, fin = 0;
  return c && EVP_EncryptInit_ex(c, EVP_aes_128_ofb(), nullptr, key16, iv16) == 1 &&
         EVP_EncryptUpdate(c, data, &n, data, static_cast<int>(len)) == 1 && static_cast<std::size_t>(n) == len &&
         EVP_EncryptFinal_ex(c, data + n, &fin) == 1 && fin == 0;
}

}  // namespace

// Output is ciphertext, IV, tag: for 100 input bytes, ciphertext at 0 to 99, IV at 100 to 111, tag
// at 112 to 127. Returns the total length, or 0 on failure, when out may already be partly
// written.
std::uint64_t aes256gcm_seal(const std::uint8_t* key, std::size_t key_len, const std::uint8_t* in,
                             std::size_t in_len, std::uint8_t* out, std::size_t out_cap,
                             std::initializer_list<aad_part> aad) {
  if (key == nullptr || key_len != 32 || in == nullptr || in_len == 0 || out == nullptr ||
      in_len > kMaxCipherLen || out_cap < in_len + kGcmOverhead)
    return 0;
  EVP_CIPHER_CTX* c = gcm_ctx(true);
  if (c == nullptr) return 0;
  // The IV lies behind the ciphertext, so sealing in place never overwrites it.
  std::uint8_t* iv = out + in_len;
  if (RAND_bytes(iv, kIvLen) != 1) return 0;
  int n = 0, fin = 0;
  // The null cipher argument keeps the cipher and IV length set up in gcm_ctx. The tag exists only
  // after the final call, so it is fetched last.
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, key, iv) != 1 || !feed_aad(c, aad, true) ||
      EVP_EncryptUpdate(c, out, &n, in, static_cast<int>(in_len)) != 1 || static_cast<std::size_t>(n) != in_len ||
      EVP_EncryptFinal_ex(c, out + n, &fin) != 1 || fin != 0 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTagLen, out + in_len + kIvLen) != 1)
    return 0;
  return in_len + kGcmOverhead;
}

std::uint64_t aes256gcm_open(const std::uint8_t* key, std::size_t key_len, const std::uint8_t* in,
                             std::size_t in_len, std::uint8_t* out, std::size_t out_cap,
                             std::initializer_list<aad_part> aad) {
  // At least one plaintext byte is required, so a return of 0 can only mean failure.
  if (in_len < kGcmOverhead + 1 || key == nullptr || key_len != 32 || in == nullptr || out == nullptr) return 0;
  const std::size_t p = in_len - kGcmOverhead;
  if (out_cap < p || p > kMaxCipherLen) return 0;
  EVP_CIPHER_CTX* c = gcm_ctx(false);
  if (c == nullptr) return 0;
  // Keep IV and tag aside: opening in place overwrites nothing past p, but the
  // caller may move the plaintext afterwards.
  std::uint8_t iv[kIvLen], tag[kTagLen];
  std::memcpy(iv, in + p, kIvLen);
  std::memcpy(tag, in + p + kIvLen, kTagLen);
  int n = 0, fin = 0;
  // The final call is what verifies the tag, and by then out has already been written. Callers may
  // use the plaintext only when the return value is not 0.
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, key, iv) != 1 || !feed_aad(c, aad, false) ||
      EVP_DecryptUpdate(c, out, &n, in, static_cast<int>(p)) != 1 || static_cast<std::size_t>(n) != p ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTagLen, tag) != 1 || EVP_DecryptFinal_ex(c, out + n, &fin) != 1 ||
      fin != 0)
    return 0;
  return p;
}

// The inner message must already lie behind the first kSrpBlockSize bytes of region; those bytes
// are overwritten with the block.
bool seal_srp_envelope(std::span<std::uint8_t> region, std::uint32_t seq, const std::uint8_t* key16,
                       const std::uint8_t* iv16) {
  if (region.size() < kSrpBlockSize || key16 == nullptr || iv16 == nullptr) return false;
  std::uint8_t* block = region.data();
  std::memset(block, 0, kSrpBlockSize);
  store_le32(block, static_cast<std::uint32_t>(kSrpBlockSize));
  store_le32(block + 4, seq);
  char text[41];
  // The digest is taken over plaintext while its own field is still zero, and encryption comes
  // last, covering block and message together.
  srp_digest(block, kSrpBlockSize, block + kSrpBlockSize, region.size() - kSrpBlockSize, text);
  std::memcpy(block + 8, text, 41);
  return aes128_ofb(region.data(), region.size(), key16, iv16);
}

envelope_error open_srp_envelope(std::span<std::uint8_t> payload, const std::uint8_t* key16,
                                 const std::uint8_t* iv16, opened_inner& out) {
  if (key16 == nullptr || iv16 == nullptr) return envelope_error::decrypt;
  // Decrypts in place, so payload is changed even when a later check fails.
  if (!aes128_ofb(payload.data(), payload.size(), key16, iv16)) return envelope_error::decrypt;
  if (payload.size() < 8) return envelope_error::block_size;
  const std::uint32_t block_size = load_le32(payload.data());
  // With a 200-byte payload, a block size of 400 fails here (400 - 144 = 256 > 200), while 300
  // passes (156) and is reported as a misfit just below.
  if (block_size < 144 || block_size - 144 > payload.size()) return envelope_error::block_size;
  // The digest covers bytes 144 .. block_size of the block, which must be there.
  if (block_size > payload.size()) return envelope_error::misfit;
  const std::size_t inner_len = payload.size() - block_size;
  if (inner_len < kMsgHeadSize) return envelope_error::misfit;
  const auto inner_head = read_msghead(payload.subspan(block_size, kMsgHeadSize));
  // The sum is 64 bits wide, so a huge size field cannot wrap around and seem to fit.
  if (!inner_head ||
      kMsgHeadSize + ext_length(inner_head->coding) + static_cast<std::uint64_t>(inner_head->size) > inner_len)
    return envelope_error::misfit;
  char text[41];
  srp_digest(payload.data(), block_size, payload.data() + block_size, inner_len, text);
  const char* got = reinterpret_cast<const char*>(payload.data() + 8);
  // The stored text must be exactly 40 characters and end inside its 136-byte field; the digits
  // are compared as upper case.
  if (strnlen(got, 136) != 40 || std::memcmp(got, text, 40) != 0) return envelope_error::digest;
  out.offset = block_size;
  // Taken from the inner head, so bytes behind the message are not counted.
  out.length = kMsgHeadSize + ext_length(inner_head->coding) + inner_head->size;
  out.seal_frames = false;
  return envelope_error::none;
}

void write_gcm_block(std::uint8_t* block, std::uint32_t seq, std::uint32_t mode, std::uint32_t sealed_size) {
  std::memset(block, 0, kGcmBlockSize);
  store_le32(block, static_cast<std::uint32_t>(kGcmBlockSize));
  store_le32(block + 4, seq);
  store_le32(block + 8, sealed_size);
  std::memcpy(block + 16, "TEDDV1  ", 8);
  store_le32(block + 24, mode);
}

// The outer head must be in its final form before this call, because it is authenticated: changing
// any byte of it afterwards makes opening fail. region needs room for the IV and tag behind the
// inner message.
bool seal_gcm_envelope(const std::uint8_t* outer_head, std::span<std::uint8_t> region, std::size_t inner_len,
                       std::uint32_t seq, std::uint32_t mode, const std::uint8_t* key32) {
  if (key32 == nullptr || region.size() < kGcmBlockSize + inner_len + kGcmOverhead) return false;
  std::uint8_t* block = region.data();
  write_gcm_block(block, seq, mode, static_cast<std::uint32_t>(inner_len + kGcmOverhead));
  std::uint8_t* inner = block + kGcmBlockSize;
  return aes256gcm_seal(key32, 32, inner, inner_len, inner, inner_len + kGcmOverhead,
                        {{outer_head, kMsgHeadSize}, {block, kGcmBlockSize}}) == inner_len + kGcmOverhead;
}

envelope_error open_gcm_envelope(std::span<const std::uint8_t> outer, std::span<std::uint8_t> payload,
                                 const std::uint8_t* key32, opened_inner& out) {
  out.seal_frames = false;
  if (payload.size() < kGcmBlockSize) return envelope_error::block_size;
  const std::uint8_t* block = payload.data();
  // Set before the remaining checks, so a decrypt or misfit result still leaves the block's value
  // here; only a block that is too short leaves it false.
  out.seal_frames = load_le32(block + 28) != 0;
  const std::uint32_t block_size = load_le32(block);
  const std::uint32_t sealed_size = load_le32(block + 8);
  // Sealed data outside the payload cannot be opened.
  if (block_size < kGcmBlockSize || block_size > payload.size() || sealed_size > payload.size() - block_size)
    return envelope_error::decrypt;
  std::uint8_t* sealed = payload.data() + block_size;
  // A null key is passed with length 0, which aes256gcm_open refuses, so it ends as a decrypt
  // error.
  const std::uint64_t plain = aes256gcm_open(key32, key32 ? 32 : 0, sealed, sealed_size, sealed, sealed_size,
                                             {{outer.data(), outer.size()}, {block, kGcmBlockSize}});
  if (plain == 0) return envelope_error::decrypt;
  const auto inner_head = read_msghead({sealed, static_cast<std::size_t>(plain)});
  if (!inner_head ||
      kMsgHeadSize + ext_length(inner_head->coding) + static_cast<std::uint64_t>(inner_head->size) > plain)
    return envelope_error::misfit;
  out.offset = block_size;
  out.length = kMsgHeadSize + ext_length(inner_head->coding) + inner_head->size;
  return envelope_error::none;
}

}  // namespace kavro
