/*
 * Replaces the global log descriptor and default logger on construction and restores the saved
 * pair on destruction, so overlapping captures must end in reverse order of creation.
 */
#pragma once
// Redirects the process's log output into a temporary file for one test.

#include "base/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace nubo::testing {

class LogCapture {
 public:
  explicit LogCapture(int level = log::LevelInfo, log::Format format = log::Format::Text) {
    std::FILE* f = std::tmpfile();
    // The duplicate keeps the temporary file alive after fclose; its storage is released once the
    // destructor closes this last descriptor.
    fd_ = ::dup(fileno(f));
    std::fclose(f);
    savedOutput_ = log::Output;
    savedLogger_ = log::DefaultLogger;
    log::Output = fd_;
    log::DefaultLogger = std::make_shared<log::logger>(level, format);
  }
  ~LogCapture() {
    log::Output = savedOutput_;
    log::DefaultLogger = savedLogger_;
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// Everything written so far.
  std::string text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    ssize_t n;
    // pread takes its own offset, so reading midway does not move where the next log line lands.
    while ((n = ::pread(fd_, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  int fd_;
  int savedOutput_;
  std::shared_ptr<log::Logger> savedLogger_;
};

}  // namespace nubo::testing
