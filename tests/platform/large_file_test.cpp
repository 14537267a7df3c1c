// The build's file interfaces take 64-bit offsets on every target: files
// past 2 GiB and directories whose entry cookies do not fit 32 bits (a 64-bit
// host's file system seen from a 32-bit program) work as they do natively.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::string temp_dir() {
  const char *t = std::getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/tw-large-XXXXXX";
  return mkdtemp(tmpl.data()) ? tmpl : "";
}

TEST(LargeFiles, OffsetsPast4GiBAndFullDirectoryListings) {
  EXPECT_EQ(sizeof(off_t), 8u);
  const std::string dir = temp_dir();
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/sparse";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const int64_t want = (int64_t{1} << 32) + 4096;  // sparse: no blocks written below it
  const off_t end = static_cast<off_t>(want);
  ASSERT_EQ(ftruncate(fd, end), 0);
  ASSERT_EQ(pwrite(fd, "z", 1, end - 1), 1);
  struct stat st{};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(static_cast<int64_t>(st.st_size), want);
  char c = 0;
  EXPECT_EQ(pread(fd, &c, 1, end - 1), 1);
  EXPECT_EQ(c, 'z');
  EXPECT_EQ(static_cast<int64_t>(lseek(fd, 0, SEEK_END)), want);
  close(fd);

  constexpr int k_names = 300;
  for (int i = 0; i < k_names; ++i) {
    int f = open((dir + "/n" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(f, 0);
    close(f);
  }
  DIR *d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  int seen = 0;
  while (dirent *e = readdir(d)) seen += e->d_name[0] == 'n';
  closedir(d);
  EXPECT_EQ(seen, k_names);

  for (int i = 0; i < k_names; ++i) unlink((dir + "/n" + std::to_string(i)).c_str());
  unlink(path.c_str());
  rmdir(dir.c_str());
}

}  // namespace
