// A gzip response body inflated as it arrives, with the cap on the bytes it unpacks to, and the
// stream's end checked: a body cut inside its stream is a failure, not a shorter reply.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qb {

// Content-Encoding values whose body this decoder takes: "gzip" and "x-gzip", in any letter case,
// blanks around allowed.
bool is_gzip_coding(std::string_view content_encoding);

class GzipBody {
 public:
  enum class Fed { Ok, OverCap, Corrupt };

  explicit GzipBody(std::size_t cap);
  ~GzipBody();
  GzipBody(const GzipBody&) = delete;
  GzipBody& operator=(const GzipBody&) = delete;

  // Inflates the bytes onto out, which never grows past the cap. Bytes after the stream's end are
  // ignored. After OverCap or Corrupt, nothing more is taken.
  Fed feed(std::string_view in, std::string& out);
  // Every byte fed so far made a whole stream, or none came at all (an empty body).
  bool complete() const;
  // What was wrong with the data, after Corrupt; what is missing, when not complete.
  std::string failure() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb
