// Captures what the code under test writes to a file descriptor (standard
// output or standard error) into a temporary file.
#pragma once

#include <string>

namespace quorvex::test {

class CaptureFd {
 public:
  explicit CaptureFd(int fd);
  ~CaptureFd();
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;

  // Everything written so far.
  std::string text() const;

 private:
  int fd_;
  int saved_;
  int file_;
};

}  // namespace quorvex::test
