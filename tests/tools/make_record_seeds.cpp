// Writes the seed corpus of fuzz_private_record with the library's own writer:
// plain, protected (password "fuzz"), with BackInfo, an unfinalised "Data"
// file, a plain frame file, a branded "LUNVFile" head and a cut file. Each
// seed is one selector byte (see the fuzz target) and the file.
//
// Usage: kavro_record_seeds <corpus folder>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "record/private_record.h"
#include "support/frame_fixture.h"

using namespace kavro;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint8_t kPlain = 0x01;          // no password
constexpr std::uint8_t kPassword = 0x00;       // password "fuzz"
constexpr std::uint8_t kPasswordCheck = 0x10;  // password "fuzz", branded head checked

Bytes read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_seed(const std::filesystem::path& dir, const std::string& name, std::uint8_t selector, const Bytes& file) {
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.put(static_cast<char>(selector));
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
}

// A small stream: frames before the first key frame, 'V' frames, audio.
std::vector<Bytes> stream() {
  kavro::test::frame_table t;
  t.set_audio_format(8000, 1, 16, 160);
  t.video('P', 30).video('I', 300).video('V', 45).video('P', 64).audio(160).video('P', 3);
  t.video('I', 270).video('P', 9).audio(160).video('V', 100).video('P', 88).video('I', 41).video('P', 50);
  return t.blocks();
}

bool write_file(const std::filesystem::path& p, const char* password, const BackInfo* back, bool finish) {
  CQXPrivateRecordFile f;
  if (f.Open(p.c_str(), false, password, password != nullptr, back, false) != 0) return false;
  for (auto b : stream()) {
    std::uint32_t len = static_cast<std::uint32_t>(b.size());
    f.WriteFrame(b.data(), &len, nullptr);
  }
  if (!finish) {
    std::filesystem::copy_file(p, p.string() + ".data", std::filesystem::copy_options::overwrite_existing);
    return true;
  }
  return f.Close() == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  const std::filesystem::path tmp = std::filesystem::temp_directory_path() / "kavro-record-seed.rec";
  BackInfo back{};
  for (std::size_t i = 16; i < back.size(); ++i) back[i] = static_cast<std::uint8_t>(i);

  if (!write_file(tmp, nullptr, nullptr, true)) return 1;
  const Bytes plain = read_bytes(tmp);
  write_seed(dir, "plain", kPlain, plain);
  write_seed(dir, "plain-cut", kPlain, Bytes(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(plain.size() * 2 / 3)));

  if (!write_file(tmp, nullptr, &back, true)) return 1;
  write_seed(dir, "plain-backinfo", kPlain, read_bytes(tmp));

  if (!write_file(tmp, "fuzz", &back, true)) return 1;
  const Bytes protected_file = read_bytes(tmp);
  // Opened without the password: the refusal path, and cheap to run.
  write_seed(dir, "protected-backinfo", kPlain, protected_file);
  write_seed(dir, "protected-cut", kPassword,
             Bytes(protected_file.begin(), protected_file.begin() + static_cast<std::ptrdiff_t>(protected_file.size() / 2)));
  if (!write_file(tmp, "fuzz", nullptr, true)) return 1;
  write_seed(dir, "protected", kPassword, read_bytes(tmp));

  if (!write_file(tmp, "fuzz", nullptr, false)) return 1;
  write_seed(dir, "protected-data", kPassword, read_bytes(tmp.string() + ".data"));
  if (!write_file(tmp, nullptr, nullptr, false)) return 1;
  write_seed(dir, "plain-data", kPlain, read_bytes(tmp.string() + ".data"));

  // The frames alone, as the base format writes them: no file head.
  Bytes frames;
  for (const auto& b : stream()) {
    const std::size_t at = frames.size();
    frames.insert(frames.end(), b.begin(), b.end());
    frames.resize(at + ((b.size() + 7) & ~std::size_t{7}), 0);
  }
  write_seed(dir, "frame-file", kPlain, frames);

  // A branded head with the password "fuzz" in its field.
  Bytes brand = plain;
  std::memcpy(brand.data(), "LUNVFile", 8);
  std::uint8_t field[16] = {'f', 'u', 'z', 'z'};
  int n = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ofb(), nullptr, reinterpret_cast<const unsigned char*>(kLunvKeyText),
                     reinterpret_cast<const unsigned char*>(kLunvIvText));
  EVP_EncryptUpdate(ctx, brand.data() + 24, &n, field, 16);
  EVP_CIPHER_CTX_free(ctx);
  write_seed(dir, "branded", kPasswordCheck, brand);

  std::filesystem::remove(tmp);
  std::filesystem::remove(tmp.string() + ".data");
  return 0;
}
