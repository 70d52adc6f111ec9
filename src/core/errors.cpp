/*
 * Renders the error types as text. display() gives the code and a message for people, debug() a
 * quoted dump of every field, and quoted() the form another error embeds. The proxy_error_ helpers
 * build 5000-series errors. The throw_exception_from_error overloads end the process when a failed
 * result's value is taken.
 */
#include "core/errors.h"

#include <cstdlib>

#include <fmt/format.h>

#include "core/output.h"
#include "core/text.h"

namespace qb {

std::string_view debug_name(Severity s) {
  switch (s) {
    case Severity::Error:
      return "Error";
    case Severity::Bug:
      return "Bug";
  }
  // Reached only for a value outside the two enumerators, as after a cast.
  return "Error";
}

std::string_view debug_name(Component c) {
  static constexpr std::string_view names[] = {"Crypto", "Vault", "Cli",   "Browser",
                                               "Mobile", "Proxy", "Admin", "Sync"};
  auto i = static_cast<std::size_t>(c);
  // Indexed by the enumerator's value, so the names must stay in the enum's order; an out-of-range
  // value falls back to the first name.
  return i < std::size(names) ? names[i] : "Crypto";
}

std::string QuorbeltError::display() const { return fmt::format("{}: {}", code, user_msg); }

std::string QuorbeltError::debug() const {
  return fmt::format(
      "QuorbeltError {{ code: {}, user_msg: {}, tech_msg: {}, resolution: {}, severity: {}, component: {} }}",
      debug_quote(code), debug_quote(user_msg), debug_quote(tech_msg), debug_quote(resolution),
      debug_name(severity), debug_name(component));
}

std::string CliError::display() const {
  // An empty detail falls back to the row's user message: QB-2003 with no detail displays
  // "QB-2003: Config file not found."
  return fmt::format("{}: {}", err.code, detail.empty() ? std::string_view(err.user_msg) : detail);
}

std::string CliError::debug() const {
  return fmt::format("CliError {{ err: {}, detail: {} }}", err.debug(), debug_quote(detail));
}

std::string ProxyError::display() const { return fmt::format("{}: {}", code, detail); }

std::string ProxyError::debug() const {
  return fmt::format("ProxyError {{ code: {}, detail: {} }}", debug_quote(code), debug_quote(detail));
}

std::string ProxyError::quoted() const {
  // Any other kind, including Other from proxy_error_new, gives code and detail together.
  if (kind == ProxyErrorKind::Transfer || kind == ProxyErrorKind::LookupFailed) return detail;
  return display();
}

ProxyError proxy_error_new(std::string_view code, std::string_view detail) {
  return ProxyError{code, std::string(detail)};
}

// The detail is the CliError's whole text, code included, so display() shows both codes, as in
// "QB-5050: QB-2047: The vault returned an error."
ProxyError proxy_error_from_gate(const CliError& e) { return ProxyError{codes::QB_5050, e.display()}; }

ProxyError proxy_error_from_config(CliError&& e) { return ProxyError{codes::QB_5002, e.display()}; }

namespace {
[[noreturn]] void die_on_unchecked(const std::string& what, const boost::source_location& loc) {
  // The message goes through sanitize_for_log on its way to standard error. std::abort then ends
  // the process without unwinding, so no exception ever leaves these overloads.
  write_stderr(fmt::format("internal error: unchecked result at {}:{}: {}\n", loc.file_name(), loc.line(),
                           sanitize_for_log(what)));
  std::abort();
}
}  // namespace

void throw_exception_from_error(const QuorbeltError& e, const boost::source_location& loc) {
  die_on_unchecked(e.display(), loc);
}
void throw_exception_from_error(const CliError& e, const boost::source_location& loc) {
  die_on_unchecked(e.display(), loc);
}
void throw_exception_from_error(const ProxyError& e, const boost::source_location& loc) {
  die_on_unchecked(e.display(), loc);
}

}  // namespace qb
