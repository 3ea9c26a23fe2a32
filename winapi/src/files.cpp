// _stat64 over the POSIX file system, with Windows paths mapped onto it;
// _fsopen, _fileno and _write over POSIX descriptors.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "kvwin/files.h"
#include "kvwin/text.h"

namespace kvwin {

std::string MapWindowsPath(const char* path) {
  std::string p = path ? path : "";
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) p.erase(0, 2);
  for (auto& c : p)
    if (c == '\\') c = '/';
  return p;
}

}  // namespace kvwin

namespace {

// The existing path that matches `path` component by component, ignoring
// case where the exact name is absent; empty when there is none.
std::string ResolveIgnoringCase(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  std::string current = !path.empty() && path[0] == '/' ? "/" : "";
  for (const auto& part : parts) {
    std::string base = current.empty() ? "." : current;
    std::string exact = current + (current.empty() || current.back() == '/' ? "" : "/") + part;
    struct stat st;
    if (::stat(exact.c_str(), &st) == 0) {
      current = exact;
      continue;
    }
    DIR* dir = opendir(base.c_str());
    if (!dir) return "";
    std::string found;
    while (dirent* e = readdir(dir)) {
      if (_stricmp(e->d_name, part.c_str()) == 0) {
        found = e->d_name;
        break;
      }
    }
    closedir(dir);
    if (found.empty()) return "";
    current += (current.empty() || current.back() == '/' ? "" : "/") + found;
  }
  return current;
}

}  // namespace

int _stat64(const char* path, struct _stat64* buffer) {
  if (!path || !buffer) {
    errno = EINVAL;
    return -1;
  }
  std::string mapped = kvwin::MapWindowsPath(path);
  struct stat st;
  if (::stat(mapped.c_str(), &st) != 0) {
    std::string resolved = ResolveIgnoringCase(mapped);
    if (resolved.empty() || ::stat(resolved.c_str(), &st) != 0) {
      errno = ENOENT;
      return -1;
    }
  }
  buffer->st_dev = static_cast<std::uint32_t>(st.st_dev);
  buffer->st_ino = st.st_ino;
  buffer->st_mode = static_cast<std::uint16_t>((S_ISDIR(st.st_mode) ? _S_IFDIR : S_ISREG(st.st_mode) ? _S_IFREG : 0) |
                                               (st.st_mode & 0777));
  buffer->st_nlink = static_cast<std::int16_t>(st.st_nlink);
  buffer->st_uid = 0;
  buffer->st_gid = 0;
  buffer->st_rdev = static_cast<std::uint32_t>(st.st_rdev);
  buffer->st_size = st.st_size;
  buffer->st_atim = st.st_atim;
  buffer->st_mtim = st.st_mtim;
  buffer->st_ctim = st.st_ctim;
  return 0;
}

std::FILE* _fsopen(const char* filename, const char* mode, int shflag) {
  if (!filename || !mode || shflag != _SH_DENYNO) {
    errno = EINVAL;
    return nullptr;
  }
  int access;
  switch (mode[0]) {
    case 'r': access = 0; break;
    case 'w': access = O_CREAT | O_TRUNC; break;
    case 'a': access = O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return nullptr;
  }
  bool update = false;
  for (const char* m = mode + 1; *m; ++m) {
    if (*m == '+') update = true;
    else if (*m != 't' && *m != 'b') {
      errno = EINVAL;
      return nullptr;
    }
  }
  access |= update ? O_RDWR : mode[0] == 'r' ? O_RDONLY : O_WRONLY;
  // O_NONBLOCK only for the open itself: a FIFO then neither waits for its
  // other end (Windows never does) nor stays non-blocking for the I/O.
  const int fd = ::open(filename, access | O_NONBLOCK, 0666);
  if (fd < 0) return nullptr;
  const int flags = ::fcntl(fd, F_GETFL);
  std::FILE* stream = nullptr;
  if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) stream = ::fdopen(fd, mode);
  if (!stream) {
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return stream;
}

int _fileno(std::FILE* stream) {
  if (!stream) {
    errno = EINVAL;
    return -1;
  }
  return ::fileno(stream);
}

int _write(int fd, const void* buffer, unsigned int count) {
  // The count of bytes written must fit the result, as the CRT requires.
  if ((count > 0 && !buffer) || count > static_cast<unsigned int>(INT_MAX)) {
    errno = EINVAL;
    return -1;
  }
  // The CRT's write of a blocking file returns once all of it is written or
  // the file fails; POSIX may write part of it (a signal, a pipe taking a
  // piece at a time) and is asked again for the rest.
  const auto* p = static_cast<const char*>(buffer);
  unsigned int done = 0;
  while (done < count) {
    const ssize_t n = ::write(fd, p + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return done > 0 ? static_cast<int>(done) : -1;
    done += static_cast<unsigned int>(n);
  }
  return static_cast<int>(done);
}
