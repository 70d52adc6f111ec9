/*
 * Implements the HTTP/1.1 helpers declared beside it: byte-class tests for tokens, paths, queries
 * and authorities, header-list edits that match names ASCII-case-insensitively, value checks
 * through a table built at compile time, hop-by-hop stripping, request-target parsing, and the
 * writing of start lines, header blocks and chunk framing. A field marked secret is wiped whenever
 * its value is overwritten or the field is destroyed, so both assignments and HeaderList::set call
 * release() before taking a new value. The head and chunk writers are templates that serve both
 * std::string and SecretString, and each reserves its full size before appending.
 */
#include "proxy/http/http_types.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "core/text.h"

namespace qb {

// The self-check keeps release() from wiping the very value about to be copied; the source's
// secret flag is copied with its value.
HeaderField& HeaderField::operator=(const HeaderField& o) {
  if (this != &o) {
    release();
    name = o.name;
    value = o.value;
    secret = o.secret;
  }
  return *this;
}

// The old value is wiped first, and o keeps its own flag, so o's destructor still wipes whatever
// text the move left behind in o.value.
HeaderField& HeaderField::operator=(HeaderField&& o) noexcept {
  if (this != &o) {
    release();
    name = std::move(o.name);
    value = std::move(o.value);
    secret = o.secret;
  }
  return *this;
}

namespace {

// Digits, letters and 15 punctuation marks; separators such as ':', '/', '(', ',' and '"' fail, so
// "Host:" is not a token.
bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Bytes a path may hold as they are; '"', '{' and '}' too, which clients send unencoded.
bool is_path_char(unsigned char c) {
  // 0x24–0x3B covers '$' through ';' (including digits, '/' and ':'); 0x40–0x5F covers '@', the
  // upper-case letters and '[' through '_'. '?' is left out because the first '?' ends the path.
  return c == 0x21 || (c >= 0x24 && c <= 0x3B) || c == 0x3D || (c >= 0x40 && c <= 0x5F) || (c >= 0x61 && c <= 0x7A) ||
         c == 0x7C || c == 0x7E || c == '"' || c == '{' || c == '}';
}

bool is_query_char(unsigned char c) {
  // Everything from '?' to '~' is allowed, plus '!', '"' and '$' through ';'; space, '#', '<',
  // '>', controls, DEL and non-ASCII bytes are refused.
  return c == 0x21 || c == '"' || (c >= 0x24 && c <= 0x3B) || c == 0x3D || (c >= 0x3F && c <= 0x7E);
}

// Only bytes are checked, not shape: user information, IPv6 brackets and percent escapes all pass,
// and so does something like "[[::".
bool is_authority_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '[':
    case ']':
    case '%':
      return true;
    default:
      return false;
  }
}

// Checks the path and query of a target; the fragment is already cut off.
bool valid_path_and_query(std::string_view pq) {
  // With no '?', q is npos and the whole view is the path. For "/a?b?c" the path is "/a" and the
  // query is "b?c", which passes because '?' is a query byte.
  std::size_t q = pq.find('?');
  std::string_view path = pq.substr(0, q);
  for (unsigned char c : path)
    if (!is_path_char(c)) return false;
  if (q != std::string_view::npos) {
    for (unsigned char c : pq.substr(q + 1))
      if (!is_query_char(c)) return false;
  }
  return true;
}

bool valid_authority(std::string_view a) {
  if (a.empty()) return false;
  return std::all_of(a.begin(), a.end(), [](unsigned char c) { return is_authority_char(c); });
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// Nothing is validated here; names and values are checked only when append_fields writes them.
void HeaderList::add(std::string name, std::string value) {
  fields_.push_back(HeaderField{std::move(name), std::move(value)});
}

std::optional<std::string_view> HeaderList::find(std::string_view name) const {
  // The returned view points into fields_ and is invalidated by any later change to the list.
  for (const auto& f : fields_)
    if (iequals_ascii(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

std::size_t HeaderList::remove(std::string_view name) {
  // remove_if shifts the kept fields forward through move assignment, which wipes any secret value
  // it overwrites; the removed count is the length of the tail before it is erased.
  auto it =
      std::remove_if(fields_.begin(), fields_.end(), [&](const HeaderField& f) { return iequals_ascii(f.name, name); });
  std::size_t n = static_cast<std::size_t>(fields_.end() - it);
  fields_.erase(it, fields_.end());
  return n;
}

// Example: [A:1, B:2, a:3] with set("a", "x") gives [A:x, B:2]; the first field keeps its own
// spelling, "A".
void HeaderList::set(std::string_view name, std::string value) {
  auto first =
      std::find_if(fields_.begin(), fields_.end(), [&](const HeaderField& f) { return iequals_ascii(f.name, name); });
  if (first == fields_.end()) {
    add(std::string(name), std::move(value));
    return;
  }
  // The value it replaces may be a credential: wiped, and the new one is not.
  first->release();
  first->secret = false;
  first->value = std::move(value);
  // The search starts after first, so the field just rewritten stays, and it stays in its place.
  fields_.erase(std::remove_if(std::next(first), fields_.end(),
                               [&](const HeaderField& f) { return iequals_ascii(f.name, name); }),
                fields_.end());
}

// Only A–Z are folded, by adding 32. Equal prefixes sort the shorter name first, and "Host" and
// "host" compare equal, so a set holds one of them.
bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

bool is_valid_header_name(std::string_view name) {
  // "Content-Type" passes; "" fails, and so does "X Foo" because of the space.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) { return is_tchar(c); });
}

namespace {

constexpr bool byte_allowed(unsigned c, HeaderValueRule rule) {
  // TAB is accepted before the rule is consulted. The final return is reached only for a value
  // outside the three enumerators.
  if (c == '\t') return true;
  switch (rule) {
    case HeaderValueRule::NoLineBreaks:
      return c != '\r' && c != '\n' && c != 0;
    case HeaderValueRule::NoControls:
      return c >= 0x20 && c != 0x7F;
    case HeaderValueRule::VisibleAscii:
      return c >= 0x20 && c <= 0x7E;
  }
  return false;
}

// One row of 256 answers per rule: header values are checked on every request.
constexpr auto kAllowed = [] {
  std::array<std::array<bool, 256>, 3> t{};
  // Row r is built for the enumerator whose value is r, so the rows follow the enum's order and
  // the 3 must track the number of rules.
  for (unsigned r = 0; r < 3; ++r)
    for (unsigned c = 0; c < 256; ++c) t[r][c] = byte_allowed(c, static_cast<HeaderValueRule>(r));
  return t;
}();

}  // namespace

bool header_value_allowed(std::string_view value, HeaderValueRule rule) {
  // Each byte is read as unsigned char, so bytes of 0x80 and above index rows 128–255. An empty
  // value passes every rule.
  const auto& row = kAllowed[static_cast<std::size_t>(rule)];
  return std::all_of(value.begin(), value.end(), [&row](unsigned char c) { return row[c]; });
}

void strip_hop_by_hop(HeaderList& headers) {
  // The listed names and the fixed ones in one set, then one pass: removing them one name at a time
  // would cost names x fields.
  HeaderNameSet drop(std::begin(HOP_BY_HOP_HEADERS), std::end(HOP_BY_HOP_HEADERS));
  for (const auto& f : headers.fields()) {
    // A Connection value that is not all visible ASCII supplies no names, but the field itself is
    // still dropped through the fixed list.
    if (!iequals_ascii(f.name, "connection") || !is_visible_text(f.value)) continue;
    std::string_view rest = f.value;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view token = rest.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      // Tokens are trimmed of spaces and tabs; empty ones from ",," and invalid names are skipped.
      // "close, X-Foo ,,keep-alive" adds only "X-Foo".
      if (!token.empty() && !iequals_ascii(token, "close") && !iequals_ascii(token, "keep-alive") &&
          is_valid_header_name(token))
        drop.emplace(token);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // The set's comparator makes this match case-insensitive; the remaining fields keep their order.
  std::erase_if(headers.fields(), [&](const HeaderField& f) { return drop.contains(f.name); });
}

std::string_view RequestTarget::path() const {
  std::string_view pq = path_and_query;
  return pq.substr(0, pq.find('?'));
}

std::string_view RequestTarget::host_port() const {
  std::string_view a = authority;
  const std::size_t at = a.rfind('@');
  // rfind takes the last '@': "u@x@host:80" gives "host:80".
  return at == std::string_view::npos ? a : a.substr(at + 1);
}

std::optional<RequestTarget> parse_request_target(std::string_view target) {
  // The fragment is cut before anything else: "#x" becomes empty and is refused, while "*#x"
  // becomes the asterisk form. The forms are then tried in order: asterisk, origin, absolute,
  // authority.
  target = target.substr(0, target.find('#'));
  RequestTarget t;
  if (target.empty()) return std::nullopt;
  if (target == "*") {
    t.form = TargetForm::Asterisk;
    return t;
  }
  if (target.front() == '/') {
    if (!valid_path_and_query(target)) return std::nullopt;
    t.form = TargetForm::Origin;
    t.path_and_query = std::string(target);
    return t;
  }
  std::size_t sep = target.find("://");
  if (sep != std::string_view::npos) {
    std::string_view scheme = target.substr(0, sep);
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return std::nullopt;
    for (unsigned char c : scheme)
      if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    std::string_view rest = target.substr(sep + 3);
    std::size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    std::string_view pq = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (!valid_authority(authority) || !valid_path_and_query(pq)) return std::nullopt;
    t.form = TargetForm::Absolute;
    t.scheme = lower_ascii(scheme);
    t.authority = std::string(authority);
    t.path_and_query = std::string(pq);
    return t;
  }
  // Accepts "example.com:443". A '/', '?' or '@' is refused, so "example.com/x" fails and user
  // information cannot appear here.
  if (!valid_authority(target) || target.find_first_of("/?@") != std::string_view::npos) return std::nullopt;
  t.form = TargetForm::Authority;
  t.authority = std::string(target);
  return t;
}

std::string connect_authority(std::string_view host, std::uint16_t port) {
  // ("::1", 8443) gives "[::1]:8443"; ("example.com", 443) gives "example.com".
  std::string out = host.find(':') != std::string_view::npos ? fmt::format("[{}]", host) : std::string(host);
  if (port != 443) out += fmt::format(":{}", port);
  return out;
}

std::string request_line(std::string_view method, std::string_view target, unsigned version) {
  std::string line;
  // The 12 is the space plus " HTTP/1.1\r\n" (11 bytes).
  line.reserve(method.size() + target.size() + 12);
  line += method;
  line += ' ';
  line += target;
  line += version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
  return line;
}

std::string status_line(unsigned status, std::string_view reason) {
  // status_line(404, "") gives "HTTP/1.1 404 Not Found\r\n". An unknown status with an empty
  // reason gets an empty phrase after the space.
  if (reason.empty() || !is_safe_header_value(reason)) reason = status_reason(status);
  return fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
}

namespace {

template <class Text>
Result<void, InvalidField> append_fields_to(Text& out, const HeaderList& headers) {
  // Room for everything first: one allocation, and no half-grown copy of a value left behind.
  std::size_t room = 2;
  // Each field adds 4 bytes for ": " and CRLF, and the closing blank line adds 2: a single "Host:
  // a" field reserves 4+1+4+2 = 11.
  for (const auto& f : headers.fields()) room += f.name.size() + f.value.size() + 4;
  out.reserve(out.size() + room);
  for (const auto& f : headers.fields()) {
    // The check runs field by field during the write, so a failure on the third field leaves the
    // first two already in out.
    if (!is_valid_header_name(f.name) || !is_safe_header_value(f.value)) return InvalidField{f.name};
    out.append(f.name);
    out.append(": ");
    out.append(f.value);
    out.append("\r\n");
  }
  out.append("\r\n");
  return {};
}

template <class Text>
void append_chunk_to(Text& out, const char* data, std::size_t n) {
  if (n == 0) return;
  char line[CHUNK_SIZE_LINE_MAX];
  // The size is written in lower-case hex: n = 300 gives "12c\r\n", 5 bytes. format_to_n never
  // writes past the 18-byte buffer.
  const auto end = fmt::format_to_n(line, sizeof line, "{:x}\r\n", n).out;
  out.reserve(out.size() + static_cast<std::size_t>(end - line) + n + 2);
  out.append(std::string_view(line, static_cast<std::size_t>(end - line)));
  out.append(std::string_view(data, n));
  out.append("\r\n");
}

}  // namespace

Result<void, InvalidField> append_fields(std::string& out, const HeaderList& headers) {
  return append_fields_to(out, headers);
}
Result<void, InvalidField> append_fields(SecretString& out, const HeaderList& headers) {
  return append_fields_to(out, headers);
}

void append_chunk(std::string& out, const char* data, std::size_t n) { append_chunk_to(out, data, n); }
void append_chunk(SecretString& out, const char* data, std::size_t n) { append_chunk_to(out, data, n); }

// The caller must own the line_len bytes before data and the 2 after data+n. For n = 4096 the line
// is "1000\r\n" and the chunk starts at data-6 with *len = 4104. For n = 0 it writes "0\r\n\r\n",
// the last chunk.
char* frame_chunk_in_place(char* data, std::size_t n, std::size_t* len) {
  char line[CHUNK_SIZE_LINE_MAX];
  const auto end = fmt::format_to_n(line, sizeof line, "{:x}\r\n", n).out;
  const auto line_len = static_cast<std::size_t>(end - line);
  std::memcpy(data - line_len, line, line_len);
  std::memcpy(data + n, "\r\n", 2);
  *len = line_len + n + 2;
  return data - line_len;
}

ProxyResponse static_error_response(unsigned status, std::string_view text) {
  ProxyResponse r;
  r.status = status;
  r.headers.add("content-type", "text/plain; charset=utf-8");
  // reason is left empty, so status_line supplies the standard phrase.
  r.static_body = fmt::format("{}\n", text);
  return r;
}

std::string_view status_reason(unsigned status) {
  // The views point to string literals and stay valid for the whole program; unlisted codes such
  // as 418 give "".
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace qb
