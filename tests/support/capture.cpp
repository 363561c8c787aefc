/*
 * Points a file descriptor at an unlinked temporary file while the object lives: the constructor
 * keeps a duplicate of the original, text() rereads the file from offset zero each time, and the
 * destructor puts the original back.
 */
#include "support/capture.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <unistd.h>

namespace quorvex::test {

CaptureFd::CaptureFd(int fd) : fd_(fd), saved_(::dup(fd)) {
  char path[] = "/tmp/quorvex-capture-XXXXXX";
  file_ = ::mkstemp(path);
  if (file_ < 0 || saved_ < 0) throw std::runtime_error("cannot capture file descriptor");
  ::unlink(path);
  ::dup2(file_, fd_);
}

CaptureFd::~CaptureFd() {
  ::dup2(saved_, fd_);
  ::close(saved_);
  ::close(file_);
}

std::string CaptureFd::text() const {
  std::string out;
  char buffer[4096];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(file_, buffer, sizeof buffer, offset);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  return out;
}

}  // namespace quorvex::test
