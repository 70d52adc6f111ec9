// The create road stages both files under temporary names; its failures still read as writing the
// file in place would.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "proxy/intercept/ca.h"
#include "proxy/intercept/owner_files.h"
#include "support/temp_dir.h"

namespace qb {
namespace {

using test::TempDir;

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// What writing the file straight fails with: the text the create road must give.
std::string direct_write_error(const std::filesystem::path& p) {
  auto r = write_private_file(p, "x");
  EXPECT_FALSE(r) << p;
  return r ? std::string() : r.error().display();
}

TEST(CaCreateErrors, ADirectoryInPlaceOfEitherFileIsTheOpenOfThatFile) {
  // The other file is missing, so the create road is taken.
  for (const char* name : {"ca-cert.pem", "ca-key.pem"}) {
    SCOPED_TRACE(name);
    TempDir tmp;
    const auto occupied = tmp / name;
    std::filesystem::create_directory(occupied);
    std::filesystem::create_directory(occupied / "inside");
    const std::string want = direct_write_error(occupied);
    ASSERT_EQ(want,
              "QB-5007: open " + occupied.string() + ": Is a directory (os error " + std::to_string(EISDIR) + ")");

    auto r = load_or_create_ca(tmp.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), want);
    // Nothing staged is left and the directory is untouched.
    EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{name});
    EXPECT_TRUE(std::filesystem::is_directory(occupied / "inside"));
  }
}

TEST(CaCreateErrors, AnUnwritableDirectoryIsTheOpenOfTheCertificate) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any directory";
  TempDir tmp;
  const auto dir = tmp / "ro";
  std::filesystem::create_directory(dir);
  ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
  const std::string want = direct_write_error(dir / "ca-cert.pem");
  auto r = load_or_create_ca(dir);
  ::chmod(dir.c_str(), 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), want);
  EXPECT_TRUE(names_in(dir).empty());
}

// A crash between staging and moving leaves temporary files behind: the next create replaces them,
// a link there included, and writes nothing through it.
TEST(CaCreateErrors, LeftoverTemporaryFilesAreReplaced) {
  TempDir tmp;
  test::write_file(tmp / "ca-cert.pem.tmp", "stale", 0644);
  std::filesystem::create_symlink(tmp / "elsewhere", tmp / "ca-key.pem.tmp");
  auto r = load_or_create_ca(tmp.path());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"ca-cert.pem", "ca-key.pem"}));
  EXPECT_EQ(test::read_file(tmp / "ca-cert.pem"), (*r)->cert_pem());
  EXPECT_EQ(test::file_mode(tmp / "ca-cert.pem"), 0600u);
  EXPECT_EQ(test::file_mode(tmp / "ca-key.pem"), 0600u);
}

}  // namespace
}  // namespace qb
