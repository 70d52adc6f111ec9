/*
 * Decodes a gzip body chunk by chunk with zlib. The constructor opens an inflate stream that takes
 * the gzip wrapper only. feed runs each chunk through a 16 KiB stack buffer and appends the output
 * to the caller's string under a byte cap. complete and failure then report on the result. Impl
 * holds the zlib state and the flags that feed sets and the queries read; once failed is set, each
 * later feed returns Corrupt at once.
 */
#include "vault/gzip_body.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>

namespace qb {

// Trims spaces and tabs from both ends, then compares after lowering ASCII capitals only. For
// example, " GZip\t" becomes "GZip" and matches "gzip", while "gzip, br" matches neither name.
bool is_gzip_coding(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  auto same = [&](std::string_view name) {
    return v.size() == name.size() && std::equal(v.begin(), v.end(), name.begin(), [](char a, char b) {
             return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b;
           });
  };
  return same("gzip") || same("x-gzip");
}

struct GzipBody::Impl {
  z_stream z{};
  bool ready = false;
  bool started = false;
  bool ended = false;
  bool failed = false;
  std::string corrupt;
  std::size_t cap = 0;
};

GzipBody::GzipBody(std::size_t cap) : impl_(std::make_unique<Impl>()) {
  impl_->cap = cap;
  // 16 + 15: a gzip wrapper only, the largest window.
  impl_->ready = inflateInit2(&impl_->z, 16 + MAX_WBITS) == Z_OK;
}

GzipBody::~GzipBody() {
  if (impl_->ready) inflateEnd(&impl_->z);
}

GzipBody::Fed GzipBody::feed(std::string_view in, std::string& out) {
  Impl& s = *impl_;
  if (s.failed) return Fed::Corrupt;
  if (!s.ready) {
    s.failed = true;
    s.corrupt = "the gzip decoder could not be set up";
    return Fed::Corrupt;
  }
  if (in.empty() || s.ended) return Fed::Ok;
  s.started = true;
  std::array<unsigned char, 16'384> buf;
  while (!in.empty() && !s.ended) {
    // avail_in is a uInt, so longer input goes in UINT_MAX-byte slices, and each pass of the outer
    // loop drops the n bytes it handed over.
    const std::size_t n = std::min<std::size_t>(in.size(), UINT_MAX);
    s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.z.avail_in = static_cast<uInt>(n);
    do {
      s.z.next_out = buf.data();
      s.z.avail_out = static_cast<uInt>(buf.size());
      const int rc = inflate(&s.z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        s.failed = true;
        s.corrupt = s.z.msg != nullptr ? s.z.msg : "invalid gzip data";
        return Fed::Corrupt;
      }
      const std::size_t got = buf.size() - s.z.avail_out;
      // Checks the new bytes against the room left under the cap. With cap 100 and 95 bytes
      // already in out, a 6-byte chunk gives OverCap and none of it is appended.
      if (got > s.cap - out.size()) {
        s.failed = true;
        return Fed::OverCap;
      }
      out.append(reinterpret_cast<const char*>(buf.data()), got);
      if (rc == Z_STREAM_END) s.ended = true;
      // Z_BUF_ERROR: no progress was possible, so all input is taken and more is needed.
      if (rc == Z_BUF_ERROR) break;
    } while (!s.ended && (s.z.avail_in > 0 || s.z.avail_out == 0));
    in.remove_prefix(n);
  }
  return Fed::Ok;
}

// A feed that never got bytes leaves started false, so an empty body counts as complete; once
// bytes arrived, only Z_STREAM_END makes it complete.
bool GzipBody::complete() const { return !impl_->failed && (impl_->ended || !impl_->started); }

std::string GzipBody::failure() const {
  if (!impl_->corrupt.empty()) return "gzip body: " + impl_->corrupt;
  return "gzip body cut off before the end of its stream";
}

}  // namespace qb
