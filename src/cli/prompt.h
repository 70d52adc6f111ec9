// Reading secrets from standard input: at a terminal the prompt goes to standard error and echo
// is switched off around the read by running stty; off a terminal the line is read as it comes.
// At a terminal the answer is read byte by byte with the line editing done here: a terminal in
// line mode cuts a line at its own limit (1024 bytes on macOS, 4095 on Linux), shorter than a
// pasted blob.
#pragma once

#include <span>
#include <string_view>

#include "core/errors.h"
#include "crypto/secret.h"

namespace qb {

// Tried in this order; the first that runs and exits 0 wins.
inline constexpr const char* kSttyCandidates[] = {"/bin/stty", "/usr/bin/stty"};

// The longest answer taken at a terminal; a longer one is refused whole, never cut.
inline constexpr std::size_t kMaxTerminalAnswer = 64 * 1024;

// A buffered line reader over one descriptor. Every read of standard input in the process goes
// through the same one (stdin_reader), so a blob and a key piped as two lines both arrive even
// though the first read takes in more than one line. Buffered bytes are wiped as they are handed
// out and when the reader goes away.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  int fd() const { return fd_; }

  // One line up to and including its line feed, or what is left before the end of input (empty at
  // the end). Every call reads anew after an end of input, so a terminal's Ctrl-D ends one line
  // only. The error is the errno value. When cancel_fd >= 0 and becomes readable before a line
  // is complete, the read gives up with EINTR.
  Result<SecretBytes, int> read_line(int cancel_fd = -1);

  // One answer from a terminal that hands bytes over as they come (line mode off), edited as a
  // terminal in line mode would: backspace and DEL erase a character, Ctrl-U the line, CR or LF
  // ends it (and is not part of it), Ctrl-D on an empty line ends the input; bytes before an
  // earlier Ctrl-D can no longer be erased. Longer than max_len: the answer is read to its end
  // and dropped, and the error is EMSGSIZE. Bytes after the answer stay for the next read.
  Result<SecretBytes, int> read_edited_line(int cancel_fd, std::size_t max_len);

  // Moves what the descriptor already holds (up to limit bytes in all) into the buffer without
  // waiting, so input typed ahead is not shown once echo is back on.
  void take_pending(std::size_t limit);

 private:
  // Reads what comes next into the buffer: true with bytes, false at the end of input.
  Result<bool, int> fill(int cancel_fd);
  void consume(std::size_t n);

  int fd_;
  SecretBytes buf_;
};

LineReader& stdin_reader();

// Runs the first working candidate with "echo" or "-echo" on the inherited standard input, its
// output discarded. True when one ran and exited with status 0; never an error of its own.
bool set_terminal_echo(bool on);
bool set_terminal_echo(bool on, std::span<const char* const> candidates);

// Reads one line from standard input, trimmed of white space. At a terminal: line mode off,
// "{prompt} " on standard error, echo off for the read (refused with QB-5004 when no stty works),
// the answer read by read_edited_line (at most kMaxTerminalAnswer bytes), then the terminal's
// settings as they were, echo back on and a line feed. Off a terminal: no prompt, no stty, no
// bound. Read failures are QB-5004 "read stdin: ...". A Ctrl-C during the read puts the terminal
// back before the process dies of it.
ProxyResult<SecretBytes> prompt_secret(std::string_view prompt);
ProxyResult<SecretBytes> prompt_secret(std::string_view prompt, LineReader& reader,
                                       std::span<const char* const> stty_candidates);

// "read stdin: {error}" for an errno value.
ProxyError stdin_read_error(int errnum);
// A line read from standard input that is not UTF-8 text.
ProxyError stdin_not_utf8_error();
// An answer at a terminal longer than kMaxTerminalAnswer.
ProxyError terminal_answer_too_long_error();

}  // namespace qb
