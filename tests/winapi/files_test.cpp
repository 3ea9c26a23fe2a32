// Stream opens that never wait for a peer, and descriptor writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kvwin/files.h"

namespace {

// Each test gets its own directory from mkdtemp, so the fixed names fifo and file never collide
// across runs.
class FsOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kvwin_files_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Both names are unlinked whether or not the test made them; one that was never made just
    // fails to unlink, and rmdir then finds the directory empty.
    for (const char* name : {"fifo", "file"}) ::unlink(path(name).c_str());
    ::rmdir(dir_.c_str());
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  std::string fifo() const {
    const std::string p = path("fifo");
    // EXPECT rather than ASSERT: a failure is recorded and the path returned anyway.
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
    return p;
  }
  static std::string contents(const std::string& p) {
    std::string out;
    // A missing file yields an empty string.
    if (std::FILE* f = std::fopen(p.c_str(), "r")) {
      for (int c; (c = std::fgetc(f)) != EOF;) out += static_cast<char>(c);
      std::fclose(f);
    }
    return out;
  }
  std::string dir_;
};

TEST_F(FsOpen, APipeNobodyReadsIsRefusedForWritingInsteadOfWaited) {
  const std::string p = fifo();
  for (const char* mode : {"w", "a", "wt", "at"}) {
    errno = 0;
    // Opening a FIFO for writing with no reader fails at once with ENXIO instead of blocking, in
    // text and plain modes alike.
    EXPECT_EQ(_fsopen(p.c_str(), mode, _SH_DENYNO), nullptr) << mode;
    EXPECT_EQ(errno, ENXIO) << mode;
  }
}

TEST_F(FsOpen, APipeWithNoWriterOpensForReadingAtOnceAndEnds) {
  const std::string p = fifo();
  std::FILE* f = _fsopen(p.c_str(), "r", _SH_DENYNO);
  ASSERT_NE(f, nullptr);
  // With no writer the pipe opens without waiting and reads end of file at once.
  EXPECT_EQ(std::fgetc(f), EOF);
  EXPECT_EQ(std::fclose(f), 0);
}

TEST_F(FsOpen, APipeWithAReaderOpensAndItsWritesWait) {
  const std::string p = fifo();
  // The reader is opened non-blocking so this open does not wait for a writer.
  const int reader = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::FILE* f = _fsopen(p.c_str(), "a", _SH_DENYNO);
  ASSERT_NE(f, nullptr);
  // Blocking again once open: a full pipe holds the writer, it never drops
  // a block with EAGAIN.
  EXPECT_EQ(::fcntl(_fileno(f), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(_write(_fileno(f), "abc", 3), 3);
  char buffer[8] = {};
  // The bytes written through the descriptor reach the reader as one read of 3.
  EXPECT_EQ(::read(reader, buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer), "abc");
  EXPECT_EQ(std::fclose(f), 0);
  ::close(reader);
}

TEST_F(FsOpen, FilesOpenAsFopenOpensThem) {
  const std::string p = path("file");
  errno = 0;
  EXPECT_EQ(_fsopen(p.c_str(), "r", _SH_DENYNO), nullptr);
  EXPECT_EQ(errno, ENOENT);
  struct Step {
    const char* mode;
    const char* text;
    const char* after;
  };
  // Each step writes through the descriptor, closes, then compares the whole file: w and wt
  // truncate, a and ab append.
  for (const Step& s : {Step{"w", "one\n", "one\n"}, Step{"a", "two\n", "one\ntwo\n"}, Step{"wt", "3\n", "3\n"},
                        Step{"ab", "4\n", "3\n4\n"}}) {
    std::FILE* f = _fsopen(p.c_str(), s.mode, _SH_DENYNO);
    ASSERT_NE(f, nullptr) << s.mode;
    const auto n = static_cast<unsigned>(std::string(s.text).size());
    EXPECT_EQ(_write(_fileno(f), s.text, n), static_cast<int>(n)) << s.mode;
    EXPECT_EQ(std::fclose(f), 0);
    EXPECT_EQ(contents(p), s.after) << s.mode;
  }
  std::FILE* f = _fsopen(p.c_str(), "r+", _SH_DENYNO);
  ASSERT_NE(f, nullptr);
  // r+ opens the existing file at its start.
  EXPECT_EQ(std::fgetc(f), '3');
  std::fclose(f);
}

TEST_F(FsOpen, BadArgumentsAreRefused) {
  const std::string p = path("file");
  // Empty, unknown, conflicting and encoding-qualified modes are rejected with EINVAL.
  for (const char* mode : {"", "x", "rw", "wx", "r,ccs=UTF-8"}) {
    errno = 0;
    EXPECT_EQ(_fsopen(p.c_str(), mode, _SH_DENYNO), nullptr) << mode;
    EXPECT_EQ(errno, EINVAL) << mode;
  }
  errno = 0;
  // An unrecognised share flag is rejected as well.
  EXPECT_EQ(_fsopen(p.c_str(), "w", 0x10), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // A null path or null mode also returns null.
  EXPECT_EQ(_fsopen(nullptr, "w", _SH_DENYNO), nullptr);
  EXPECT_EQ(_fsopen(p.c_str(), nullptr, _SH_DENYNO), nullptr);
  EXPECT_NE(::access(p.c_str(), F_OK), 0);  // nothing was made
}

}  // namespace
