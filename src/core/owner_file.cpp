/*
 * Wraps POSIX file descriptors and builds an atomic file replacement from them. stage_file creates
 * a fresh private temporary, writes it and fsyncs it. place_file renames the temporary over the
 * target, and sync_directory flushes the directory entry. Failures come back as FileError values
 * naming the failed step, or as a bare errno from the lower-level open and sync calls.
 * placement_error reports what kind of entry sits at a path.
 */
#include "core/owner_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "core/text.h"

namespace qb {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without the self-move check, reset() would close the very descriptor that release() is about
  // to hand back.
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

// Gives up ownership without closing; -1 is left behind, so a later reset() has nothing to close.
int UniqueFd::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset() noexcept {
  // -1 marks no descriptor, so a second reset() does nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<UniqueFd, int> open_private_new(const std::filesystem::path& path) {
  // O_EXCL fails with EEXIST when anything is already at the path, and O_NOFOLLOW refuses a final
  // symlink, so a success is always a newly made file with mode 0600 less the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Result<UniqueFd, int>(boost::system::in_place_error, errno);
  return UniqueFd(fd);
}

Result<UniqueFd, FileError> open_private_truncate(const std::filesystem::path& path) {
  // Unlike open_private_new, this reuses and empties an existing file, whose mode O_CREAT leaves
  // as it was; hence the fchmod below.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return FileError{FileStep::Open, os_error_text(errno)};
  // On the descriptor rather than the path, so a swapped path cannot redirect the change.
  while (::fchmod(fd.get(), 0600) != 0) {
    if (errno != EINTR) return FileError{FileStep::Chmod, os_error_text(errno)};
  }
  return fd;
}

Result<void, FileError> write_all_fd(int fd, std::span<const std::uint8_t> bytes) {
  // Each write is capped at INT_MAX bytes. A short write only advances the span: with 10 bytes and
  // 4 written, the next write starts at offset 4.
  constexpr std::size_t kMaxChunk = INT_MAX;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), kMaxChunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      return FileError{FileStep::Write, os_error_text(errno)};
    }
    // A write that takes nothing would loop for ever, so it is reported as a failure.
    if (n == 0) return FileError{FileStep::Write, "failed to write whole buffer"};
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void, int> sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    // Retried on EINTR; any other errno comes back as the error.
    if (errno != EINTR) return Result<void, int>(boost::system::in_place_error, errno);
  }
  return {};
}

Result<void, FileError> sync_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return FileError{FileStep::Open, os_error_text(errno)};
  if (auto r = sync_fd(fd.get()); !r) return FileError{FileStep::Sync, os_error_text(r.error())};
  return {};
}

void sync_directory(const std::filesystem::path& dir) {
  // An empty directory stands for the current one, as for a path with no parent part.
  const std::filesystem::path d = dir.empty() ? std::filesystem::path(".") : dir;
  UniqueFd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Best effort: a failed open or fsync here is ignored, and by this point the rename has already
  // been done.
  if (fd.valid()) ::fsync(fd.get());
}

Result<void, FileError> stage_file(const std::filesystem::path& tmp, std::span<const std::uint8_t> bytes) {
  auto fd = open_private_new(tmp);
  if (!fd && fd.error() == EEXIST) {
    // A leftover of an interrupted write (or something planted there): replace it once.
    ::unlink(tmp.c_str());
    // Only one retry: a second EEXIST falls through to the Open error below.
    fd = open_private_new(tmp);
  }
  if (!fd) return FileError{FileStep::Open, os_error_text(fd.error())};

  QB_TRY_VOID(write_all_fd(fd->get(), bytes));
  // On disk before the rename, so a crash cannot leave an empty file in the final place.
  if (auto s = sync_fd(fd->get()); !s) return FileError{FileStep::Sync, os_error_text(s.error())};
  return {};
}

Result<void, FileError> place_file(const std::filesystem::path& tmp, const std::filesystem::path& path) {
  // rename replaces the target in one step, but only within one file system; across file systems
  // it fails with EXDEV.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return FileError{FileStep::Rename, os_error_text(errno)};
  return {};
}

Result<void, FileError> write_file_atomic(const std::filesystem::path& tmp, const std::filesystem::path& path,
                                          const std::filesystem::path& dir, std::span<const std::uint8_t> bytes) {
  // Any failing step returns at once. A failure after staging leaves tmp behind, and the next
  // stage_file unlinks it.
  QB_TRY_VOID(stage_file(tmp, bytes));
  QB_TRY_VOID(place_file(tmp, path));
  sync_directory(dir);
  return {};
}

int placement_error(const std::filesystem::path& path) {
  struct stat st {};
  // lstat rather than stat, so a symlink is seen as itself. A path lstat cannot inspect gives 0,
  // as does a regular file.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (S_ISLNK(st.st_mode)) return ELOOP;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  return 0;
}

}  // namespace qb
