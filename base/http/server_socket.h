// The server's socket types, and the calls on its sockets that asio does not make for it: the
// system's half (server_socket_linux.cc, server_socket_windows.cc). Sockets travel as ints, as
// base's connections carry them (a Windows SOCKET fits, sign-extended).
#pragma once

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmor::http::internal {

using Protocol = boost::asio::generic::stream_protocol;
using LoopExecutor = boost::asio::io_context::executor_type;
// A connection's work is serialised on a strand of its loop, which several threads run.
using Executor = boost::asio::strand<LoopExecutor>;
using Socket = boost::asio::basic_stream_socket<Protocol, Executor>;
using Acceptor = boost::asio::basic_socket_acceptor<Protocol, LoopExecutor>;

// A stream socket of `family` for a listener, which no child ever holds; a TCP one may bind its
// port again while old connections linger in TIME_WAIT, and only this socket may hold it.
base::Result<int> OpenListenSocket(int family, int protocol);
void CloseSocket(int socket);
// The error of a socket call as base words it ("bind: address already in use"); `code` is
// asio's system_category value, errno on Linux and a Winsock code on Windows.
base::Error SocketError(int code, std::string_view op);

// Hands each connection `acceptor` receives to `take`, as a socket on the strand `next` gives
// and which no child holds, until the acceptor closes. A failure the system may get over (out of
// descriptors) waits a little and goes on.
void AcceptEach(Acceptor& acceptor, Protocol protocol, std::function<Executor()> next,
                std::function<void(Socket)> take);

// Calls AcceptEach again shortly, unless the acceptor closes meanwhile.
inline void AcceptSoon(Acceptor& acceptor, Protocol protocol, std::function<Executor()> next,
                       std::function<void(Socket)> take) {
  using Timer = boost::asio::basic_waitable_timer<
      std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>, LoopExecutor>;
  auto timer = std::make_shared<Timer>(acceptor.get_executor(), std::chrono::milliseconds(10));
  timer->async_wait([&acceptor, protocol, next = std::move(next), take = std::move(take),
                     timer](boost::system::error_code) mutable {
    if (acceptor.is_open()) AcceptEach(acceptor, protocol, std::move(next), std::move(take));
  });
}

// Sends what of `head` and then `body` the socket takes now, without waiting; the bytes sent.
// Fails when the connection is broken.
base::Result<size_t> SendNow(int socket, std::string_view head, std::string_view body);
// Ends every read and write in progress on the socket; from any thread.
void Break(int socket);

}  // namespace pelmor::http::internal
