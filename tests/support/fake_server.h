// Starts tests/fake_server/server.py for one test and stops it at the end. Its folder holds the
// certificate it made and requests.jsonl, the requests it received.
#pragma once
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace kvtest {

// Forks a python3 child with its standard output on a pipe, and the constructor blocks until the
// child prints one line of JSON or closes the pipe. That line gives the port, from which base()
// forms the address, and the certificate text that cert() returns. If the start fails, port_ stays
// 0, so check ok() before using the rest. requests() reads the log file again on every call, and
// the destructor ends the child with SIGTERM and reaps it.
class FakeServer {
 public:
  // extra_env: "NAME=value" entries added to the server's environment only.
  explicit FakeServer(const std::string& dir, const std::string& mode = "basic", bool plain = false,
                      const std::vector<std::string>& extra_env = {})
      : dir_(dir) {
    const char* src = std::getenv("KV_SOURCE_DIR");
    std::string script = std::string(src ? src : ".") + "/tests/fake_server/server.py";
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      // putenv keeps the pointer it is given; the strings stay alive in the child until execvp
      // replaces its memory.
      for (const auto& e : extra_env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<const char*> argv = {"python3",   script.c_str(), "--dir",
                                       dir.c_str(), "--mode",       mode.c_str()};
      if (plain) argv.push_back("--plain");
      argv.push_back(nullptr);
      ::execvp("python3", const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    // With exceptions off, an empty or broken line gives a discarded value, not an object, so
    // port_ stays 0.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object()) {
      port_ = j.value("port", 0);
      if (j["cert"].is_string()) cert_ = j["cert"].get<std::string>();
    }
  }
  ~FakeServer() {
    // pid_ is -1 when pipe or fork failed, and kill(-1) would signal every process the user may
    // signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  const std::string& cert() const { return cert_; }
  std::string base(bool https = true) const {
    return std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  // The requests received so far, oldest first.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream f(dir_ + "/requests.jsonl");
    std::string line;
    while (std::getline(f, line))
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string cert_;
};

}  // namespace kvtest
