// Coroutine glue for the runtime. Include only from .cpp files that already use Asio.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "core/runtime.h"

namespace qb {

// Runs f on the blocking pool and resumes the awaiting coroutine on its own executor with f's
// result. The job runs to its end even when the awaiting side goes away. A cancellation of the
// await (a deadline's race, a terminal or partial signal) resumes the coroutine at once with
// operation_aborted; the job's result is then dropped when the job ends. The cancellation and the
// job's completion both act on the awaiting side's executor, so exactly one of them resumes it.
//
// With g++ 12, never put a temporary that has a destructor inside a co_await expression (for
// example a lambda with captures passed straight to this function): when the coroutine is
// destroyed while suspended there, the compiler destroys that temporary twice. Name it first.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> spawn_blocking(BlockingPool& pool, F f) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R>, "blocking jobs return a value");
  using Signature = void(boost::system::error_code, std::optional<R>);
  auto waiting = asio::async_initiate<decltype(asio::use_awaitable), Signature>(
      [&pool](auto handler, F job) {
        using H = decltype(handler);
        // The awaiting side, until the first of the job's end and a cancellation takes it. Held
        // by the job and by whatever is posted, never by the cancellation slot: the slot lives in
        // the awaiting coroutine, which the handler owns.
        auto waiter = std::make_shared<std::optional<H>>(std::move(handler));
        auto ex = asio::get_associated_executor(**waiter);
        auto resume = [](std::optional<H>& w, boost::system::error_code ec, std::optional<R> r) {
          if (!w) return;
          H done = std::move(*w);
          w.reset();
          asio::get_associated_cancellation_slot(done).clear();
          std::move(done)(ec, std::move(r));
        };
        auto slot = asio::get_associated_cancellation_slot(**waiter);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<std::optional<H>>(waiter), ex, resume](asio::cancellation_type type) {
            if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial)) ==
                asio::cancellation_type::none)
              return;
            auto w = weak.lock();
            if (!w) return;
            asio::post(ex, [w, resume] { resume(*w, asio::error::operation_aborted, std::nullopt); });
          });
        }
        auto work = std::make_shared<asio::executor_work_guard<decltype(ex)>>(ex);
        auto run = [waiter, ex, work, resume, job = std::make_shared<F>(std::move(job))]() mutable {
          std::optional<R> r((*job)());
          asio::post(ex, [waiter, resume, r = std::move(r)]() mutable { resume(*waiter, {}, std::move(r)); });
          work->reset();
        };
        // A pool that cannot take the job (no thread could be started) must not leave the
        // awaiting coroutine suspended for ever: the job then runs here.
        if (!pool.submit(run)) run();
      },
      asio::use_awaitable, std::move(f));
  std::optional<R> r = co_await std::move(waiting);
  co_return std::move(*r);
}

// Drives an awaitable to completion on the runtime's main context from the calling thread.
template <class T>
T block_on(Runtime& rt, boost::asio::awaitable<T> body) {
  namespace asio = boost::asio;
  std::optional<T> out;
  std::exception_ptr failure;
  // When the body is done the main context stops: tasks it left behind are dropped with the
  // runtime, as blocking jobs still running are waited for.
  asio::co_spawn(rt.main_context(), std::move(body), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out.emplace(std::move(v));
    rt.main_context().stop();
  });
  rt.main_context().restart();  // a previous body stopped it
  rt.main_context().run();
  if (failure) std::rethrow_exception(failure);
  if (!out) std::abort();  // the context was stopped from elsewhere before the body finished
  return std::move(*out);
}

}  // namespace qb
