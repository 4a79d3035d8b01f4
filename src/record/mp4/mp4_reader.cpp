// Reading an MP4 record file back: the box tree rebuilt from the file, the
// per-sample index of each track, the frame heads from the trailing index
// box, video turned back into Annex-B and the bytes the writer took from the
// audio put back. Every count and length from the file is checked against
// what the box and the file hold.
#include <cstdio>
#include <cstring>

#include "record/mp4/mp4.h"
#include "runtime/runtime.h"

namespace kavro {
namespace {

// Boxes nest a few levels deep in any real file; more is a damaged or hostile one.
constexpr int kMaxBoxDepth = 16;

// As wide as the four-byte length prefix it replaces, so read_sample() can swap one for the other
// in place without moving the payload.
constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};

// Selects the codec codes whose samples have their length prefixes turned into start codes by
// read_sample(). The range 7 to 10 is inclusive; payloads of other codes are delivered as stored.
bool is_annexb_video(std::uint8_t codec) { return codec == 1 || codec == 2 || (codec >= 7 && codec <= 10); }

// Maps a four-character type to an empty box object, which parse_boxes() then places in the tree
// and fills. A null result is no error: the walk steps over that box by its size. "stco" and
// "co64" share one class, told apart by the last argument, so a lookup by class must still try
// both names.
std::unique_ptr<atom_basic> make_box(mp4_file* f, std::string_view t) {
  if (t == "ftyp") return std::make_unique<atom_ftyp>(f, nullptr);
  if (t == "moov") return std::make_unique<atom_moov>(f);
  if (t == "mvhd") return std::make_unique<atom_mvhd>(f, nullptr);
  if (t == "trak") return std::make_unique<atom_trak>(f, -1, 0, 0, 0, 0, nullptr);
  if (t == "tkhd") return std::make_unique<atom_tkhd>(f, nullptr, nullptr);
  if (t == "mdia") return std::make_unique<atom_mdia>(f);
  if (t == "mdhd") return std::make_unique<atom_mdhd>(f, nullptr, nullptr);
  if (t == "hdlr") return std::make_unique<atom_hdlr>(f, nullptr);
  if (t == "minf") return std::make_unique<atom_minf>(f);
  if (t == "vmhd") return std::make_unique<atom_vmhd>(f);
  if (t == "smhd") return std::make_unique<atom_smhd>(f);
  if (t == "dinf") return std::make_unique<atom_dinf>(f);
  if (t == "stbl") return std::make_unique<atom_stbl>(f);
  if (t == "stsd") return std::make_unique<atom_stsd>(f, nullptr);
  if (t == "stts") return std::make_unique<atom_stts>(f, nullptr);
  if (t == "stss") return std::make_unique<atom_stss>(f, nullptr);
  if (t == "stsc") return std::make_unique<atom_stsc>(f, nullptr);
  if (t == "stsz") return std::make_unique<atom_stsz>(f, nullptr);
  if (t == "stco") return std::make_unique<atom_stco>(f, nullptr, false);
  if (t == "co64") return std::make_unique<atom_stco>(f, nullptr, true);
  if (t == "mvex") return std::make_unique<atom_mvex>(f);
  if (t == "trex") return std::make_unique<atom_trex>(f);
  if (t == "free") return std::make_unique<atom_free>(f);
  if (t == "mdat") return std::make_unique<atom_mdat>(f);
  return nullptr;
}

// Holds a reference to the file's depth counter and undoes the increment on destruction, so each
// of the many early returns in parse_boxes() leaves the counter balanced.
struct depth_guard {
  explicit depth_guard(int& d) : d_(d) { ++d_; }
  ~depth_guard() { --d_; }
  int& d_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Containers and the track
// ---------------------------------------------------------------------------

int atom_moov::parse(std::uint64_t size, atom_trak* track) {
  // parse_boxes() sets file_pos to the first payload byte before calling parse(), and size
  // excludes the header, so the sum is the end of this box. The children are walked by the same
  // function, which makes the descent mutually recursive.
  return file->parse_boxes(this, static_cast<std::uint64_t>(file_pos) + size, track);
}
int atom_mvex::parse(std::uint64_t size, atom_trak* track) {
  return file->parse_boxes(this, static_cast<std::uint64_t>(file_pos) + size, track);
}
// The track pointer is handed down unchanged here and in the two containers below, so that boxes
// deep inside a "trak" still receive the track they belong to.
int atom_mdia::parse(std::uint64_t size, atom_trak* track) {
  return file->parse_boxes(this, static_cast<std::uint64_t>(file_pos) + size, track);
}
int atom_minf::parse(std::uint64_t size, atom_trak* track) {
  return file->parse_boxes(this, static_cast<std::uint64_t>(file_pos) + size, track);
}
int atom_stbl::parse(std::uint64_t size, atom_trak* track) {
  return file->parse_boxes(this, static_cast<std::uint64_t>(file_pos) + size, track);
}

// Ignores the track passed in and hands itself down as the track for everything below. The sample
// index can be built only after the walk, because it combines several sibling tables that may come
// in any order.
int atom_trak::parse(std::uint64_t size, atom_trak*) {
  const std::int64_t total = file->size();
  // A failed size query becomes 0, which later caps a track of constant sample size at no samples.
  file_limit = total > 0 ? static_cast<std::uint64_t>(total) : 0;
  const int r = file->parse_boxes(this, static_cast<std::uint64_t>(file_pos) + size, this);
  if (r != 0) return r;
  build_sample_index();
  return 0;
}

// Flattens the chunk and sample tables into one entry per sample, giving size, offset, time delta
// and frame type. If a required table is missing the index stays empty; "stss" is optional.
void atom_trak::build_sample_index() {
  sample_index.clear();
  auto* stts = dynamic_cast<atom_stts*>(find_box("stts"));
  auto* stss = dynamic_cast<atom_stss*>(find_box("stss"));
  auto* stsc = dynamic_cast<atom_stsc*>(find_box("stsc"));
  auto* stsz = dynamic_cast<atom_stsz*>(find_box("stsz"));
  auto* stco = dynamic_cast<atom_stco*>(find_box("stco"));
  if (stco == nullptr) stco = dynamic_cast<atom_stco*>(find_box("co64"));
  if (stts == nullptr || stsc == nullptr || stsz == nullptr || stco == nullptr) return;

  // The "stsz" count is a field of the file: the index holds no more samples
  // than the chunk tables place and, for a constant size, than the file holds.
  std::uint64_t implied = 0;
  // An "stsc" entry holds from its first_chunk, counted from 1, until the next entry takes over.
  // With entries (1, 3 samples) and (4, 2 samples) and five chunks, the sum is 3+3+3+2+2 = 13.
  // With an "stsz" count of 10, the loop stops after the fourth chunk at 11 and the count becomes
  // 10.
  std::size_t run = 0;
  for (std::size_t c = 0; c < stco->offsets.size() && implied < stsz->count; ++c) {
    const std::uint64_t k = c + 1;
    while (run + 1 < stsc->entries.size() && stsc->entries[run + 1].first_chunk <= k) ++run;
    if (!stsc->entries.empty()) implied += stsc->entries[run].samples_per_chunk;
  }
  std::uint64_t count = implied < stsz->count ? implied : stsz->count;
  // Dividing the file size avoids an overflowing product: at 1000 bytes a sample, a file of
  // 1,000,000 bytes caps the count at 1000.
  if (stsz->sample_size != 0 && count > file_limit / stsz->sample_size) count = file_limit / stsz->sample_size;
  // Keeps the later lookup sizes[i] in range when each sample has its own size.
  if (stsz->sample_size == 0 && count > stsz->sizes.size()) count = stsz->sizes.size();
  // Reserved only after the caps above, so a huge count field cannot by itself decide the
  // allocation.
  sample_index.reserve(static_cast<std::size_t>(count));

  const bool have_stss = stss != nullptr;
  // Sync numbers may start at 1 or at 0, and the first entry decides. Lists {1, 26} and {0, 25}
  // therefore mark the same two samples, the first and the twenty-sixth.
  const bool from_one = have_stss && !stss->numbers.empty() && stss->numbers[0] >= 1;
  // Moves forward only on a match, so the sync numbers have to be in ascending order without
  // repeats for each to be found in this single pass.
  std::size_t next_sync = 0;
  std::size_t stts_entry = 0;
  std::uint32_t stts_left = stts->entries.empty() ? 0 : stts->entries[0].count;
  run = 0;
  std::uint64_t number = from_one ? 1 : 0;
  for (std::size_t c = 0; c < stco->offsets.size() && sample_index.size() < count; ++c) {
    const std::uint64_t k = c + 1;
    while (run + 1 < stsc->entries.size() && stsc->entries[run + 1].first_chunk <= k) ++run;
    const std::uint32_t per = stsc->entries.empty() ? 0 : stsc->entries[run].samples_per_chunk;
    std::uint64_t offset = stco->offsets[c];
    for (std::uint32_t s = 0; s < per && sample_index.size() < count; ++s, ++number) {
      sample_index_entry e;
      const std::size_t i = sample_index.size();
      e.size = stsz->sample_size != 0 ? stsz->sample_size : stsz->sizes[i];
      e.offset = offset;
      // Saturates instead of wrapping, so a damaged chunk offset cannot come round to a small,
      // plausible one. read_sample() rejects the saturated value as past the end of the file.
      offset = (offset > UINT64_MAX - e.size) ? UINT64_MAX : offset + e.size;
      while (stts_left == 0 && stts_entry + 1 < stts->entries.size()) stts_left = stts->entries[++stts_entry].count;
      // Once the "stts" runs are used up, the remaining samples keep the entry's default delta.
      // The loop above also steps over runs with a count of zero.
      if (stts_left > 0) {
        // Sign-extends the 32-bit delta: 0xFFFFFFFF becomes the 64-bit pattern of -1, which steps
        // back by one in wrapping unsigned arithmetic.
        e.delta = static_cast<std::uint64_t>(static_cast<std::int64_t>(
            static_cast<std::int32_t>(stts->entries[stts_entry].delta)));
        --stts_left;
      }
      // Without "stss" every sample counts as a sync sample, and this test comes first, so audio
      // samples of such a track are marked 'I' as well.
      if (!have_stss) {
        e.frame_type = kFrameTypeI;
      } else if (track_type == 1) {
        e.frame_type = kFrameTypeA;
      } else if (next_sync < stss->numbers.size() && stss->numbers[next_sync] == number) {
        e.frame_type = kFrameTypeI;
        ++next_sync;
      } else {
        e.frame_type = kFrameTypeP;
      }
      sample_index.push_back(e);
    }
  }
}

// ---------------------------------------------------------------------------
// Boxes
// ---------------------------------------------------------------------------

int mp4_file::parse_boxes(atom_basic* parent, std::uint64_t limit, atom_trak* track) {
  // Walks sibling boxes from the current file position up to limit, appending known ones to parent
  // and recursing through their parse(). It returns 0 at a normal end and -1 on damage. The guard
  // counts this call before the test, so 16 nested calls pass and the 17th fails.
  depth_guard guard(parse_depth_);
  if (parse_depth_ > kMaxBoxDepth) {
    log_print(log_err, mod_download, "mp4 boxes nested deeper than %d levels\n", kMaxBoxDepth);
    return -1;
  }
  for (;;) {
    const std::int64_t here = tell();
    if (here < 0) return -1;
    const std::uint64_t pos = static_cast<std::uint64_t>(here);
    // The first test keeps the subtraction from wrapping. Fewer than 8 bytes cannot hold a box
    // header, so such a tail is ignored.
    if (pos > limit || limit - pos < 8) return 0;
    std::uint8_t head[16];
    if (read(head, 8) != 8) return 0;
    std::uint64_t size = load_be32(head);
    std::uint64_t header = 8;
    // A 32-bit size of 1 announces a 64-bit size after the type, which makes the header 16 bytes
    // long.
    if (size == 1) {
      if (limit - pos < 16) return 0;
      if (read(head + 8, 8) != 8) return 0;
      size = load_be64(head + 8);
      header = 16;
    }
    const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
    // The position is already just past the header, so no seek is needed.
    if (size == 8 && header == 8) continue;  // an empty box
    // Must come before the payload subtraction below, which would wrap for a size smaller than the
    // header.
    if (size < header) {
      log_print(log_err, mod_download, "mp4 box \"%.4s\" at %llu: size %llu below its header\n", head + 4,
                static_cast<unsigned long long>(pos), static_cast<unsigned long long>(size));
      return -1;
    }
    // The first top-level "moof" ends the walk and the position goes back to its start;
    // open_read() then takes the fragment path. Testing this before the size check means that even
    // a "moof" cut off by the end of the file marks the file as fragmented.
    if (type == "moof" && parent == root.get()) {
      root->fragment_seen = 1;
      return seek(static_cast<std::int64_t>(pos), SEEK_SET) == 0 ? 0 : -1;
    }
    if (size > limit - pos) {
      if (parent == root.get()) {
        // The file ends inside this box: a cut file, whose walk ends here.
        log_print(log_warn, mod_download, "mp4 box \"%.4s\" at %llu runs past the end of the file\n", head + 4,
                  static_cast<unsigned long long>(pos));
        top_cut_ = true;
        return 0;
      }
      log_print(log_err, mod_download, "mp4 box \"%.4s\" at %llu runs past its parent\n", head + 4,
                static_cast<unsigned long long>(pos));
      return -1;
    }
    const std::uint64_t payload = size - header;
    if (type != "moof") {
      if (auto box = make_box(this, type)) {
        // The box joins the tree and gets its file_pos before parse() runs, since the containers
        // compute their end from file_pos.
        atom_basic* b = parent->append(std::move(box));
        b->file_pos = static_cast<std::int64_t>(pos + header);
        if (b->parse(payload, track) != 0) return -1;
      }
    }
    // Goes to the end of the box however much its parser consumed, which also skips unknown types.
    // The size check above keeps pos + size within limit.
    if (seek(static_cast<std::int64_t>(pos + size), SEEK_SET) != 0) return -1;
  }
}

// ---------------------------------------------------------------------------
// Open and close
// ---------------------------------------------------------------------------

int mp4_file::close_read() {
  if (root) root->delete_children();
  root.reset();
  // These point into the box tree just destroyed.
  audio_track = video_track = nullptr;
  clear_fragments();
  pending_jump = 0;
  // 1 means that no discontinuity mark is owed to the next video frame.
  discontinuity_done = 1;
  average_frame_rate = 0;
  top_cut_ = false;
  file_size_ = 0;
  return close();
}

// Returns 0 when frames can be read, the code of open() if that fails, -5 for an "IMKH" stream, -2
// for a file lacking the expected index or track defaults, and -1 for damage or missing content.
// On success of an unfragmented file, the position is at the start of the media data.
int mp4_file::open_read(const char* utf8_path) {
  close_read();
  const int opened = open(utf8_path, true);
  if (opened != 0) return opened;

  std::uint8_t probe[64];
  const std::int64_t got = read(probe, sizeof probe);
  if (got < 0) return -1;
  // The marker is accepted at any offset in the first 64 bytes; a shorter file is searched as far
  // as it goes.
  for (std::int64_t i = 0; i + 4 <= got; ++i) {
    if (std::memcmp(probe + i, "IMKH", 4) == 0) {
      seek(0, SEEK_SET);
      log_print(log_info, mod_download, "mp4 %s: an \"IMKH\" stream, not read here\n", utf8_path);
      return -5;
    }
  }
  file_size_ = size();
  if (file_size_ < 0 || seek(0, SEEK_SET) != 0) return -1;

  // Has to be set before the walk, because parse_boxes() recognises the top level by comparing
  // parent with root.
  root = std::make_unique<atom_basic>(this, "");
  if (parse_boxes(root.get(), static_cast<std::uint64_t>(file_size_), nullptr) != 0) {
    log_print(log_err, mod_download, "mp4 %s: malformed boxes\n", utf8_path);
    return -1;
  }
  std::vector<atom_basic*> traks;
  root->find_boxes("trak", traks);
  for (atom_basic* b : traks) {
    auto* t = static_cast<atom_trak*>(b);
    // The first track of each kind wins; further ones are left unused.
    if (t->track_type == 0 && video_track == nullptr) video_track = t;
    if (t->track_type == 1 && audio_track == nullptr) audio_track = t;
  }
  if (video_track == nullptr) {
    log_print(log_err, mod_download, "mp4 %s: no video track\n", utf8_path);
    return -1;
  }

  if (root->fragment_seen) {
    std::vector<atom_basic*> trexes;
    root->find_boxes("trex", trexes);
    for (atom_basic* b : trexes) {
      const auto* x = static_cast<const atom_trex*>(b);
      if (x->track_ID == video_track->track_id) video_trex_ = x;
      if (audio_track != nullptr && x->track_ID == audio_track->track_id) audio_trex_ = x;
    }
    // Fragments rely on the video track's "trex" defaults. Without them, a "free" box in the tree
    // decides between -1 and -2.
    if (video_trex_ == nullptr) return root->find_box("free") != nullptr ? -1 : -2;
    int r = parse_fragments(static_cast<std::uint64_t>(file_size_));
    if (r == 0) r = finish_fragments();
    if (r != 0) {
      clear_fragments();
      log_print(log_err, mod_download, "mp4 %s: fragments not readable\n", utf8_path);
    }
    return r;
  }

  // "free" is ordinarily padding, so the frame index is the first such box that yielded blocks.
  std::vector<atom_basic*> frees;
  root->find_boxes("free", frees);
  atom_free* index = nullptr;
  for (atom_basic* b : frees) {
    auto* f = static_cast<atom_free*>(b);
    if (!f->blocks.empty()) {
      index = f;
      break;
    }
  }
  if (index == nullptr) {
    // The index trails the file, so a cut file may simply have lost it. That is reported as
    // damage, unlike an intact file that has none.
    if (top_cut_) {
      log_print(log_err, mod_download, "mp4 %s: cut short before its frame index\n", utf8_path);
      return -1;
    }
    log_print(log_info, mod_download, "mp4 %s: no frame index, not a file of ours\n", utf8_path);
    return -2;
  }
  // Records are matched to tracks by ID and moved, not copied, so the index box no longer holds
  // them afterwards.
  for (atom_trak* t : {video_track, audio_track}) {
    if (t == nullptr) continue;
    for (index_block& b : index->blocks)
      if (b.track_id == t->track_id) t->index_records = std::move(b.records);
  }
  // read_sample() picks its sample by file position, so this seek is what makes the first read
  // start at the beginning of the media.
  auto* mdat = root->find_box("mdat");
  if (mdat == nullptr || seek(mdat->file_pos, SEEK_SET) != 0) {
    log_print(log_err, mod_download, "mp4 %s: no media data\n", utf8_path);
    return -1;
  }

  // The key table: from "stss" when it lists exactly the key frames, else
  // from the frame heads.
  atom_trak& v = *video_track;
  // Needs the records moved into the track above, since it counts their frame types.
  const std::uint32_t keys = sample_count();
  const std::size_t records = v.index_record_count();
  auto* stss = dynamic_cast<atom_stss*>(v.find_box("stss"));
  v.key_table.clear();
  v.key_table.reserve(keys);
  if (stss != nullptr && stss->numbers.size() == keys && keys != 0) {
    for (std::uint32_t s : stss->numbers) {
      // Sync numbers count from 1 here, and s - 1 indexes both the frame records and the sample
      // index, so it must lie within both.
      if (s == 0 || s > records || s > v.sample_index.size()) {
        log_print(log_err, mod_download, "mp4 %s: key sample %u outside the %zu frames\n", utf8_path, s, records);
        v.key_table.clear();
        return -1;
      }
      const std::uint64_t off = v.sample_index[s - 1].offset;
      v.key_table.push_back({load_le64(v.index_record(s - 1) + 16), off, off, 0});
    }
  } else {
    // Each 'V' remembers the latest 'I' before it. With an 'I' at 1000 and a 'V' at 5000, the
    // entries carry key offsets 1000 and 1000. A 'V' with no earlier 'I' points to itself, so
    // seeking to it involves no jump.
    std::uint64_t key = 0;
    bool have_key = false;
    for (std::size_t k = 0; k < records && k < v.sample_index.size(); ++k) {
      const std::uint8_t* rec = v.index_record(k);
      const std::uint64_t off = v.sample_index[k].offset;
      if (rec[4] == kFrameTypeI) {
        key = off;
        have_key = true;
      }
      if (rec[4] == kFrameTypeI || rec[4] == kFrameTypeV)
        v.key_table.push_back({load_le64(rec + 16), off, have_key ? key : off, 0});
    }
    v.key_count = static_cast<std::uint32_t>(v.key_table.size());
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------

bool mp4_file::fragmented() const { return root && root->fragment_seen; }

// Counts the key frames, not all samples: 'I' and 'V' records in an indexed file, or samples whose
// key() holds in a fragmented one.
std::uint32_t mp4_file::sample_count() const {
  if (fragmented()) {
    std::uint32_t n = 0;
    for (const fragment_sample& s : video_list_) n += s.key() ? 1 : 0;
    return n;
  }
  if (video_track == nullptr) return 0;
  std::uint32_t n = 0;
  const std::size_t records = video_track->index_record_count();
  for (std::size_t k = 0; k < records; ++k) {
    const std::uint8_t t = video_track->index_record(k)[4];
    if (t == kFrameTypeI || t == kFrameTypeV) ++n;
  }
  return n;
}

// Delivers the sample starting at the current file position as frame head, restored audio bytes
// and payload. It adds the bytes delivered to *length, so the caller sets the starting value. If
// the buffer is too small, *needed gets the required size and the position stays put, so the call
// can be repeated with a larger one.
int mp4_file::read_sample(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* length,
                          std::uint32_t* needed) {
  if (buffer == nullptr || length == nullptr || !is_open() || !root) return -1;
  if (fragmented()) return read_fragment_sample(buffer, capacity, length, needed);
  const std::int64_t here = tell();
  if (here < 0) return -1;
  const std::uint64_t pos = static_cast<std::uint64_t>(here);

  atom_trak* t = nullptr;
  std::size_t k = 0;
  // Sequential reading is answered by the cursors without a search, as long as the next sample
  // begins where the last one ended.
  for (atom_trak* c : {video_track, audio_track}) {
    if (c != nullptr && c->read_cursor < c->sample_index.size() && c->sample_index[c->read_cursor].offset == pos) {
      t = c;
      k = c->read_cursor;
      break;
    }
  }
  // After a seek the cursors no longer match, so both indexes are searched in full. The cursor set
  // at the end then makes the following reads quick again.
  for (atom_trak* c : {video_track, audio_track}) {
    if (t != nullptr || c == nullptr) continue;
    for (std::size_t i = 0; i < c->sample_index.size(); ++i) {
      if (c->sample_index[i].offset == pos) {
        t = c;
        k = i;
        break;
      }
    }
  }
  if (t == nullptr) return -1;  // the end of the media, or a position no sample starts at
  const std::uint8_t* rec = t->index_record(k);
  if (rec == nullptr) {
    log_print(log_err, mod_download, "mp4 sample %zu of track %u has no frame head\n", k, t->track_id);
    return -1;
  }
  const sample_index_entry& e = t->sample_index[k];
  // Written as a subtraction so that offset plus size cannot overflow.
  if (e.offset > static_cast<std::uint64_t>(file_size_) || e.size > static_cast<std::uint64_t>(file_size_) - e.offset) {
    log_print(log_warn, mod_download, "mp4 sample %zu of track %u lies past the end of the file\n", k, t->track_id);
    return -1;
  }
  const bool video = t == video_track;
  const std::uint8_t codec = rec[5];
  std::uint32_t restore = 0;
  if (!video) {
    // Bytes from 40 on in the record were saved by the writer. For AAC, seven are put back if they
    // begin with the twelve set bits of an ADTS sync word.
    if (codec == kAudioCodecAac) {
      if (rec[40] == 0xFF && (rec[41] & 0xF0) == 0xF0) restore = 7;
    } else if (codec != kAudioCodecFlac && rec[40] == 0x00 && rec[41] == 0x01 && load_le16(rec + 42) == e.size / 2) {
      restore = 4;
    }
  }
  // Summed in 64 bits, so a sample size near the 32-bit limit cannot wrap and slip under capacity.
  const std::uint64_t need = kFrameHeadSize + restore + std::uint64_t{e.size};
  if (need > capacity) {
    if (needed != nullptr) *needed = need > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(need);
    return -1;
  }
  std::uint8_t* payload = buffer + kFrameHeadSize;
  std::memcpy(buffer, rec, kFrameHeadSize);
  if (restore) std::memcpy(payload, rec + kFrameHeadSize, restore);
  // A short read puts the position back and leaves *length alone, though the buffer has already
  // been written to.
  if (read(payload + restore, e.size) != static_cast<std::int64_t>(e.size)) {
    seek(here, SEEK_SET);
    return -1;
  }
  if (video && is_annexb_video(codec)) {
    // Length prefixes back to start codes, each unit inside the sample.
    std::uint32_t i = 0;
    // Two units of 5 and 7 bytes fill a 20-byte sample: i goes from 0 to 9 to 20.
    while (i < e.size) {
      // The first test guarantees four readable bytes and keeps the subtraction in the second from
      // wrapping.
      if (e.size - i < 4 || load_be32(payload + i) > e.size - i - 4) {
        log_print(log_err, mod_download, "mp4 sample %zu: a NAL length runs past its %u bytes\n", k, e.size);
        seek(here, SEEK_SET);
        return -1;
      }
      // Read before the start code overwrites it, as it is needed to reach the next unit.
      const std::uint32_t unit = load_be32(payload + i);
      std::memcpy(payload + i, kStartCode, 4);
      i += 4 + unit;
    }
  }
  // The head tells exactly the bytes delivered.
  store_le32(buffer + 12, restore + e.size);
  // Marks the first video frame delivered after a jumping seek, once, and in the caller's buffer
  // only; the stored record is unchanged.
  if (video && !discontinuity_done) {
    buffer[7] |= kFrameFlagDiscontinuity;
    discontinuity_done = 1;
  }
  *length += static_cast<std::uint32_t>(need);
  t->read_cursor = static_cast<std::uint32_t>(k + 1);
  // The 'I' that a 'V' depends on has just been delivered, so the position moves on to the 'V' and
  // the frames between are skipped. Zero means that no jump is waiting.
  if (video && pending_jump != 0) {
    const std::uint64_t to = pending_jump;
    pending_jump = 0;
    if (seek(static_cast<std::int64_t>(to), SEEK_SET) != 0) return -1;
  }
  return 0;
}

// Goes to the first usable key entry at or after time_us, never to an earlier one. With keys at 0,
// 2000000 and 4000000, a request for 2500000 lands on 4000000; past the last key it returns -1
// without moving.
int mp4_file::seek_time(std::uint64_t time_us) {
  if (!is_open() || !root) return -1;
  if (fragmented()) return seek_fragments(time_us);
  if (video_track == nullptr || video_track->key_table.empty()) return -1;
  for (const key_entry& e : video_track->key_table) {
    if (e.time < time_us || e.lead_in) continue;
    if (e.key_offset != e.offset) {
      // A 'V' decodes from its 'I': that one first, then on at the 'V'.
      if (seek(static_cast<std::int64_t>(e.key_offset), SEEK_SET) != 0) return -1;
      pending_jump = e.offset;
      // The mark goes on the next video frame read, which is the 'I' fetched ahead of the jump.
      discontinuity_done = 0;
    } else {
      if (seek(static_cast<std::int64_t>(e.offset), SEEK_SET) != 0) return -1;
      // Cancels a jump left over from an earlier seek whose 'I' was not read.
      pending_jump = 0;
    }
    return 0;
  }
  return -1;
}

}  // namespace kavro
