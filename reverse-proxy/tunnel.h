// An upgraded connection (a WebSocket): bytes copied both ways until either side ends, with no
// limit of time. Every step runs on the client connection's event loop thread.
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <memory>

namespace pelmor::reverseproxy {

// The two overloads let close() reach the TCP socket whether or not the client speaks TLS.
inline boost::asio::ip::tcp::socket& lowest(boost::asio::ip::tcp::socket& socket) { return socket; }
inline boost::asio::ip::tcp::socket& lowest(
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream) {
  return stream.next_layer();
}

// `Client` is a TCP socket or a TLS stream over one. The tunnel must be owned by a shared_ptr
// before Start(), as pump() calls shared_from_this(). After that the pending handlers keep it
// alive, and `keep_` is released once both directions have ended.
template <typename Client>
class Tunnel : public std::enable_shared_from_this<Tunnel<Client>> {
 public:
  static constexpr size_t kPiece = 64 << 10;

  // `keep` lives as long as the tunnel (the client connection's registration).
  Tunnel(std::shared_ptr<Client> client, boost::asio::ip::tcp::socket upstream,
         std::shared_ptr<void> keep)
      : client_(std::move(client)), upstream_(std::move(upstream)), keep_(std::move(keep)) {}

  void Start() {
    pump(*client_, upstream_, to_upstream_);
    pump(upstream_, *client_, to_client_);
  }

 private:
  using ErrorCode = boost::system::error_code;

  // Reads a piece, writes all of it, then starts over. The next read waits for the write, so the
  // buffer is not overwritten while in use, and a slow receiver holds its sender back.
  template <typename From, typename To>
  void pump(From& from, To& to, std::array<char, kPiece>& buffer) {
    from.async_read_some(boost::asio::buffer(buffer), [self = this->shared_from_this(), &from, &to,
                                                       &buffer](ErrorCode ec, size_t n) {
      // End of stream arrives as an error too, so one side finishing ends both directions.
      if (ec) return self->close();
      boost::asio::async_write(to, boost::asio::buffer(buffer.data(), n),
                               [self, &from, &to, &buffer](ErrorCode ec, size_t) {
                                 if (ec) return self->close();
                                 self->pump(from, to, buffer);
                               });
    });
  }

  // Closing both sockets makes the other direction's pending step fail, which leads here a second
  // time; the errors of that repeat are dropped.
  void close() {
    ErrorCode ignored;
    lowest(*client_).shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    lowest(*client_).close(ignored);
    upstream_.close(ignored);
  }

  std::shared_ptr<Client> client_;
  boost::asio::ip::tcp::socket upstream_;
  std::shared_ptr<void> keep_;
  std::array<char, kPiece> to_upstream_{};
  std::array<char, kPiece> to_client_{};
};

}  // namespace pelmor::reverseproxy
