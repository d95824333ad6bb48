// A host for the DNS-SD test: two direct servers advertising the same name, driven by
// commands on standard input ("rename NAME", "quit"). Log lines go to standard output.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <iostream>
#include <thread>

#include "base/log.hpp"
#include "net/direct_server.hpp"

using namespace nimbrel;

int main() {
  // Each log line is written with a LOG prefix and flushed by endl, so a process reading standard
  // output sees it at once.
  setLogSink([](LogChannel, LogLevel, std::string_view text) { std::cout << "LOG " << text << std::endl; });
  boost::asio::io_context io;
  // The work guard keeps io.run from returning while no work is queued yet.
  auto work = boost::asio::make_work_guard(io);
  std::thread thread([&] { io.run(); });

  const std::string id = "7f3a9c0011223344";
  const std::string name = "Studio: Lab's Box!";
  // Both servers share one name and one id. Accepted connections are discarded.
  auto first = DirectServer::create(io.get_executor(), [](auto) {});
  auto second = DirectServer::create(io.get_executor(), [](auto) {});
  first->setStateHandler([](const ListenerState& s) { std::cout << "STATE first " << describe(s) << std::endl; });
  second->setStateHandler([](const ListenerState& s) { std::cout << "STATE second " << describe(s) << std::endl; });
  // Port 0 lets each server take its own free port.
  first->start(0, name, id, true);
  second->start(0, name, id, true);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "ports") {
      std::cout << "PORTS " << first->localPort() << " " << second->localPort() << std::endl;
    } else if (line.rfind("rename ", 0) == 0) {
      // Renaming restarts only the first server, on its current port, with the new name and the
      // same id.
      first->start(first->localPort(), line.substr(7), id, true);
    } else if (line == "quit") {
      break;
    }
  }
  // The servers are released while the io thread still runs. Only then is the guard dropped, the
  // context stopped and the thread joined, and BYE is printed last.
  first.reset();
  second.reset();
  work.reset();
  io.stop();
  thread.join();
  std::cout << "BYE" << std::endl;
}
