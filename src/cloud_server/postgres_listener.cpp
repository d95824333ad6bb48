/*
 * Runs a thread of its own that keeps a separate libpq connection LISTENing on one channel and
 * passes each notification's payload to the callback. The thread waits with poll on both the
 * connection's socket and an eventfd. The destructor sets stopping_ and then writes to the
 * eventfd, which wakes the thread from any wait. Failed connections are retried after a growing
 * pause, and the outage and the recovery are each logged once.
 */
#include "cloud_server/postgres_listener.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "cloud_server/event_log.hpp"

namespace nimbrel::cloud {

namespace {

struct ConnectionDeleter {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, ConnectionDeleter>;

std::string firstLine(const char* text) {
  std::string out = text ? text : "";
  return out.substr(0, out.find('\n'));
}

}  // namespace

PostgresListener::PostgresListener(std::string url, std::string channel,
                                   std::function<void(const std::string&)> onMessage)
    : url_(std::move(url)), channel_(std::move(channel)), onMessage_(std::move(onMessage)) {
  // The eventfd is created before the thread starts, since run polls it from the start.
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

PostgresListener::~PostgresListener() {
  stopping_ = true;
  const std::uint64_t one = 1;
  // The write wakes whichever poll the thread is in. stopping_ was set first, so the thread sees
  // it once woken.
  [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
  thread_.join();
  ::close(wake_);
}

void PostgresListener::run() {
  int pause = 0;            // seconds before the next attempt
  bool reportedOutage = false;
  while (!stopping_) {
    if (pause > 0) {
      pollfd wait{wake_, POLLIN, 0};
      ::poll(&wait, 1, pause * 1000);
      if (stopping_) break;
    }
    const char* keys[] = {"dbname", "application_name", nullptr};
    const char* values[] = {url_.c_str(), "nimbrel-cloud listener", nullptr};
    Connection connection(PQconnectdbParams(keys, values, 1));
    std::string why;
    if (PQstatus(connection.get()) == CONNECTION_OK) {
      const std::string listen = "LISTEN " + channel_;
      PGresult* result = PQexec(connection.get(), listen.c_str());
      if (PQresultStatus(result) != PGRES_COMMAND_OK) why = firstLine(PQresultErrorMessage(result));
      PQclear(result);
    } else {
      why = firstLine(PQerrorMessage(connection.get()));
    }
    if (!why.empty()) {
      if (!reportedOutage) logEvent(LogLevel::warning, "cannot hear the other instances (" + why + "); trying again");
      reportedOutage = true;
      // The pause runs 0→1, 1→2, 2→4, 4→8, then 8→10 and stays at 10. After a successful LISTEN it
      // resets to 1, so the next reconnect waits one second.
      pause = std::clamp(pause * 2, 1, 10);
      continue;
    }
    if (reportedOutage) logEvent("hearing the other instances again");
    reportedOutage = false;
    pause = 1;
    listening_ = true;
    while (!stopping_) {
      pollfd waits[2] = {{PQsocket(connection.get()), POLLIN, 0}, {wake_, POLLIN, 0}};
      // A failed poll, for example one interrupted by a signal, is simply retried.
      if (::poll(waits, 2, -1) < 0) continue;
      if (stopping_) break;
      // PQconsumeInput reads whatever arrived. A false result means the connection is broken, and
      // the outer loop connects again.
      if (!PQconsumeInput(connection.get())) {
        logEvent(LogLevel::warning, "lost the connection that hears the other instances (" +
                 firstLine(PQerrorMessage(connection.get())) + "); making it again");
        break;
      }
      while (PGnotify* notice = PQnotifies(connection.get())) {
        // The payload is copied before PQfreemem releases the notice.
        const std::string message = notice->extra ? notice->extra : "";
        PQfreemem(notice);
        try {
          // A throwing handler is logged and skipped, so one bad message does not stop the
          // listener.
          onMessage_(message);
        } catch (const std::exception& e) {
          logEvent(LogLevel::warning, std::string("a message from another instance failed: ") + e.what());
        }
      }
    }
  }
}

}  // namespace nimbrel::cloud
