// The box tree: serialisation into per-box buffers, sizes summed bottom-up,
// writing once, and the "ftyp" and "mdat" boxes that open every file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "record/mp4/mp4.h"
#include "runtime/runtime.h"

namespace kavro {

// ---------------------------------------------------------------------------
// box_buffer
// ---------------------------------------------------------------------------

box_buffer::~box_buffer() {
  // start_ can point at the inline storage, which must not be freed.
  if (heap_) std::free(start_);
}

// Failure is sticky: once ok_ is false, room() hands out nothing more. A failed realloc leaves the
// old block in place, still owned and freed by the destructor.
bool box_buffer::reserve(std::size_t size) {
  if (size <= static_cast<std::size_t>(capacity_)) return true;
  if (size > 0x7FFFFFFF) {
    ok_ = false;
    return false;
  }
  std::uint8_t* p = static_cast<std::uint8_t*>(heap_ ? std::realloc(start_, size) : std::malloc(size));
  if (p == nullptr) {
    ok_ = false;
    return false;
  }
  // The first move off the inline storage has to copy; later growth leaves that to realloc.
  if (!heap_ && used_ > 0) std::memcpy(p, inline_, used_);
  start_ = p;
  heap_ = true;
  capacity_ = static_cast<std::int32_t>(size);
  return true;
}

std::uint8_t* box_buffer::room(std::size_t n) {
  if (!ok_) return nullptr;
  if (used_ + n > static_cast<std::size_t>(capacity_)) {
    // Doubling keeps repeated small puts cheap. Example: capacity 64, all used, 100 more asked:
    // 128 is too small, so 164 is reserved.
    std::size_t want = static_cast<std::size_t>(capacity_) * 2;
    if (want < used_ + n) want = used_ + n;
    if (!reserve(want)) return nullptr;
  }
  // Valid until the next call, since growth can move the block.
  std::uint8_t* p = start_ + used_;
  used_ += n;
  return p;
}

// Like the wider puts, drops the value whole if there is no room, so a field is never half
// written.
void box_buffer::put8(std::uint32_t v) {
  if (auto* p = room(1)) p[0] = static_cast<std::uint8_t>(v);
}
void box_buffer::put16(std::uint32_t v) {
  if (auto* p = room(2)) store_be16(p, static_cast<std::uint16_t>(v));
}
void box_buffer::put24(std::uint32_t v) {
  if (auto* p = room(3)) {
    p[0] = static_cast<std::uint8_t>(v >> 16);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v);
  }
}
void box_buffer::put32(std::uint32_t v) {
  if (auto* p = room(4)) store_be32(p, v);
}
void box_buffer::put64(std::uint64_t v) {
  if (auto* p = room(8)) store_be64(p, v);
}
void box_buffer::put(const void* src, std::size_t n) {
  if (n == 0) return;
  if (auto* p = room(n)) std::memcpy(p, src, n);
}
void box_buffer::zeros(std::size_t n) {
  if (n == 0) return;
  if (auto* p = room(n)) std::memset(p, 0, n);
}

// ---------------------------------------------------------------------------
// atom_basic
// ---------------------------------------------------------------------------

atom_basic::atom_basic(mp4_file* f, std::string_view t) : file(f) {
  for (std::size_t i = 0; i < 4 && i < t.size(); ++i) type[i] = t[i];
}

atom_basic::~atom_basic() = default;

void atom_basic::build() {
  // A node without a type adds no header and just groups its children.
  if (type[0] != 0) own_size = 8;
  for (auto& c : children) c->build();
}

int atom_basic::parse(std::uint64_t, atom_trak*) { return 0; }

int atom_basic::read_payload(std::uint64_t size, std::vector<std::uint8_t>& out) {
  if (file == nullptr) return -1;
  const std::int64_t here = file->tell();
  const std::int64_t total = file->size();
  // Compared with what is left of the file before the resize, so an oversized length field fails
  // instead of allocating.
  if (here < 0 || total < 0 || size > static_cast<std::uint64_t>(total - here)) return -1;
  out.resize(static_cast<std::size_t>(size));
  if (size == 0) return 0;
  return file->read(out.data(), out.size()) == static_cast<std::int64_t>(size) ? 0 : -1;
}

// Depth first, in file order. The box itself is not tested, and the tree keeps ownership of the
// result.
atom_basic* atom_basic::find_box(std::string_view t) {
  for (auto& c : children) {
    if (c->type_name() == t) return c.get();
    if (atom_basic* found = c->find_box(t)) return found;
  }
  return nullptr;
}

// Adds to out without clearing it, and also searches inside the boxes that match.
void atom_basic::find_boxes(std::string_view t, std::vector<atom_basic*>& out) {
  for (auto& c : children) {
    if (c->type_name() == t) out.push_back(c.get());
    c->find_boxes(t, out);
  }
}

void atom_basic::delete_children() {
  for (auto& c : children) {
    if (!c->children.empty()) c->delete_children();
    c.reset();
  }
  children.clear();
}

// Has to run before write_out, which writes the sizes stored here. Example: 8 own bytes and
// children of 20 and 12 give 40.
std::uint32_t atom_basic::update_size() {
  std::uint32_t total = own_size;
  for (auto& c : children) total += c->update_size();
  total_size = total;
  if (bytes != nullptr && own_size >= 4) store_be32(bytes, total_size);
  return total_size;
}

void atom_basic::write_out() {
  if (written) return;
  // A node without bytes of its own stays unmarked, so a later call passes through it and writes
  // children added since.
  if (own_size != 0) written = 1;
  // Taken before the write, so it is the box's first byte; patch_size seeks relative to it.
  file_pos = file != nullptr ? file->tell() : -2;
  if (file != nullptr && own_size != 0) {
    if (bytes != nullptr) {
      file->write(bytes, static_cast<std::int32_t>(own_size));
    } else {
      std::uint8_t head[8];
      store_be32(head, total_size);
      std::memcpy(head + 4, type, 4);
      file->write(head, 8);
    }
  }
  for (auto& c : children) c->write_out();
}

// ---------------------------------------------------------------------------
// ftyp, mdat
// ---------------------------------------------------------------------------

atom_ftyp::atom_ftyp(mp4_file* f, const mp4_file* movie) : atom_leaf(f, "ftyp") {
  // Placeholder: update_size stores the total over the first four bytes.
  buf_.put32(0);
  buf_.put("ftyp");
  buf_.put("isom");
  buf_.put32(0x00000200);
  buf_.put("isom");
  buf_.put("iso2");
  if (movie != nullptr && movie->h264) buf_.put("avc1");
  buf_.put("mp41");
  take_buffer();
}

atom_mdat::atom_mdat(mp4_file* f) : atom_leaf(f, "mdat") {
  buf_.put32(8);
  buf_.put("free");
  // A size of 0 means the box runs to the end of the file, so an unpatched header still covers the
  // frames.
  buf_.put32(0);
  buf_.put("mdat");
  bytes = buf_.data();
  own_size = 16;
}

int atom_mdat::patch_size(std::uint64_t payload) {
  if (file == nullptr || !file->is_open()) return -1;
  const std::int64_t back = file->tell();
  int r = 0;
  // The largest payload for the short form is 4294967287, which with the 8-byte header gives
  // exactly 0xFFFFFFFF.
  if (payload + 8 <= 0xFFFFFFFFULL) {
    std::uint8_t size[4];
    store_be32(size, static_cast<std::uint32_t>(payload + 8));
    if (file->seek(file_pos + 8, SEEK_SET) != 0 || file->write(size, 4) != 4) r = -1;
  } else {
    // A 64-bit size: the header grows into the 8-byte "free" box before it.
    std::uint8_t head[16];
    // A size of 1 announces the 64-bit size after the type. Both forms take 16 bytes in all, so
    // the payload does not move and sample offsets stay valid.
    store_be32(head, 1);
    std::memcpy(head + 4, "mdat", 4);
    store_be64(head + 8, payload + 16);
    if (file->seek(file_pos, SEEK_SET) != 0 || file->write(head, 16) != 16) r = -1;
  }
  // Done after a failed patch too, so that later writes continue where the caller was.
  if (file->seek(back, SEEK_SET) != 0) r = -1;
  if (r != 0) log_print(log_err, mod_download, "mp4 mdat size patch failed\n");
  return r;
}

}  // namespace kavro
