#include "vault/gzip_body.h"
#include "support/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <stdexcept>
#include <string>

namespace qb {
namespace {

using test::gzip;

// Text that does not compress to nothing, so a cut lands inside the deflate data.
std::string sample(std::size_t n) {
  std::string s;
  std::uint32_t x = 12345;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += static_cast<char>('A' + (x >> 16) % 26);
  }
  return s;
}

struct Fed {
  GzipBody::Fed last = GzipBody::Fed::Ok;
  std::string out;
  bool complete = false;
  std::string failure;
};

// In pieces of the given size, as the network hands a body over.
Fed feed_in_pieces(std::string_view body, std::size_t piece, std::size_t cap = 1 << 20) {
  GzipBody g(cap);
  Fed f;
  for (std::size_t off = 0; off < body.size() && f.last == GzipBody::Fed::Ok; off += piece) {
    f.last = g.feed(body.substr(off, piece), f.out);
  }
  f.complete = g.complete();
  f.failure = g.failure();
  return f;
}

TEST(GzipBody, WholeStreamsDecodeInAnyPieces) {
  const std::string text = sample(100'000);
  const std::string z = gzip(text);
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, z.size()}) {
    SCOPED_TRACE(piece);
    const Fed f = feed_in_pieces(z, piece);
    EXPECT_EQ(f.last, GzipBody::Fed::Ok);
    EXPECT_TRUE(f.complete);
    EXPECT_EQ(f.out, text);
  }
  // Bytes after the stream's end are not part of the body.
  const Fed trailing = feed_in_pieces(z + "junk", 5);
  EXPECT_TRUE(trailing.complete);
  EXPECT_EQ(trailing.out, text);
}

TEST(GzipBody, AStreamCutAnywhereIsIncomplete) {
  const std::string z = gzip(sample(20'000));
  // In the header, in the deflate data, and in the 8-byte trailer (its last byte included).
  for (std::size_t keep : {std::size_t{1}, std::size_t{9}, z.size() / 2, z.size() - 8, z.size() - 1}) {
    SCOPED_TRACE(keep);
    const Fed f = feed_in_pieces(std::string_view(z).substr(0, keep), 1000);
    EXPECT_EQ(f.last, GzipBody::Fed::Ok);
    EXPECT_FALSE(f.complete);
    EXPECT_EQ(f.failure, "gzip body cut off before the end of its stream");
  }
  // No byte at all is an empty body, not a cut stream.
  EXPECT_TRUE(feed_in_pieces("", 1).complete);
}

TEST(GzipBody, CorruptDataAndTheCapStopTheBody) {
  std::string z = gzip(sample(5'000));
  std::string bad_crc = z;
  bad_crc[bad_crc.size() - 6] ^= 0x01;  // inside the CRC-32 of the trailer
  struct Case {
    const char* name;
    std::string body;
    GzipBody::Fed want;
  };
  const Case cases[] = {
      {"not gzip", "plain text, not a gzip stream", GzipBody::Fed::Corrupt},
      {"wrong CRC", bad_crc, GzipBody::Fed::Corrupt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Fed f = feed_in_pieces(c.body, 64);
    EXPECT_EQ(f.last, c.want);
    EXPECT_FALSE(f.complete);
    EXPECT_TRUE(f.failure.starts_with("gzip body: ")) << f.failure;
  }

  // The cap is on the decoded bytes and exact.
  const std::string text(10'000, 'a');
  const std::string packed = gzip(text);
  const Fed at_cap = feed_in_pieces(packed, 100, text.size());
  EXPECT_TRUE(at_cap.complete);
  EXPECT_EQ(at_cap.out, text);
  const Fed over = feed_in_pieces(packed, 100, text.size() - 1);
  EXPECT_EQ(over.last, GzipBody::Fed::OverCap);
  EXPECT_LE(over.out.size(), text.size() - 1);
  EXPECT_FALSE(over.complete);
}

TEST(GzipBody, CodingNames) {
  for (const char* yes : {"gzip", "GZip", "x-gzip", " gzip\t"}) EXPECT_TRUE(is_gzip_coding(yes)) << yes;
  for (const char* no : {"", "identity", "deflate", "br", "gzip, identity", "gzipx"}) {
    EXPECT_FALSE(is_gzip_coding(no)) << no;
  }
}

}  // namespace
}  // namespace qb
