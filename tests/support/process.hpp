#pragma once
/// A program a test runs beside the server (redis-server, a second node): started in a working
/// directory of its own (or one the test gives, to restart it on the same files), its standard
/// output and error in one file, stopped by pid.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace nubo::testing {

class Process {
 public:
  /// Runs `argv` (an absolute path first) in `dir`, or in a fresh temporary directory that goes
  /// with the process. Output is appended, so a program restarted in the same `dir` keeps what
  /// the one before it wrote.
  explicit Process(std::vector<std::string> argv, std::filesystem::path dir = {}) {
    if (dir.empty()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "nubo-it-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
      dir = tmpl;
      owned_ = true;
    }
    dir_ = dir;
    const std::string out = (dir_ / "out").string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (o < 0 || ::chdir(dir_.c_str()) != 0) ::_exit(127);
      ::dup2(o, STDOUT_FILENO);
      ::dup2(o, STDERR_FILENO);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Process() {
    Kill(SIGTERM);
    std::error_code ec;
    if (owned_) std::filesystem::remove_all(dir_, ec);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  /// Standard output and error together.
  std::string Output() const {
    std::ifstream in(dir_ / "out", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::size_t Count(std::string_view needle) const {
    const std::string out = Output();
    std::size_t n = 0;
    for (auto p = out.find(needle); p != std::string::npos; p = out.find(needle, p + 1)) ++n;
    return n;
  }
  /// The exit status (128 + signal when killed); nothing if it still runs after `limit`.
  std::optional<int> WaitExit(std::chrono::milliseconds limit) {
    if (status_) return status_;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  /// Sends `sig` and does not wait (a stop and a continue, say).
  void Signal(int sig) const {
    if (!status_ && pid_ > 0) ::kill(pid_, sig);
  }
  /// Sends `sig` and waits for the end, with SIGKILL after 3 s.
  void Kill(int sig) {
    if (status_ || pid_ <= 0) return;
    ::kill(pid_, sig);
    if (!WaitExit(std::chrono::seconds(3))) {
      ::kill(pid_, SIGKILL);
      WaitExit(std::chrono::seconds(3));
    }
  }

 private:
  std::filesystem::path dir_;
  bool owned_ = false;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace nubo::testing
