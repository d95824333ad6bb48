#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace nimbrel::cloud::test {

// Debian's HAProxy running the repository's deploy/haproxy.cfg with its addresses rewritten for
// loopback: the front on a free port of 127.0.0.1, servers "a" and "b" at the given ports of
// 127.0.0.1 (the same port twice puts one instance behind both names), no TLS, logs to its
// standard error and an admin socket. Ready (answering /healthz through the front) once
// constructed; stopped with the object.
class HaproxyFront {
 public:
  HaproxyFront(std::uint16_t a, std::uint16_t b);
  HaproxyFront(const HaproxyFront&) = delete;
  HaproxyFront& operator=(const HaproxyFront&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // A command on the admin socket ("set server instances/a state drain").
  void tell(const std::string& command) const;
  nimbrel::test::Process& process() { return *process_; }

 private:
  nimbrel::test::TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<nimbrel::test::Process> process_;
};

// The shipped configuration with loopback addresses and the admin socket at `admin`.
std::string loopbackHaproxyConfig(std::uint16_t front, std::uint16_t a, std::uint16_t b,
                                  const std::string& admin);

}  // namespace nimbrel::cloud::test
