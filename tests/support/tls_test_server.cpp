/*
 * Runs a loopback test server for TLS tests. The constructor loads the certificate into a TLS
 * context and binds a port chosen by the kernel. start() launches an accept thread, and it queues
 * accepted sockets for a pool of worker threads that hand each descriptor and its connection
 * number to the serve handler, then finish it. One mutex guards the queue, counters, open
 * descriptor list and worker list, and a condition variable wakes idle workers. stop() shuts every
 * socket down to unblock the threads, joins them within a limit, then closes whatever is left.
 */
#include "support/tls_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "core/owner_file.h"
#include "crypto/openssl_ptr.h"
#include "support/bounded_thread.h"

namespace qb::test {

struct TlsTestServer::Impl {
  TlsTestServerOptions options;
  TlsTestHandlers handlers;
  UniquePtr<SSL_CTX> ctx;
  UniqueFd listen_fd;
  std::uint16_t port = 0;
  BoundedThread acceptor;

  mutable std::mutex mu;
  std::condition_variable work_cv;
  std::atomic<bool> stopping{false};
  bool stopped = false;
  // Counts every accepted connection, refused ones included; served connections are numbered from
  // it, starting at 1.
  std::size_t connections = 0;
  std::vector<int> open_fds;  // accepted and not yet closed: shut down on stop
  // Accepted descriptors with their connection numbers, taken in arrival order.
  std::deque<std::pair<int, std::size_t>> pending;
  std::vector<BoundedThread> workers;
  // Workers currently blocked on work_cv.
  std::size_t idle_workers = 0;

  void accept_loop() {
    while (true) {
      // A failed accept falls through: once stopping is set the loop ends, otherwise it accepts
      // again.
      const int fd = ::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        // A reply written in several records must not wait on the client's delayed ACK.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      // admit runs without the lock; a refused connection is closed at once but still counted.
      if (fd >= 0 && handlers.admit && !handlers.admit()) {
        std::lock_guard lock(mu);
        ++connections;
        ::close(fd);
        if (stopping) return;
        continue;
      }
      std::lock_guard lock(mu);
      if (stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      open_fds.push_back(fd);
      pending.emplace_back(fd, ++connections);
      // A new thread starts only when queued connections outnumber idle workers and max_workers (0
      // means no cap) is not reached. Example: one idle worker and one queued connection leads to
      // a notify and no new thread.
      if (idle_workers >= pending.size() || (options.max_workers != 0 && workers.size() >= options.max_workers)) {
        work_cv.notify_one();
        continue;
      }
      try {
        workers.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // Out of threads: the connection waits for a running worker, or is refused without one.
        if (workers.empty()) {
          // With no worker at all, nothing would ever take this connection, so it is finished
          // straight away.
          finish(pending.back().first);
          pending.pop_back();
        }
        work_cv.notify_one();
      }
    }
  }

  void work() {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle_workers;
      work_cv.wait(lock, [&] { return stopping || !pending.empty(); });
      --idle_workers;
      // A worker leaves on stopping even with connections still queued; stop() closes those.
      if (stopping) return;
      const auto [fd, id] = pending.front();
      pending.pop_front();
      // serve runs unlocked, so the acceptor and other workers carry on meanwhile.
      lock.unlock();
      handlers.serve(fd, id);
      lock.lock();
      finish(fd);
    }
  }

  // Under the lock. Forgotten before it closes, so that stopping never touches a reused descriptor.
  void finish(int fd) {
    // With hold_finished the descriptor is only shut down and stays in open_fds, so its number
    // cannot be reused until stop() closes it.
    if (options.hold_finished) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    std::erase(open_fds, fd);
    ::close(fd);
  }
};

TlsTestServer::TlsTestServer(const TestCert& leaf, TlsTestServerOptions options) : impl_(std::make_unique<Impl>()) {
  // A client that leaves mid-write must not kill the test process.
  ::signal(SIGPIPE, SIG_IGN);
  impl_->options = options;
  impl_->ctx.reset(SSL_CTX_new(TLS_server_method()));
  if (!impl_->ctx) throw std::runtime_error("test server: TLS context");
  use_test_cert(impl_->ctx.get(), leaf);

  impl_->listen_fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!impl_->listen_fd.valid()) throw std::runtime_error("test server: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel pick; getsockname reads the chosen port back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const int on = 1;
  ::setsockopt(impl_->listen_fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(impl_->listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listen_fd.get(), SOMAXCONN) != 0 ||
      ::getsockname(impl_->listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("test server: bind/listen");
  }
  impl_->port = ntohs(addr.sin_port);
}

TlsTestServer::~TlsTestServer() { stop(); }

void TlsTestServer::start(TlsTestHandlers handlers) {
  impl_->handlers = std::move(handlers);
  // The raw Impl pointer is safe to hold only because stop() joins this thread before Impl goes
  // away.
  impl_->acceptor = BoundedThread([impl = impl_.get()] { impl->accept_loop(); });
}

void TlsTestServer::stop() {
  {
    std::lock_guard lock(impl_->mu);
    // The second call, from the destructor after an explicit stop, returns here.
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->stopping = true;
    // shutdown(2) wakes the threads blocked in accept and read; the descriptors are closed by their owners.
    ::shutdown(impl_->listen_fd.get(), SHUT_RDWR);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  // on_stop runs after the sockets are shut down and before the joins, outside the lock, so it can
  // unblock a handler.
  if (impl_->handlers.on_stop) impl_->handlers.on_stop();
  impl_->work_cv.notify_all();
  impl_->acceptor.join_or_abort(kTeardownLimit, "a test server's accept thread");
  // The acceptor is joined by now, so no worker can be added. Workers are joined outside the lock
  // because each needs it to finish.
  std::vector<BoundedThread> workers;
  {
    std::lock_guard lock(impl_->mu);
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join_or_abort(kTeardownLimit, "a test server's connection thread");
  // What is left was never served, or is held.
  for (int fd : impl_->open_fds) ::close(fd);
  impl_->open_fds.clear();
  impl_->pending.clear();
  impl_->listen_fd.reset();
}

std::uint16_t TlsTestServer::port() const { return impl_->port; }
SSL_CTX* TlsTestServer::tls_context() const { return impl_->ctx.get(); }

// Unlike tls_context(), this adds a reference that the caller must release.
SSL_CTX* TlsTestServer::tls_context_reference() const {
  SSL_CTX_up_ref(impl_->ctx.get());
  return impl_->ctx.get();
}

bool TlsTestServer::stopping() const { return impl_->stopping; }

std::size_t TlsTestServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

}  // namespace qb::test
