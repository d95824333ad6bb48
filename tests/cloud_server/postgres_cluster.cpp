/*
 * Starts a throwaway PostgreSQL server for tests. The constructor finds the server's programs
 * through pg_config, builds a cluster in the temporary directory with initdb, picks a free
 * loopback port and starts postgres through a shell, and returns only once the server logs that it
 * accepts connections. When the tests run as root, each server program runs through setpriv as the
 * postgres user, who is handed the directory first. newDatabase creates numbered databases on the
 * running server, shared keeps one cluster for the whole program, and the destructor stops the
 * server with SIGINT.
 */
#include "cloud_server/postgres_cluster.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "cloud_server/postgres_database.hpp"

namespace nimbrel::cloud::test {

using namespace std::chrono_literals;
using nimbrel::test::Process;

namespace {

// Returns the command's standard output with trailing newlines and spaces stripped. If popen fails
// the result is empty, which the constructor takes as PostgreSQL not being installed.
std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A port nothing listens on now (the server takes it a moment later).
std::uint16_t freePort() {
  // Binding to port 0 has the kernel pick a free port, read back with getsockname. The socket is
  // closed before returning, so another process could take the port before the server does.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Waits up to 120 s, and on a nonzero status throws with both output streams for diagnosis.
void run(const std::vector<std::string>& command) {
  Process process(command.front(), {command.begin() + 1, command.end()});
  const auto status = process.wait(120s);
  if (status != 0) {
    throw std::runtime_error(command.front() + " failed: " + process.output() +
                             process.errorOutput());
  }
}

}  // namespace

std::vector<std::string> PostgresCluster::asServerUser(const std::string& program) const {
  const std::string path = (bin_ / program).string();
  // Without root the program's path is the whole command. As root, setpriv switches to postgres's
  // user, group and supplementary groups and clears the environment.
  if (!root_) return {path};
  return {"/usr/bin/setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups",
          "--reset-env", path};
}

PostgresCluster::PostgresCluster() {
  bin_ = commandOutput("pg_config --bindir");
  if (bin_.empty() || !std::filesystem::exists(bin_ / "postgres")) {
    throw std::runtime_error("PostgreSQL's server is not installed (scripts/install-deps)");
  }
  // The directory was created by the current user, so as root it must be given to postgres before
  // initdb, running as postgres, can write in it.
  root_ = ::geteuid() == 0;
  if (root_) {
    const passwd* user = ::getpwnam("postgres");
    if (!user) throw std::runtime_error("no postgres user to run the server as");
    if (::chown(dir_.path().c_str(), user->pw_uid, user->pw_gid) != 0) {
      throw std::runtime_error("cannot hand " + dir_.path().string() + " to postgres");
    }
  }
  const std::string data = (dir_ / "data").string();
  auto initdb = asServerUser("initdb");
  initdb.insert(initdb.end(), {"-D", data, "-U", "postgres", "--auth=trust", "-E", "UTF8",
                               "--no-sync", "--no-instructions"});
  run(initdb);
  // Chosen just before the server starts, to keep the window in which another process could take
  // the port short.
  port_ = freePort();
  auto postgres = asServerUser("postgres");
  // fsync off: a test cluster that loses power has nothing worth keeping.
  postgres.insert(postgres.end(),
                  {"-D", data, "-p", std::to_string(port_), "-k", dir_.path().string(), "-c",
                   "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c",
                   "synchronous_commit=off", "-c", "full_page_writes=off", "-c",
                   "max_connections=300", "-c", "logging_collector=off"});
  // The server logs to standard error; through a shell it reaches the output we wait on.
  std::string line;
  // Each word is single-quoted so that paths with spaces stay one argument. exec puts the server
  // in the shell's place, so the Process signalled later is the server itself, and 2>&1 puts its
  // log on the output that is watched.
  for (const auto& word : postgres) line += "'" + word + "' ";
  server_ = std::make_unique<Process>("/bin/sh", std::vector<std::string>{"-c", "exec " + line + "2>&1"});
  if (!server_->waitForOutput("database system is ready to accept connections", 60s)) {
    throw std::runtime_error("PostgreSQL did not start: " + server_->output());
  }
}

// Only a server that was started and is still running is stopped. The wait is bounded at 30 s.
PostgresCluster::~PostgresCluster() {
  if (server_ && server_->running()) {
    server_->signal(SIGINT);  // fast shutdown: sessions end, shared memory is given back
    server_->wait(30s);
  }
}

// Each call increments the counter, so names run test1, test2 and so on. The database is created
// through a connection to the default "postgres" database.
std::string PostgresCluster::newDatabase() {
  const std::string base = "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/";
  const std::string name = "test" + std::to_string(++databases_);
  PostgresDatabase::open(base + "postgres")->script("CREATE DATABASE " + name);
  return base + name;
}

// A function-local static: built on the first call, so a program that never asks starts no server,
// and destroyed at program exit.
PostgresCluster& PostgresCluster::shared() {
  static PostgresCluster cluster;
  return cluster;
}

}  // namespace nimbrel::cloud::test
