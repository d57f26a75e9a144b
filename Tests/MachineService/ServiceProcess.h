// Programs started by the machine-service tests: a process with its own
// arguments and environment, its output in a file, signalled and waited
// for with a time limit. Names of files and sockets carry this process's
// id, so two runs of a suite never share one.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace MachineTest {

inline std::string Unique(const std::string& name) {
  return "/tmp/krm-" + std::to_string(::getpid()) + "-" + name;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
    if (!output_.empty()) ::unlink(output_.c_str());
  }

  // Starts program with args; env adds to (or, with an empty value, removes
  // from) this process's environment.
  bool Start(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env = {}) {
    output_ = Unique("out-" + std::to_string(++Count()));
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      for (const auto& [name, value] : env) {
        if (value.empty())
          ::unsetenv(name.c_str());
        else
          ::setenv(name.c_str(), value.c_str(), 1);
      }
      std::FILE* out = std::fopen(output_.c_str(), "w");
      if (out) {
        ::dup2(::fileno(out), 1);
        ::dup2(::fileno(out), 2);
      }
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    return true;
  }

  pid_t Pid() const { return pid_; }
  bool Signal(int signal) const { return pid_ > 0 && ::kill(pid_, signal) == 0; }

  // The exit code (-1 when it did not end in time, 128+N for signal N).
  int Wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return code_;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = 0;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return code_;
      }
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string Output() const { return ReadText(output_); }
  // Waits until the output holds text.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (Output().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  static int& Count() {
    static int count = 0;
    return count;
  }
  pid_t pid_ = 0;
  int code_ = -1;
  std::string output_;
};

// Runs a program to its end and gives its output.
inline int RunToEnd(const std::string& program, const std::vector<std::string>& args, std::string* output,
                    const std::map<std::string, std::string>& env = {},
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  Process p;
  if (!p.Start(program, args, env)) return -1;
  int code = p.Wait(limit);
  if (output) *output = p.Output();
  return code;
}

}  // namespace MachineTest
