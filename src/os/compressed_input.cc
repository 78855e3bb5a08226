#include "os/compressed_input.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

#include "os/file_error.h"
#include "os/shell_word.h"

#ifdef NATJOIN_WITH_ZLIB
#include <zlib.h>
#endif
#ifdef NATJOIN_WITH_ZSTD
#include <zstd.h>
#include <zstd_errors.h>
#endif

namespace natjoin {

compression compression_of(std::string_view first_bytes) {
  constexpr std::string_view gzip_magic("\x1f\x8b", 2);
  constexpr std::string_view zstd_magic("\x28\xb5\x2f\xfd", 4);
  if (first_bytes.starts_with(gzip_magic)) return compression::gzip;
  if (first_bytes.starts_with(zstd_magic)) return compression::zstd;
  return compression::none;
}

bool can_decompress(compression kind) {
  switch (kind) {
    case compression::none:
      return true;
    case compression::gzip:
#ifdef NATJOIN_WITH_ZLIB
      return true;
#else
      return false;
#endif
    case compression::zstd:
#ifdef NATJOIN_WITH_ZSTD
      return true;
#else
      return false;
#endif
  }
  return false;
}

namespace {

// `path` as a command's argument: a word the shell reads back as it is, with
// "./" before a path that starts with '-', so that no tool takes it for an
// option.
std::string path_word(const std::string& path) {
  return shell_word(path.starts_with('-') ? "./" + path : path);
}

// `path` with "unpacked-" before its last part.
std::string unpacked_beside(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, start) + "unpacked-" + path.substr(start);
}

// The command that unpacks the file `path`, beside it.
std::string unpack_command(const std::string& path, compression kind) {
  const bool gzip = kind == compression::gzip;
  const std::string_view suffix = gzip ? ".gz" : ".zst";
  const std::size_t name_start = path.find_last_of('/') + 1;
  if (path.ends_with(suffix) && path.size() - name_start > suffix.size()) {
    return (gzip ? "gunzip -k " : "zstd -d ") + path_word(path);
  }
  const std::string unpacked = path_word(unpacked_beside(path));
  return gzip ? "gunzip -c " + path_word(path) + " > " + unpacked
              : "zstd -d " + path_word(path) + " -o " + unpacked;
}

}  // namespace

std::string without_decompressor_message(const std::string& path, compression kind, bool standard) {
  const bool gzip = kind == compression::gzip;
  const std::string said = std::string(gzip ? "gzip" : "zstd") +
                           "-compressed, and this natjoin was built without " +
                           (gzip ? "zlib" : "libzstd") + "; unpack it first: ";
  if (standard) {
    return "standard input is " + said + "pipe it through " + (gzip ? "gunzip -c" : "zstd -dc");
  }
  return path + " is " + said + unpack_command(path, kind);
}

namespace {

// Compressed bytes taken from a source a buffer at a time, and the loop that
// turns them into decompressed ones, which a library's one call (step)
// advances.
class decompressor : public byte_source {
 public:
  // `kind` and `unit` name the format and what it is made of in messages.
  decompressor(byte_source& compressed, std::string_view first, std::string path, const char* kind,
               const char* unit)
      : compressed_(compressed),
        input_(std::make_unique<char[]>(input_size)),
        path_(std::move(path)),
        kind_(kind),
        unit_(unit) {
    std::memcpy(input_.get(), first.data(), first.size());
    pending_ = std::string_view(input_.get(), first.size());
  }

  std::size_t read(char* buffer, std::size_t size) final {
    // The libraries count in unsigned int; a read may give fewer bytes.
    size = std::min<std::size_t>(size, std::size_t{1} << 30);
    for (;;) {
      if (pending_.empty() && !input_ended_) {
        pending_ = std::string_view(input_.get(), compressed_.read(input_.get(), input_size));
        input_ended_ = pending_.empty();
      }
      if (pending_.empty() && input_ended_ && at_boundary_) return 0;
      const std::size_t produced = step(buffer, size);
      if (produced > 0) return produced;
      // With no bytes left to give it, a step that gives nothing will never
      // give more: the input ends inside a member or frame.
      if (pending_.empty() && input_ended_ && !at_boundary_) {
        fail(std::string("it ends inside a ") + kind_ + " " + unit_ + " (is it truncated?)");
      }
    }
  }

 protected:
  // One call of the library: decompresses from pending_ (dropping what it
  // takes) into `buffer`, and returns the bytes it wrote; sets at_boundary_
  // when a member or a frame has ended and all of it is given.
  virtual std::size_t step(char* buffer, std::size_t size) = 0;

  [[noreturn]] void fail(const std::string& reason) const {
    throw file_error("cannot read " + quoted_path(path_) + ": " + reason);
  }
  // What follows the last member or frame is not another one.
  [[noreturn]] void trailing() const {
    fail(std::string("it goes on after its last ") + kind_ + " " + unit_ +
         " with bytes that are not " + kind_ + " data");
  }
  [[noreturn]] void corrupt(const char* detail) const {
    fail(std::string("the ") + kind_ + " data is corrupt" +
         (detail != nullptr ? std::string(" (") + detail + ")" : std::string()));
  }

  std::string_view pending_;
  bool at_boundary_ = false;

 private:
  static constexpr std::size_t input_size = std::size_t{1} << 16;

  byte_source& compressed_;
  std::unique_ptr<char[]> input_;
  std::string path_;
  const char* kind_;
  const char* unit_;
  bool input_ended_ = false;
};

#ifdef NATJOIN_WITH_ZLIB

class gzip_decompressor final : public decompressor {
 public:
  gzip_decompressor(byte_source& compressed, std::string_view first, const std::string& path)
      : decompressor(compressed, first, path, "gzip", "member") {
    // 16 + 15: gzip members only (no raw zlib streams), any window size.
    constexpr int gzip_window_bits = 16 + MAX_WBITS;
    if (inflateInit2(&stream_, gzip_window_bits) != Z_OK) throw std::bad_alloc();
  }
  ~gzip_decompressor() override { inflateEnd(&stream_); }

 private:
  std::size_t step(char* buffer, std::size_t size) override {
    // Another member after the last one: gzip and zcat read them all, as the
    // one file they make when concatenated.
    const bool new_member = at_boundary_;
    if (new_member) {
      inflateReset(&stream_);
      at_boundary_ = false;
    }
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pending_.data()));
    stream_.avail_in = static_cast<uInt>(pending_.size());
    stream_.next_out = reinterpret_cast<Bytef*>(buffer);
    stream_.avail_out = static_cast<uInt>(size);
    const int status = inflate(&stream_, Z_NO_FLUSH);
    pending_.remove_prefix(pending_.size() - stream_.avail_in);
    const std::size_t produced = size - stream_.avail_out;
    switch (status) {
      case Z_STREAM_END:
        at_boundary_ = true;
        break;
      case Z_OK:
        break;
      case Z_BUF_ERROR:
        // No progress: only ever for want of input, which read() gets next.
        if (!pending_.empty()) corrupt(nullptr);
        break;
      case Z_MEM_ERROR:
        throw std::bad_alloc();
      default:
        // A new member whose first bytes are not gzip's: the file goes on
        // with something else.
        if (new_member && stream_.total_in <= compression_magic_size) trailing();
        corrupt(stream_.msg);
    }
    return produced;
  }

  z_stream stream_{};
};

#endif

#ifdef NATJOIN_WITH_ZSTD

class zstd_decompressor final : public decompressor {
 public:
  zstd_decompressor(byte_source& compressed, std::string_view first, const std::string& path)
      : decompressor(compressed, first, path, "zstd", "frame"), context_(ZSTD_createDCtx()) {
    if (context_ == nullptr) throw std::bad_alloc();
    ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, most_window_log);
  }
  ~zstd_decompressor() override { ZSTD_freeDCtx(context_); }

 private:
  // 8 MiB: the window zstd's levels 1 to 19 make at most.
  static constexpr int most_window_log = 23;

  std::size_t step(char* buffer, std::size_t size) override {
    ZSTD_inBuffer in{pending_.data(), pending_.size(), 0};
    ZSTD_outBuffer out{buffer, size, 0};
    // Frame after frame: a frame's end is followed by the next one's start.
    const std::size_t left = ZSTD_decompressStream(context_, &out, &in);
    pending_.remove_prefix(in.pos);
    if (ZSTD_isError(left)) {
      const ZSTD_ErrorCode code = ZSTD_getErrorCode(left);
      if (code == ZSTD_error_memory_allocation) throw std::bad_alloc();
      if (code == ZSTD_error_frameParameter_windowTooLarge) {
        fail(
            "its zstd frames need a window of more than 8 MiB (written with --long or "
            "--ultra), which natjoin does not take; unpack it first with zstd -d");
      }
      if (at_boundary_ && code == ZSTD_error_prefix_unknown) trailing();
      corrupt(ZSTD_getErrorName(left));
    }
    at_boundary_ = left == 0;
    return out.pos;
  }

  ZSTD_DCtx* context_;
};

#endif

}  // namespace

std::unique_ptr<byte_source> decompressed(compression kind, byte_source& compressed,
                                          std::string_view first, const std::string& path,
                                          bool standard) {
  if (!can_decompress(kind)) throw file_error(without_decompressor_message(path, kind, standard));
  (void)compressed, (void)first;
#ifdef NATJOIN_WITH_ZLIB
  if (kind == compression::gzip)
    return std::make_unique<gzip_decompressor>(compressed, first, path);
#endif
#ifdef NATJOIN_WITH_ZSTD
  if (kind == compression::zstd)
    return std::make_unique<zstd_decompressor>(compressed, first, path);
#endif
  return nullptr;
}

}  // namespace natjoin
