// Files by UTF-8 path with 64-bit positions, on POSIX descriptors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "platform/platform.h"

namespace kavro::platform {

// Wraps one POSIX descriptor per object, with -1 in fd_ meaning closed, a state in which reads,
// writes and position calls fail without reaching the system. Opening first closes what was held
// and stores the new descriptor only once it has passed the directory check. Reads and writes
// repeat partial transfers until the full count, the end of the file or an error, and failed opens
// are translated from errno into the small negative codes here.
std::int32_t file_open_result(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return -2;
    case EACCES:
    case EPERM:
    case EROFS:
      return -3;
    case EEXIST:
      return -4;
    default:
      return -1;
  }
}

file::file(file&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// Without the self check, moving a file onto itself would close it and leave it closed.
file& file::operator=(file&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

file::~file() { close(); }

std::int32_t file::open(std::string_view utf8_path, file_mode mode) {
  close();
  if (utf8_path.empty()) return -2;
  const std::string path(utf8_path);
  int flags = O_CLOEXEC;
  switch (mode) {
    case file_mode::read: flags |= O_RDONLY; break;
    case file_mode::write: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case file_mode::read_write: flags |= O_RDWR; break;
    case file_mode::read_write_create: flags |= O_RDWR | O_CREAT; break;
    // O_EXCL makes the existence test and the creation one step; a taken name gives EEXIST and so
    // -4.
    case file_mode::create_new: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
  }
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return file_open_result(errno);
  struct stat st {};
  // Linux lets a directory be opened read-only, so that case is caught here and reported as -1.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  fd_ = fd;
  return 0;
}

// An error after some bytes were read still returns -1, although the position has already moved
// past them.
std::int64_t file::read(void* out, std::size_t n) {
  if (fd_ < 0) return -1;
  auto* p = static_cast<std::uint8_t*>(out);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::read(fd_, p + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return static_cast<std::int64_t>(done);
}

std::int64_t file::write(const void* in, std::size_t n) {
  if (fd_ < 0) return -1;
  const auto* p = static_cast<const std::uint8_t*>(in);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::write(fd_, p + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // No progress counts as a failure, since repeating the call could loop forever.
    if (r == 0) return -1;
    done += static_cast<std::size_t>(r);
  }
  return static_cast<std::int64_t>(done);
}

bool file::seek(std::int64_t offset, int whence) {
  if (fd_ < 0) return false;
  return ::lseek(fd_, static_cast<off_t>(offset), whence) >= 0;
}

std::int64_t file::tell() const {
  if (fd_ < 0) return -1;
  return ::lseek(fd_, 0, SEEK_CUR);
}

std::int64_t file::size() const {
  if (fd_ < 0) return -1;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return -1;
  return st.st_size;
}

bool file::truncate(std::int64_t length) {
  if (fd_ < 0 || length < 0) return false;
  return ::ftruncate(fd_, static_cast<off_t>(length)) == 0;
}

std::int32_t file::close() {
  if (fd_ < 0) return 0;
  // The member is cleared first, so a failed close is never tried again on a number that another
  // open may have received by then.
  const int fd = std::exchange(fd_, -1);
  return ::close(fd) == 0 ? 0 : -1;
}

}  // namespace kavro::platform
