/*
 * Takes one accepted client connection through the CONNECT handshake up to the 200 answer.
 * handle_connection runs the steps in a fixed order. read_connect_preamble reads under a deadline
 * until find_head_end sees the blank line. parse_connect_head checks framing and encoding and
 * pulls out the target and Proxy-Authorization, the credential is compared, a tunnel slot is
 * awaited and check_connect_target screens the host. Refusals write a fixed reply and yield an
 * empty result, while read, parse and timeout failures come back as QB-5071 errors with no reply.
 */
#include "proxy/front/connect_front.h"

#include <array>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/bytes.h"
#include "core/deadline.h"
#include "core/log_sink.h"
#include "core/text.h"
#include "crypto/codecs.h"
#include "crypto/primitives.h"
#include "proxy/guard/ip_asio.h"
#include "proxy/guard/netguard.h"
#include "proxy/http/ip_literal.h"

namespace qb {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

ProxyError front_error(std::string detail) { return ProxyError(codes::QB_5071, std::move(detail)); }

// The platform's description of an I/O error, as "{desc} (os error N)" for system errors.
std::string io_error_text(const error_code& ec) {
  // Only system-category codes carry an OS error number to show; Asio's own categories fall back
  // to their message.
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}

// The code point at text[i] and its length; the text is valid UTF-8.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {b0, 1};
  // The lead byte gives the length and the mask keeps its payload bits: 0xC3 0xA9 gives len 2,
  // 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 = U+00E9. Continuation bytes are not checked, which is
  // why parse_connect_head runs is_utf8 before any splitting.
  const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  char32_t cp = b0 & (0x3F >> (len - 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return {cp, len};
}

// Splits at runs of Unicode white space; no empty tokens.
std::vector<std::string_view> split_ws(std::string_view text) {
  std::vector<std::string_view> tokens;
  // npos means no token is open. White space closes the open token, and any other code point opens
  // one if none is open, so "CONNECT  a:1" gives ["CONNECT", "a:1"] with no empty token.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = decode_at(text, i);
    if (is_unicode_ws(cp)) {
      if (start != std::string_view::npos) tokens.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) tokens.push_back(text.substr(start));
  return tokens;
}

// Every CR must be followed directly by LF, and no LF may stand alone: "a\r\nb" passes, while
// "a\nb" and a trailing "a\r" fail. Splitting on CR LF alone then finds every line.
bool strictly_crlf_framed(std::string_view head) {
  for (std::size_t i = 0; i < head.size();) {
    if (head[i] == '\r') {
      if (i + 1 >= head.size() || head[i + 1] != '\n') return false;
      i += 2;
    } else if (head[i] == '\n') {
      return false;
    } else {
      ++i;
    }
  }
  return true;
}

// An IPv6 literal, optionally with a zone made of letters, digits, '-' and '_'. A zone with any
// other character (a '.' in particular) would let the host text end like a host name.
bool is_ipv6_literal_with_zone(std::string_view host) {
  const auto literal = parse_ipv6_with_zone(host);
  if (!literal) return false;
  if (!literal->zone) return true;
  // A '%' with nothing after it ("fe80::1%") is refused rather than read as having no zone.
  if (literal->zone->empty()) return false;
  for (char c : *literal->zone) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Later steps compare the raw host with vault bindings while the upstream request would cut it
// at such a character, so a host like "evil.example#.bank.example" must never get through.
bool is_malformed_host(std::string_view host) {
  // Checked byte by byte, so every byte of a multi-byte UTF-8 character counts as malformed, as do
  // space and control bytes.
  if (host.empty()) return true;
  for (char ch : host) {
    const auto b = static_cast<unsigned char>(ch);
    if (b <= 0x20 || b >= 0x7F) return true;
    switch (ch) {
      case '/':
      case '?':
      case '#':
      case '@':
      case '\\':
      case '[':
      case ']':
        return true;
      default:
        break;
    }
  }
  // A colon is accepted only inside an IPv6 literal, so "a.example:80" is malformed while
  // "fe80::1%eth0" passes.
  if (host.find(':') != std::string_view::npos) return !is_ipv6_literal_with_zone(host);
  return false;
}

asio::awaitable<void> write_reply(tcp::socket& stream, std::string_view bytes) {
  // Refusals are best effort: the connection ends either way.
  auto op = asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), use_tuple);
  co_await std::move(op);
}

asio::awaitable<ProxyResult<ConnectRequest>> read_and_parse(tcp::socket& stream) {
  std::string buf;
  buf.reserve(PREAMBLE_INITIAL_CAPACITY);
  std::array<char, PREAMBLE_READ_SIZE> area;
  for (;;) {
    auto op = stream.async_read_some(asio::buffer(area), use_tuple);
    auto [ec, n] = co_await std::move(op);
    // End of stream and a zero-length read both mean the client left before a complete head.
    if (ec == asio::error::eof) co_return front_error("client closed before CONNECT");
    if (ec) co_return front_error(fmt::format("read CONNECT: {}", io_error_text(ec)));
    if (n == 0) co_return front_error("client closed before CONNECT");
    buf.append(area.data(), n);
    // Bytes after the blank line, which a client may send early, are kept in leftover rather than
    // dropped.
    if (auto end = find_head_end(buf)) {
      QB_CO_TRY(auto parsed, parse_connect_head(std::string_view(buf).substr(0, *end)));
      parsed.leftover = buf.substr(*end);
      co_return parsed;
    }
    // The limit is tested after the search, so a head that completes in the read crossing 8192
    // bytes still parses; the buffer never exceeds MAX_PREAMBLE_BYTES plus one read.
    if (buf.size() > MAX_PREAMBLE_BYTES) co_return front_error("CONNECT preamble too large");
  }
}

}  // namespace

std::optional<std::size_t> find_head_end(std::string_view buf) {
  // "CONNECT a:1 HTTP/1.1\r\n\r\nxy" has its blank line at 20, so this returns 24, where leftover
  // "xy" begins.
  const std::size_t p = buf.find("\r\n\r\n");
  if (p == std::string_view::npos) return std::nullopt;
  return p + 4;
}

ProxyResult<ConnectRequest> parse_connect_head(std::string_view head) {
  if (!strictly_crlf_framed(head)) return front_error("CONNECT preamble not strictly CRLF-framed");
  if (!is_utf8(head)) return front_error("CONNECT preamble not valid UTF-8");

  std::vector<std::string_view> lines;
  // The head ends in CR LF CR LF, so the last pieces are empty, and the first empty line stops the
  // header loop below.
  for (std::size_t start = 0;;) {
    const std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(head.substr(start));
      break;
    }
    lines.push_back(head.substr(start, end - start));
    start = end + 2;
  }

  const auto tokens = split_ws(lines.front());
  // The method must be exactly "CONNECT", case included; tokens after the target, such as the HTTP
  // version, are not examined.
  if (tokens.empty() || tokens[0] != "CONNECT") return front_error("only CONNECT is supported");
  if (tokens.size() < 2) return front_error("CONNECT missing target");

  ConnectRequest req;
  Authority target = split_authority(tokens[1]);
  req.host = std::move(target.host);
  req.port = target.port;
  // Lines without a colon are skipped, and names match case-insensitively after trimming. A
  // repeated Proxy-Authorization overwrites the earlier one.
  for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    if (iequals_ascii(trim_ws(lines[i].substr(0, colon)), "proxy-authorization")) {
      req.proxy_authorization = std::string(trim_ws(lines[i].substr(colon + 1)));
    }
  }
  return req;
}

SecretString proxy_auth_value(std::string_view token) {
  SecretString credential("quorbelt:");
  credential.append(token);
  SecretString value("Basic ");
  value.append(SecretString(encode_base64(credential.view())));
  return value;
}

bool proxy_auth_accepted(const std::optional<std::string>& presented, const SecretString& expected) {
  // An absent header fails before any comparison. An empty expected value refuses everyone, even a
  // client sending an empty credential.
  if (!presented || expected.empty()) return false;
  return digest_eq(as_bytes(*presented), as_bytes(expected.view()));
}

TargetVerdict check_connect_target(std::string_view host, bool allow_private) {
  // Malformed hosts are refused even with the private-network opt-in, which only skips the address
  // checks below.
  if (is_malformed_host(host)) return TargetVerdict::Malformed;
  if (allow_private) return TargetVerdict::Allowed;
  if (host.find('%') != std::string_view::npos) return TargetVerdict::BlockedLiteral;
  if (auto literal = parse_ip_literal(host))
    return is_blocked_ip(to_asio(*literal)) ? TargetVerdict::BlockedLiteral : TargetVerdict::Allowed;
  return TargetVerdict::Allowed;
}

asio::awaitable<ProxyResult<ConnectRequest>> read_connect_preamble(tcp::socket& stream,
                                                                   std::chrono::milliseconds deadline) {
  auto read = read_and_parse(stream);
  // The deadline covers the whole read, not each chunk, so a client sending one byte at a time is
  // still cut off.
  auto timed = within(std::move(read), deadline);
  std::optional<ProxyResult<ConnectRequest>> won = co_await std::move(timed);
  if (!won) co_return front_error("CONNECT read timed out");
  co_return std::move(*won);
}

asio::awaitable<ProxyResult<std::optional<ConfirmedConnect>>> handle_connection(tcp::socket& stream,
                                                                                const ProxyState& state,
                                                                                SemaphorePermit connection_permit) {
  using Confirmed = std::optional<ConfirmedConnect>;
  auto read = read_connect_preamble(stream, state.limits.preamble_deadline);
  QB_CO_TRY(ConnectRequest req, co_await std::move(read));

  // Authentication comes before the slot wait, so a client without the right credential never
  // waits for or holds a tunnel slot.
  if (!proxy_auth_accepted(req.proxy_authorization, state.expected_proxy_auth)) {
    log_line("proxy: 407 \u2014 CONNECT rejected, bad or missing Proxy-Authorization\n");
    co_await write_reply(stream, REPLY_407);
    co_return Confirmed{};
  }
  req.proxy_authorization.reset();  // the credential goes no further

  auto wait = state.tunnel_slots->acquire_for(state.limits.slot_wait_deadline);
  SemaphorePermit slot = co_await std::move(wait);
  if (!slot) {
    log_line(fmt::format("{}: all {} tunnel slots busy; refusing CONNECT to {}\n", codes::QB_5074,
                         state.tunnel_slots->capacity(), sanitize_for_log(req.host)));
    co_await write_reply(stream, REPLY_503);
    co_return Confirmed{};
  }
  // From here on this connection counts against the tunnels, no longer against the accept loop.
  connection_permit.release();
  log_line(fmt::format("CONNECT {}:{}\n", sanitize_for_log(req.host), req.port));

  // The target is judged only once the slot is held, so a 403 also goes through the slot wait.
  switch (check_connect_target(req.host, state.allow_private)) {
    case TargetVerdict::Malformed:
      log_line(fmt::format("{}: refusing CONNECT to malformed host {}\n", codes::QB_5070, sanitize_for_log(req.host)));
      co_await write_reply(stream, REPLY_403);
      co_return Confirmed{};
    case TargetVerdict::BlockedLiteral:
      log_line(
          fmt::format("{}: refusing CONNECT to blocked IP literal {}\n", codes::QB_5070, sanitize_for_log(req.host)));
      co_await write_reply(stream, REPLY_403);
      co_return Confirmed{};
    case TargetVerdict::Allowed:
      break;
  }

  // Unlike the refusals, a failed 200 write returns an error, so no ConfirmedConnect exists for a
  // client that never received the 200.
  auto op = asio::async_write(stream, asio::buffer(REPLY_200.data(), REPLY_200.size()), use_tuple);
  auto [ec, written] = co_await std::move(op);
  if (ec) co_return front_error(fmt::format("write 200: {}", io_error_text(ec)));
  co_return ConfirmedConnect{std::move(req.host), req.port, std::move(req.leftover), std::move(slot)};
}

}  // namespace qb
