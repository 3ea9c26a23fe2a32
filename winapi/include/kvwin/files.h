// File status with Windows paths, stream opens that never wait for a peer,
// and the C runtime's low-level writes.
//
// A path may use backslashes and may start with a drive ("C:"); both are
// mapped onto the file system: backslashes become slashes and the drive is
// dropped. A component that does not exist with the given case is matched
// without regard to case, as Windows file names are.
#pragma once

#include <sys/stat.h>
#include <cstdio>
#include <ctime>
#include <string>

#include "kvwin/base.h"

using __time64_t = std::int64_t;

// Field names as the Windows CRT has them. The C library's <sys/stat.h>
// makes st_atime/st_mtime/st_ctime name the seconds of these timespecs.
struct _stat64 {
  std::uint32_t st_dev;
  std::uint64_t st_ino;
  std::uint16_t st_mode;
  std::int16_t st_nlink;
  std::int16_t st_uid;
  std::int16_t st_gid;
  std::uint32_t st_rdev;
  std::int64_t st_size;
  struct timespec st_atim;
  struct timespec st_mtim;
  struct timespec st_ctim;
};

inline constexpr std::uint16_t _S_IFMT = 0xF000;
inline constexpr std::uint16_t _S_IFDIR = 0x4000;
inline constexpr std::uint16_t _S_IFREG = 0x8000;

// 0 and the status on success; -1 and errno ENOENT when nothing is there
// (or EINVAL for a null argument).
int _stat64(const char* path, struct _stat64* buffer);

// ---- Streams (the C runtime's <share.h> opens) -------------------------------

// Share mode of _fsopen: others may read and write the file meanwhile (what
// fopen gives). The only mode offered: POSIX has no share modes to enforce.
inline constexpr int _SH_DENYNO = 0x40;

// Opens `filename` (used as given, like fopen) with an fopen `mode` ("r",
// "w" or "a", optionally "+", and "t" or "b"), as the CRT does: the open
// never waits for another party. A pipe (FIFO) nobody reads cannot be
// opened for writing (null, errno ENXIO), where a POSIX open would wait for
// a reader without end; one opened for reading with no writer opens at once
// and reads end of file. Once open, reads and writes wait as they do on any
// stream. Returns the stream, or null with errno set (EINVAL for a null
// argument, an unknown mode or a share mode other than _SH_DENYNO). The
// caller closes the stream with fclose. Any thread.
std::FILE* _fsopen(const char* filename, const char* mode, int shflag);

// ---- Low-level I/O (the C runtime's <io.h>) ---------------------------------
//
// Writes that bypass a stream's buffer: nothing written this way waits in
// the stream for a later flush (the one at process exit included), and no
// stream lock is held while the write runs.

// The descriptor of an open stream; -1 and errno EINVAL for a null stream.
int _fileno(std::FILE* stream);
// Writes `count` bytes from `buffer` to the descriptor, waiting as long as
// the file takes (a pipe nobody reads holds it). Returns the number of bytes
// written, all of them on success; fewer when the file failed part-way
// (a full disk), -1 and errno when it took nothing (EINVAL for a count
// above INT_MAX). Any thread; the caller owns the buffer in every case.
int _write(int fd, const void* buffer, unsigned int count);

namespace kvwin {
// The file-system path a Windows path maps to (without the case matching).
std::string MapWindowsPath(const char* path);
}  // namespace kvwin
