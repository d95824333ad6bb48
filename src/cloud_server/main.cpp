// nimbrel-cloud: the service hosts enrol with, owners claim them into, and clients reach them
// through (the relay). See README.md, "Running your own cloud".

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>

#include "base/clock.hpp"
#include "base/descriptor_limit.hpp"
#include "base/program_help.hpp"
#include "base/version.hpp"
#include "cloud_server/command_line.hpp"
#include "cloud_server/event_log.hpp"
#include "cloud_server/request.hpp"
#include "cloud_server/secrets.hpp"
#include "cloud_server/server.hpp"
#include "cloud_server/sql_store.hpp"
#include "cloud_server/usage.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace nimbrel::cloud;

namespace {

// The SQLite file's name inside the data directory.
constexpr const char* kDatabaseName = "nimbrel-cloud.db";

// The data directory, made (private to its owner) when `create` and missing.
fs::path dataDirectory(const std::string& dir, bool create) {
  const fs::path path(dir);
  std::error_code error;
  // An existing directory is used as it is, whatever its permissions.
  if (fs::is_directory(path, error)) return path;
  if (!create) throw StoreError("no nimbrel-cloud data in " + dir + " (the directory does not exist)");
  fs::create_directories(path, error);
  if (error) throw StoreError("cannot create " + dir + ": " + error.message());
  // A failure to set permissions is ignored. The umask of 077 set in main already keeps a new
  // directory to its owner.
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, error);
  return path;
}

// The store the command line names: PostgreSQL (--store), or the SQLite file in --data.
std::unique_ptr<SqlStore> openStore(const CommandLine& line, bool create, bool check) {
  // --store takes precedence over --data. With PostgreSQL no directory is made or checked here.
  if (!line.store.empty()) return openPostgresStore(line.store);
  const std::string& dir = line.data;
  const fs::path file = dataDirectory(dir, create) / kDatabaseName;
  std::error_code error;
  // Commands other than serve and account add never create an empty database; they report the
  // missing file instead.
  if (!create && !fs::exists(file, error)) {
    throw StoreError("no nimbrel-cloud data in " + dir + " (no " + kDatabaseName +
                     "; start the service or add an account first)");
  }
  // `check` is true only when serve opens the store; the command-line tools pass false.
  return openSqliteStore(file, SqliteDatabase::Options{true, 5000, check});
}

// The machine's host name up to its first dot, the default instance id.
std::string machineName() {
  // The buffer is zeroed and gethostname gets one byte less than its size, so the name stays
  // terminated even when truncated. Example: "web1.example.org" gives "web1". A failed call, or a
  // short name that isInstanceId rejects, gives "nimbrel-cloud".
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "nimbrel-cloud";
  std::string text(name);
  text = text.substr(0, text.find('.'));
  return isInstanceId(text) ? text : "nimbrel-cloud";
}

std::string timeText(double seconds) {
  // Zero or less is shown as "never". Otherwise the time is UTC to the minute, e.g. 86400 gives
  // "1970-01-02 00:00".
  if (seconds <= 0) return "never";
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &utc);
  return text;
}

// Every connection takes a descriptor: the soft limit goes up to the hard one, and the
// connection cap down to what that allows (with room for the database and the listener).
void fitConnectionsToDescriptors(Limits& limits) {
  if (const std::string problem = nimbrel::raiseDescriptorLimit(); !problem.empty()) {
    logEvent(nimbrel::LogLevel::warning, "couldn't raise the open-files limit: " + problem);
  }
  rlimit files{};
  // The limit is read after the attempt to raise it, so the cap fits whatever limit is actually in
  // force.
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return;
  constexpr rlim_t kReserve = 64;
  // An unlimited soft limit leaves the caps as they are.
  if (files.rlim_cur == RLIM_INFINITY) return;
  // Example: a soft limit of 1024 leaves 960 usable, so maxConnections drops from 4096 to 960 and
  // the per-address 256 stays. A limit of 64 or less leaves 1.
  const rlim_t usable = files.rlim_cur > kReserve ? files.rlim_cur - kReserve : 1;
  if (static_cast<rlim_t>(limits.maxConnections) > usable) {
    limits.maxConnections = static_cast<int>(usable);
    logEvent("at most " + std::to_string(limits.maxConnections) +
             " open connections: the open-files limit is " + std::to_string(files.rlim_cur));
  }
  // The per-address cap never exceeds the total, even when the total was not lowered.
  limits.maxConnectionsPerAddress = std::min(limits.maxConnectionsPerAddress, limits.maxConnections);
}

// One service per data directory: a second one would hand out the same hosts twice. The lock
// is held through the returned descriptor.
int lockDataDirectory(const std::string& data) {
  const fs::path dir = dataDirectory(data, true);
  const std::string lockPath = (dir / "serve.lock").string();
  // flock ties the lock to this open descriptor. It lasts until serve closes lockFd after the
  // server has stopped, or until the process exits. O_CLOEXEC keeps it out of any child process.
  const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    throw StoreError("another nimbrel-cloud is serving " + data);
  }
  return lockFd;
}

// TLS 1.2 and later with the certificate chain and key in the given files.
std::shared_ptr<asio::ssl::context> tlsContext(const std::string& cert, const std::string& key) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  // SSLv2, SSLv3, TLS 1.0 and TLS 1.1 are turned off.
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1);
  try {
    context->use_certificate_chain_file(cert);
  } catch (const std::exception& e) {
    // Load failures are rethrown as invalid_argument, so main exits with status 2 and names the
    // file.
    throw std::invalid_argument("cannot load the certificate " + cert + ": " + e.what());
  }
  try {
    context->use_private_key_file(key, asio::ssl::context::pem);
  } catch (const std::exception& e) {
    throw std::invalid_argument("cannot load the private key " + key + ": " + e.what());
  }
  return context;
}

int serve(const CommandLine& line) {
  // Steps run in order: the listen address, the TLS files and the plain-HTTP check. Only then come
  // the directory lock, the limits and the store, so a bad argument fails before anything is
  // locked or opened.
  const auto where = parseListenAddress(line.listen);
  if (!where) {
    throw std::invalid_argument("--listen takes ADDRESS:PORT (an IPv6 address in brackets), not \"" +
                                line.listen + "\"");
  }
  // The certificate and key: given, or the credentials systemd passes the service
  // (LoadCredential=cert:… and key:…), so that the key need not be readable by its user.
  std::string certFile = line.cert, keyFile = line.key;
  if (certFile.empty()) {
    // The systemd credentials are used only when --cert is not given and both the cert and key
    // files exist.
    if (const char* credentials = std::getenv("CREDENTIALS_DIRECTORY")) {
      const std::filesystem::path dir = credentials;
      std::error_code ignored;
      if (std::filesystem::exists(dir / "cert", ignored) && std::filesystem::exists(dir / "key", ignored)) {
        certFile = (dir / "cert").string();
        keyFile = (dir / "key").string();
      }
    }
  }
  const bool tls = !certFile.empty();
  // Plain HTTP is accepted only on a loopback address or with --insecure.
  if (!tls && !where->loopback && !line.insecure) {
    throw std::invalid_argument(
        "refusing plain HTTP on " + line.listen +
        ": tokens would cross the network in the clear. Give --cert and --key, or --insecure "
        "when a TLS proxy in front of the service takes care of it");
  }
  // Only a data directory is locked; with an empty --data there is no lock, and lockFd stays -1.
  const int lockFd = line.data.empty() ? -1 : lockDataDirectory(line.data);

  CloudServer::Options options;
  options.listen = line.listen;
  options.publicUrl = line.publicUrl;
  options.instanceId = line.instanceId.empty() ? machineName() : line.instanceId;
  options.clusterStore = line.store;  // instances on one PostgreSQL store hear each other
  options.proxyProtocol = line.proxyProtocol;
  // Zero or less keeps the default from Limits.
  if (line.maxSessionsPerHost > 0) options.limits.maxSessionsPerHost = line.maxSessionsPerHost;
  if (line.relayTokenLifetime > 0) options.limits.relayTokenLifetime = line.relayTokenLifetime;
  fitConnectionsToDescriptors(options.limits);
  if (tls) options.tls = tlsContext(certFile, keyFile);

  auto store = openStore(line, true, true);
  const int version = store->schemaVersion();
  const std::string storeName = store->database().describe();
  asio::io_context io(1);
  asio::signal_set reloads(io, SIGHUP);  // caught before anything can send it
  auto server = CloudServer::create(io.get_executor(), std::move(store), options);
  server->start();
  const std::string host = where->address.find(':') != std::string::npos
                               ? "[" + where->address + "]"
                               : where->address;
  logEvent("nimbrel-cloud listening on " + host + ":" + std::to_string(server->port()) + " (" +
           (tls ? "https" : "http") + "), instance " + options.instanceId + ", data in " + storeName + " (schema " +
           std::to_string(version) + ")");

  asio::signal_set signals(io, SIGTERM, SIGINT);
  // On SIGTERM or SIGINT the pending SIGHUP wait is cancelled, so nothing else keeps io busy. io
  // stops only once the server's stop has called back.
  signals.async_wait([&](boost::system::error_code error, int number) {
    if (error) return;
    logEvent(std::string("stopping (") + (number == SIGTERM ? "SIGTERM" : "SIGINT") + ")");
    reloads.cancel();
    server->stop([&io] { io.stop(); });
  });
  // SIGHUP reads the certificate and key again (a renewed certificate): new connections get
  // them, open ones and their relayed sessions go on with the old. A pair that does not load
  // leaves the old in use.
  std::function<void()> awaitReload = [&] {
    reloads.async_wait([&](boost::system::error_code error, int) {
      if (error) return;
      if (!tls) {
        logEvent("SIGHUP: there is no certificate to reload (plain HTTP)");
      } else {
        try {
          server->replaceTls(tlsContext(certFile, keyFile));
          logEvent("reloaded the certificate " + certFile + " and its key");
        } catch (const std::exception& e) {
          logEvent(nimbrel::LogLevel::error,
                   std::string("kept the certificate in use: ") + e.what());
        }
      }
      awaitReload();
    });
  };
  awaitReload();
  ::signal(SIGPIPE, SIG_IGN);
  io.run();
  server.reset();  // joins the worker and closes the database
  logEvent("stopped");
  // The lock is released only after the server and its database are closed.
  if (lockFd >= 0) ::close(lockFd);
  return 0;
}

int accountAdd(const CommandLine& line) {
  auto store = openStore(line, true, false);
  // Only the token's hash is stored. The token itself is printed once here and cannot be shown
  // again.
  const std::string token = randomToken();
  const Account account =
      store->addAccount(line.name, line.email, tokenHash(token), nimbrel::systemSeconds(),
                        line.isOperator);
  std::printf("%s %s created. Its token, shown only this once:\n%s\n",
              account.isOperator ? "Operator account" : "Account", quote(account.name).c_str(),
              token.c_str());
  return 0;
}

int claim(const CommandLine& line) {
  auto store = openStore(line, false, false);
  const auto account = store->accountByName(line.account);
  if (!account) throw StoreError("no account named " + quote(line.account));
  // The typed code is normalised before lookup; text that normalises to nothing is refused as not
  // a claim code.
  const auto code = normaliseClaimCode(line.code);
  if (!code) throw std::invalid_argument("\"" + line.code + "\" is not a claim code (XXXX-XXXX)");
  const ClaimResult result =
      store->claim(*code, account->id, newHostId(), nimbrel::systemSeconds());
  switch (result.state) {
    case ClaimResult::State::unknown:
      throw StoreError("no computer is waiting with the code " + *code);
    case ClaimResult::State::expired:
      throw StoreError("the code " + *code + " has expired; the computer shows a new one");
    case ClaimResult::State::taken:
      throw StoreError("the code " + *code + " has been used already");
    case ClaimResult::State::claimed:
      break;
  }
  for (const auto& old : result.replacedHostIds) {
    std::printf("Removed %s: the same computer enrolled again.\n", old.c_str());
  }
  for (const auto& other : result.keptHostIds) {
    std::printf("Kept %s: it has the same local id, but the new enrolment did not prove to be "
                "that computer. Remove whichever is not yours.\n",
                other.c_str());
  }
  std::printf("Claimed %s %s into account %s.\n", result.host.id.c_str(),
              quote(result.host.name).c_str(), quote(account->name).c_str());
  return 0;
}

int hosts(const CommandLine& line) {
  auto store = openStore(line, false, false);
  // Without --account, accountId stays 0 when passed to the store.
  std::int64_t accountId = 0;
  if (!line.account.empty()) {
    const auto account = store->accountByName(line.account);
    if (!account) throw StoreError("no account named " + quote(line.account));
    accountId = account->id;
  }
  const auto list = store->hosts(accountId);
  if (list.empty()) {
    std::printf("No computers.\n");
    return 0;
  }
  std::printf("%-22s %-24s %-8s %-16s %s\n", "ID", "NAME", "OS", "LAST RELAY TOKEN", "LOCAL ID");
  for (const auto& host : list) {
    std::printf("%-22s %-24s %-8s %-16s %s\n", host.id.c_str(), quote(host.name).c_str(),
                host.os.c_str(), timeText(host.lastSeen).c_str(), host.localId.c_str());
  }
  return 0;
}

int remove(const CommandLine& line) {
  auto store = openStore(line, false, false);
  // A malformed id is rejected before the store is asked. It gets the same message as an id the
  // store does not know.
  if (!isHostId(line.hostId) || !store->removeHost(line.hostId, 0, nimbrel::systemSeconds())) {
    throw StoreError("no computer " + line.hostId);
  }
  std::printf("Removed %s; a running service cuts it off within a second.\n", line.hostId.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line;
  try {
    // STATE_DIRECTORY is passed to the parser along with the arguments, or empty when unset.
    const char* state = std::getenv("STATE_DIRECTORY");
    line = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc), state ? state : "");
  } catch (const std::exception& e) {
    // Exit status 2 is for an unusable command line or invalid arguments, 1 for any other failure
    // and 0 for success.
    std::fprintf(stderr, "nimbrel-cloud: %s\nTry \"nimbrel-cloud --help\" for the commands.\n",
                 e.what());
    return 2;
  }
  if (line.command == CommandLine::Command::help) {
    std::fputs(nimbrel::helpText(cloudHelp()).c_str(), stdout);
    return 0;
  }
  if (line.command == CommandLine::Command::version) {
    std::fputs(nimbrel::versionText("nimbrel-cloud", nimbrel::hostVersion()).c_str(), stdout);
    return 0;
  }
  ::umask(077);  // the database holds token hashes: nobody else reads it
  try {
    switch (line.command) {
      case CommandLine::Command::serve:
        // Only serve writes events to standard output; the other commands print their own results.
        logEventsToStandardOutput();
        return serve(line);
      case CommandLine::Command::accountAdd:
        return accountAdd(line);
      case CommandLine::Command::claim:
        return claim(line);
      case CommandLine::Command::hosts:
        return hosts(line);
      case CommandLine::Command::remove:
        return remove(line);
      case CommandLine::Command::help:
      case CommandLine::Command::version:
        break;
    }
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "nimbrel-cloud: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nimbrel-cloud: %s\n", e.what());
    return 1;
  }
  return 0;
}
