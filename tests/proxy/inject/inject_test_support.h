// What the injection tests share: a coroutine run to its end on a context of its own, and a
// result's error as the text the agent and the log see.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "proxy/http/http_types.h"

namespace qb::test {

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out.emplace(std::move(v));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

template <class T>
std::string error_text(const ProxyResult<T>& r) {
  return r ? std::string("<ok>") : r.error().display();
}

}  // namespace qb::test
