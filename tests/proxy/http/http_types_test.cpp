// The pure parts of HTTP on the wire: hop-by-hop stripping, header checks, heads and start
// lines, chunk framing, request targets and authorities, error responses.
#include "proxy/http/http_types.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qb {
namespace {

// Collects field names in order, keeping duplicates and their original case, so tests can see
// exactly which fields survived.
std::vector<std::string> names(const HeaderList& h) {
  std::vector<std::string> out;
  for (const auto& f : h.fields()) out.push_back(f.name);
  return out;
}

// The Connection value names X-Trace, so both "X-Trace" and "x-trace" go: matching ignores case.
// The fixed hop-by-hop names go too, including Trailers and the Proxy-* fields. Plain
// Authorization is kept.
TEST(UpstreamHeaders, StripHopByHopRemovesListedAndFixedNames) {
  HeaderList h;
  h.add("Host", "example.com");
  h.add("Connection", "X-Trace, close");
  h.add("X-Trace", "1");
  h.add("x-trace", "2");
  h.add("Keep-Alive", "timeout=5");
  h.add("Proxy-Authorization", "Basic abc");
  h.add("Proxy-Connection", "keep-alive");
  h.add("TE", "trailers");
  h.add("Trailers", "x");
  h.add("Transfer-Encoding", "chunked");
  h.add("Upgrade", "h2c");
  h.add("Proxy-Authenticate", "Basic");
  h.add("Authorization", "Bearer t");
  h.add("Accept", "*/*");
  strip_hop_by_hop(h);
  EXPECT_EQ(names(h), (std::vector<std::string>{"Host", "Authorization", "Accept"}));
}

// Tokens are trimmed of spaces and tabs, and empty tokens are skipped. Both Connection fields are
// read. The "bad name" token is ignored, so the field of that name stays, and X-C stays because
// nothing names it.
TEST(UpstreamHeaders, ConnectionTokensAreTrimmedAndFiltered) {
  HeaderList h;
  // "keep-alive" as a token never removes anything by itself; an invalid name is ignored.
  h.add("Connection", " ,X-A ,\tkeep-alive, bad name ,");
  h.add("Connection", "X-B");
  h.add("X-A", "1");
  h.add("X-B", "2");
  h.add("bad name", "3");
  h.add("X-C", "4");
  strip_hop_by_hop(h);
  EXPECT_EQ(names(h), (std::vector<std::string>{"bad name", "X-C"}));
}

// A byte outside text makes the whole Connection value name nothing, so X-A survives even though
// it is listed.
TEST(UpstreamHeaders, ConnectionValueThatIsNotTextNamesNothing) {
  HeaderList h;
  h.add("Connection", "X-A\x80");
  h.add("X-A", "1");
  strip_hop_by_hop(h);
  EXPECT_EQ(names(h), (std::vector<std::string>{"X-A"}));
}

// Values may hold tabs, spaces and bytes above 0x7f but not CR, LF or NUL. Names may not be empty
// or contain spaces.
TEST(UpstreamHeaders, ValueAndNameChecks) {
  EXPECT_TRUE(is_safe_header_value("a\tb \x80"));
  EXPECT_FALSE(is_safe_header_value("a\r\nX: y"));
  EXPECT_FALSE(is_safe_header_value(std::string("a\0b", 3)));
  EXPECT_TRUE(is_valid_header_name("X-Api-Key"));
  EXPECT_FALSE(is_valid_header_name("X Api"));
  EXPECT_FALSE(is_valid_header_name(""));
}

// Fields are appended to out as they are checked. out is only compared on success, because a
// refusal may leave part of the head written.
TEST(HttpWire, HeadsAreWrittenFieldByFieldAndStopAtTheFirstUnsafeField) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<std::string> text;  // none: refused
    std::string bad_name;
  };
  const std::vector<Case> cases = {
      {{{"Host", "a"}, {"X-K", "v w"}}, "Host: a\r\nX-K: v w\r\n\r\n", ""},
      {{}, "\r\n", ""},
      {{{"Host", "a"}, {"X Bad", "1"}, {"Y", "\r\n"}}, std::nullopt, "X Bad"},
      {{{"Host", "a"}, {"Split", "x\r\nEvil: 1"}}, std::nullopt, "Split"},
      {{{"Nul", std::string("a\0b", 3)}}, std::nullopt, "Nul"},
  };
  for (const auto& c : cases) {
    HeaderList h;
    for (const auto& [n, v] : c.fields) h.add(n, v);
    std::string out = "GET / HTTP/1.1\r\n";
    auto r = append_fields(out, h);
    ASSERT_EQ(r.has_value(), c.text.has_value()) << out;
    if (r)
      EXPECT_EQ(out, "GET / HTTP/1.1\r\n" + *c.text);
    else
      EXPECT_EQ(r.error().name, c.bad_name);
  }
}

// The version number is written as major and minor digits: 11 gives HTTP/1.1 and 10 gives
// HTTP/1.0. An empty reason gets the standard one for the status.
TEST(HttpWire, StartLines) {
  EXPECT_EQ(request_line("POST", "/a?b", 11), "POST /a?b HTTP/1.1\r\n");
  EXPECT_EQ(request_line("GET", "/", 10), "GET / HTTP/1.0\r\n");
  EXPECT_EQ(status_line(404, ""), "HTTP/1.1 404 Not Found\r\n");
  EXPECT_EQ(status_line(200, "Fine"), "HTTP/1.1 200 Fine\r\n");
  // A reason that would split the head is replaced by the standard one.
  EXPECT_EQ(status_line(200, "OK\r\nX: y"), "HTTP/1.1 200 OK\r\n");
}

TEST(HttpWire, ChunksAreFramedAppendedOrInPlace) {
  // The sizes give size lines "1", "f", "10" and "11170" in hex, covering one- to five-digit
  // lengths.
  for (std::size_t n : {std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{70000}}) {
    SCOPED_TRACE(n);
    const std::string data(n, 'd');
    const std::string want = fmt::format("{:x}\r\n", n) + data + "\r\n";
    std::string appended = "head";
    append_chunk(appended, data.data(), n);
    EXPECT_EQ(appended, "head" + want);
    // The data sits after CHUNK_SIZE_LINE_MAX bytes of headroom, with two spare bytes after it.
    // The in-place framing writes the size line backwards into the headroom and the CRLF into
    // those two bytes, so the frame ends exactly at the buffer's end.
    std::vector<char> buf(CHUNK_SIZE_LINE_MAX + n + 2, '#');
    std::memcpy(buf.data() + CHUNK_SIZE_LINE_MAX, data.data(), n);
    std::size_t len = 0;
    const char* start = frame_chunk_in_place(buf.data() + CHUNK_SIZE_LINE_MAX, n, &len);
    EXPECT_EQ(std::string(start, len), want);
    EXPECT_EQ(start + len, buf.data() + buf.size());
  }
  // No bytes, no chunk: an empty one would end the body.
  std::string out = "head";
  append_chunk(out, "", 0);
  EXPECT_EQ(out, "head");
  EXPECT_EQ(LAST_CHUNK, "0\r\n\r\n");
}

TEST(UpstreamTargets, ParsesTheFourForms) {
  struct Case {
    std::string text;
    std::optional<TargetForm> form;
    std::string authority;
    std::string pq;
  };
  // The origin form drops the fragment and accepts bytes such as braces, quotes and '|'. It
  // refuses spaces, angle brackets, backticks and non-ASCII bytes. The absolute form reads its
  // scheme in any case but keeps the authority's case, and it may have an empty path or a bare
  // query.
  const std::vector<Case> cases = {
      {"/a/b?x=1", TargetForm::Origin, "", "/a/b?x=1"},
      {"/a#frag ment", TargetForm::Origin, "", "/a"},
      {"/{\"json\":1}|x", TargetForm::Origin, "", "/{\"json\":1}|x"},
      {"HTTPS://Example.com:8443/p?q", TargetForm::Absolute, "Example.com:8443", "/p?q"},
      {"https://[::1]:443", TargetForm::Absolute, "[::1]:443", ""},
      {"https://h?q=1", TargetForm::Absolute, "h", "?q=1"},
      {"example.com:443", TargetForm::Authority, "example.com:443", ""},
      {"*", TargetForm::Asterisk, "", ""},
      {"/a b", std::nullopt, "", ""},
      {"/a<b>", std::nullopt, "", ""},
      {"/\xc3\xa9", std::nullopt, "", ""},
      {"/a`b", std::nullopt, "", ""},
      {"/a?b c", std::nullopt, "", ""},
      {"", std::nullopt, "", ""},
      {"https://ex ample/", std::nullopt, "", ""},
      {"relative/path", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse_request_target(c.text);
    ASSERT_EQ(t.has_value(), c.form.has_value());
    if (!t) continue;
    EXPECT_EQ(t->form, *c.form);
    EXPECT_EQ(t->authority, c.authority);
    EXPECT_EQ(t->path_and_query, c.pq);
  }
  // The scheme is reported lower-cased although the authority kept "Example".
  EXPECT_EQ(parse_request_target("https://Example.com/x")->scheme, "https");
  EXPECT_EQ(parse_request_target("/p/q?x")->path(), "/p/q");
}

// Port 443 is left out, and an IPv6 host is always bracketed.
TEST(UpstreamTargets, ConnectAuthority) {
  EXPECT_EQ(connect_authority("::1", 443), "[::1]");
  EXPECT_EQ(connect_authority("::1", 8443), "[::1]:8443");
  EXPECT_EQ(connect_authority("api.example.com", 443), "api.example.com");
  EXPECT_EQ(connect_authority("api.example.com", 8443), "api.example.com:8443");
}

// The message gains a trailing newline, and the body pointer stays null because the body is static
// text.
TEST(UpstreamResponses, StaticErrorResponse) {
  ProxyResponse r = static_error_response(504, "QB-5070: upstream timed out");
  EXPECT_EQ(r.status, 504u);
  ASSERT_EQ(r.headers.fields().size(), 1u);
  EXPECT_EQ(r.headers.fields()[0].name, "content-type");
  EXPECT_EQ(r.headers.fields()[0].value, "text/plain; charset=utf-8");
  EXPECT_EQ(r.static_body, "QB-5070: upstream timed out\n");
  EXPECT_EQ(r.body, nullptr);
}

}  // namespace
}  // namespace qb
