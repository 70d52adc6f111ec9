/*
 * Tests the owner-only file helpers, each in a fresh mkdtemp directory that is removed afterwards.
 * The helpers are the atomic write through a temporary name and a rename, staging and later
 * placing files, the check for a link or directory standing in the final place, and the truncating
 * open that also narrows the mode. Failures are checked by the FileStep they report, Open or
 * Rename, rather than by their text.
 */
#include "core/owner_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace qb {
namespace {

namespace fs = std::filesystem;

class OwnerFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "qb-owner-file-XXXXXX").string();
    // mkdtemp fills in the six X characters in place, so templ holds the real directory name once
    // it succeeds.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST_F(OwnerFileTest, AtomicWriteReplacesALeftoverTemporaryFile) {
  const fs::path tmp = dir_ / ".f.tmp";
  const fs::path path = dir_ / "f";
  // A leftover temporary with a loose mode is in the way. The write still succeeds, the result is
  // 0600, and the temporary is gone.
  std::ofstream(tmp) << "left over";
  ::chmod(tmp.c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(tmp, path, dir_, as_bytes("new")));
  EXPECT_EQ(read(path), "new");
  EXPECT_FALSE(fs::exists(tmp));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(OwnerFileTest, AtomicWriteNamesTheStepThatFailed) {
  // The temporary file cannot be created where no directory is.
  auto open = write_file_atomic(dir_ / "missing" / ".f.tmp", dir_ / "missing" / "f", dir_, as_bytes("x"));
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().step, FileStep::Open);
  EXPECT_FALSE(open.error().text.empty());

  // A non-empty directory in the final place refuses the rename; the temporary file stays.
  fs::create_directories(dir_ / "f" / "inside");
  auto rename = write_file_atomic(dir_ / ".f.tmp", dir_ / "f", dir_, as_bytes("x"));
  ASSERT_FALSE(rename);
  EXPECT_EQ(rename.error().step, FileStep::Rename);
  EXPECT_EQ(read(dir_ / ".f.tmp"), "x");
}

// Staged files wait under their temporary names until each is placed.
TEST_F(OwnerFileTest, StagedFilesArePlacedOneByOne) {
  // Staging writes only the temporary names; the final names appear one at a time as each is
  // placed.
  ASSERT_TRUE(stage_file(dir_ / "a.tmp", as_bytes("a")));
  ASSERT_TRUE(stage_file(dir_ / "b.tmp", as_bytes("b")));
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  ASSERT_TRUE(place_file(dir_ / "a.tmp", dir_ / "a"));
  EXPECT_EQ(read(dir_ / "a"), "a");
  EXPECT_EQ(read(dir_ / "b.tmp"), "b");
  EXPECT_FALSE(fs::exists(dir_ / "a.tmp"));
  // Placing a temporary that does not exist fails at the rename step.
  auto missing = place_file(dir_ / "none.tmp", dir_ / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, FileStep::Rename);
}

TEST_F(OwnerFileTest, PlacementErrorNamesALinkOrADirectoryInPlace) {
  std::ofstream(dir_ / "file") << "x";
  fs::create_directory(dir_ / "dir");
  fs::create_symlink(dir_ / "nowhere", dir_ / "link");
  // 0 means nothing blocks the placement, as for an absent or regular file. A dangling link still
  // gives ELOOP, because the link itself is what stands in the place.
  EXPECT_EQ(placement_error(dir_ / "absent"), 0);
  EXPECT_EQ(placement_error(dir_ / "file"), 0);
  EXPECT_EQ(placement_error(dir_ / "dir"), EISDIR);
  EXPECT_EQ(placement_error(dir_ / "link"), ELOOP);
}

TEST_F(OwnerFileTest, TruncatingOpenNarrowsAnExistingFileBeforeWriting) {
  const fs::path p = dir_ / "secret";
  std::ofstream(p) << "older and longer";
  ::chmod(p.c_str(), 0644);
  // The existing 0644 file comes back from the open as 0600 and empty, before anything is written
  // to it.
  auto fd = open_private_truncate(p);
  ASSERT_TRUE(fd);
  struct stat st {};
  ASSERT_EQ(::fstat(fd->get(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_TRUE(write_all_fd(fd->get(), as_bytes("new")));
  fd->reset();
  EXPECT_EQ(read(p), "new");

  // Never through a final symbolic link.
  fs::create_symlink(p, dir_ / "link");
  // The link points at the real file, which keeps its content after the refused open.
  auto link = open_private_truncate(dir_ / "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().step, FileStep::Open);
  EXPECT_EQ(read(p), "new");
}

}  // namespace
}  // namespace qb
