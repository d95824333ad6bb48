#pragma once

// The service's small coroutine and clock helpers: its store work runs on a worker pool so that
// a disk sync never holds up the network strand.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace nimbrel::cloud {

namespace asio = boost::asio;

// Seconds as a timer's duration.
inline std::chrono::steady_clock::duration seconds(double value) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(value));
}

// Seconds since the epoch.
inline double systemNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Runs `work` on the worker pool and resumes the caller on its own executor with the result
// (or what `work` threw).
template <typename R>
asio::awaitable<R> onWorker(asio::thread_pool& pool, std::function<R()> work) {
  auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                              void(std::exception_ptr, std::optional<R>)>(
      [&pool](auto handler, std::function<R()> job) {
        auto resumeOn = asio::get_associated_executor(handler);
        asio::post(pool, [handler = std::move(handler), job = std::move(job), resumeOn]() mutable {
          std::exception_ptr error;
          std::optional<R> value;
          try {
            value.emplace(job());
          } catch (...) {
            error = std::current_exception();
          }
          asio::post(resumeOn,
                     [handler = std::move(handler), error, value = std::move(value)]() mutable {
                       std::move(handler)(error, std::move(value));
                     });
        });
      },
      asio::use_awaitable, std::move(work));
  co_return std::move(*result);
}

}  // namespace nimbrel::cloud
