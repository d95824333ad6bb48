#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace nimbrel::cloud::test {

// A PostgreSQL server of Debian's packages with its own cluster in a temporary directory,
// listening on 127.0.0.1 at a free port, trusting local logins. Run as the postgres user when
// the tests run as root (the server refuses root). Stopped (fast shutdown) and removed with
// the object.
class PostgresCluster {
 public:
  PostgresCluster();
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  // A new empty database of its own: its URL.
  std::string newDatabase();
  std::uint16_t port() const { return port_; }
  // The server's process, to stop it in a test.
  nimbrel::test::Process& server() { return *server_; }

  // One cluster for the whole test program, started on first use.
  static PostgresCluster& shared();

 private:
  std::vector<std::string> asServerUser(const std::string& program) const;

  nimbrel::test::TempDir dir_;
  std::filesystem::path bin_;
  bool root_ = false;
  std::uint16_t port_ = 0;
  int databases_ = 0;
  std::unique_ptr<nimbrel::test::Process> server_;
};

}  // namespace nimbrel::cloud::test
