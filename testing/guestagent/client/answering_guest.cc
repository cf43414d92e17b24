/*
 * Serves one end of a socket pair on a background thread while the test uses a client on the
 * other. Each decoded request is recorded and gets a copy of the current reply under mu_, so the
 * test may call Reply and Seen while the thread runs.
 */
#include "testing/guestagent/client/answering_guest.h"

#include <gtest/gtest.h>

#include <utility>

#include "agent/guestfirmware/fd_stream.h"
#include "agent/guestfirmware/frame.h"
#include "testing/socket_pair.h"

namespace pelmor::testing {

AnsweringGuest::AnsweringGuest() {
  const auto [host_end, guest_end] = StreamSocketPair();
  client = std::make_unique<guestagent::Client>(
      std::make_unique<guestfirmware::FdStream>(host_end, "host"));
  stream_ = std::make_unique<guestfirmware::FdStream>(guest_end, "guest");
  // Started last, because Serve uses stream_ at once.
  thread_ = std::jthread([this] { Serve(); });
}

AnsweringGuest::~AnsweringGuest() {
  // If the test moved the client away, this does nothing. Closing the stream then ends a blocked
  // read, so the thread can be joined.
  client.reset();
  stream_->Close();
}

void AnsweringGuest::Reply(std::string payload, std::string error) {
  std::lock_guard lock(mu_);
  reply_ = guestfirmware::Response{0, std::move(error), base::RawJson{std::move(payload)}};
}

std::vector<SeenRequest> AnsweringGuest::Seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

void AnsweringGuest::Serve() {
  for (;;) {
    base::Result<std::string> body =
        guestfirmware::ReadFrame(base::Context::Background(), *stream_);
    if (!body) return;
    base::Result<guestfirmware::Request> request = base::DecodeJson<guestfirmware::Request>(*body);
    if (!request) return;
    guestfirmware::Response response;
    {
      std::lock_guard lock(mu_);
      seen_.push_back({request->verb, request->payload.text});
      response = reply_;
    }
    // The stored reply has id 0 and takes the request's id here.
    response.id = request->id;
    if (!guestfirmware::WriteFrame(base::Context::Background(), *stream_,
                                   base::EncodeJson(response).value()))
      return;
  }
}

}  // namespace pelmor::testing
