#include "os/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace natjoin {
namespace {

namespace fs = std::filesystem;

// A parent directory of the test's own, removed with everything in it.
class scratch_parent {
 public:
  scratch_parent()
      : path_(fs::temp_directory_path() / ("natjoin-temp-dir-test-" + std::to_string(::getpid()))) {
    fs::remove_all(path_);
    fs::create_directory(path_);
  }
  ~scratch_parent() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_whole(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Guards against a temporary file made by path: once the directory is
// made, swapping another in at its name (a directory or a link to one,
// holding a file of the name the next temporary file takes) must not
// redirect the files of the run, nor remove anything there.
TEST(temp_directory, files_stay_in_the_directory_made_when_another_takes_its_name) {
  for (const bool as_link : {false, true}) {
    SCOPED_TRACE(as_link ? "a symbolic link in its place" : "a directory in its place");
    const scratch_parent parent;
    temp_directory directory(parent.path().string());
    const fs::path made = directory.path();
    const fs::path moved = parent.path() / "moved";
    const fs::path decoy = parent.path() / "decoy";
    fs::rename(made, moved);
    fs::create_directory(decoy);
    std::ofstream(decoy / "spill-1") << "the user's";
    if (as_link) {
      fs::create_directory_symlink(decoy, made);
    } else {
      fs::rename(decoy, made);
    }
    const fs::path swapped = as_link ? decoy : made;

    std::string path;
    const int descriptor = directory.create_file(path);
    ASSERT_GE(descriptor, 0);
    struct stat status {};
    ASSERT_EQ(::fstat(descriptor, &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(status.st_nlink, 0u) << "the file stayed in a directory";
    ::close(descriptor);
    EXPECT_TRUE(fs::is_empty(moved));
    EXPECT_EQ(read_whole(swapped / "spill-1"), "the user's");
    EXPECT_EQ(std::distance(fs::directory_iterator(swapped), fs::directory_iterator()), 1);
  }
}

// A file made and left open is gone from the directory at once; the
// directory is gone when the record is.
TEST(temp_directory, files_leave_at_once_and_the_directory_at_the_end) {
  const scratch_parent parent;
  fs::path made;
  {
    temp_directory directory(parent.path().string());
    made = directory.path();
    std::string first;
    std::string second;
    const int one = directory.create_file(first);
    const int two = directory.create_file(second);
    EXPECT_NE(first, second);
    EXPECT_EQ(fs::path(first).parent_path(), made);
    EXPECT_TRUE(fs::is_empty(made));
    EXPECT_EQ(::write(one, "x", 1), 1);
    ::close(one);
    ::close(two);
  }
  EXPECT_FALSE(fs::exists(made));
}

}  // namespace
}  // namespace natjoin
