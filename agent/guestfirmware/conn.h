// The host's end of the control channel: requests matched to responses by id over one stream,
// with any number of callers at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "agent/guestfirmware/frame.h"
#include "agent/guestfirmware/protocol.h"
#include "agent/guestfirmware/stream.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace pelmor::guestfirmware {

// Wrapped by every failure after which the channel cannot be used again; callers reconnect.
inline constexpr base::Sentinel kErrChannelDown{"guestfirmware: control channel down"};

// A guest that lets this many calls run into their deadline within the window is taken for hung.
inline constexpr size_t kMissLimit = 3;
inline constexpr base::Duration kMissWindow = std::chrono::seconds(60);

// Stands for "no payload" as a call's argument and "ignore the payload" as its reply.
struct None {};
inline constexpr None kNone{};

class Conn {
 public:
  // Takes the connected stream. Request ids continue from the wall clock's nanoseconds since 1970,
  // so that a reconnected channel never reuses an id the guest may still be serving. Sends
  // nothing and starts no thread: the callers read the responses themselves, one at a time, so
  // that the answer to a lone call reaches it without another thread's wake-up.
  explicit Conn(std::unique_ptr<Stream> stream, base::Clock& clock = base::RealClock());
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends `verb` with `arg` as payload (kNone: no payload key) and waits for its response, the end
  // of `ctx` or the end of the channel. A guest's error comes back as an error of exactly its
  // text; a payload decodes into `reply` (kNone: ignored), which is left alone when the guest sent
  // none. Thread-safe.
  template <typename Arg, typename Reply>
  base::Status Call(const base::Context& ctx, std::string_view verb, const Arg& arg, Reply& reply);

  template <typename Arg>
  base::Status Call(const base::Context& ctx, std::string_view verb, const Arg& arg) {
    None ignored;
    return Call(ctx, verb, arg, ignored);
  }
  base::Status Call(const base::Context& ctx, std::string_view verb) {
    return Call(ctx, verb, kNone);
  }

  // Closes the stream; every waiting and later call fails with the channel down.
  void Close();

 private:
  struct Slot;
  struct Miss {
    base::SteadyTime at;
    std::string verb;
  };

  // The response's payload text ("" when it has none), or the call's error.
  base::Result<std::string> Exchange(const base::Context& ctx, std::string_view verb,
                                     std::optional<std::string> payload);
  // Writes one request frame within `ctx`; `written` counts the bytes that went out.
  base::Status WriteRequest(const base::Context& ctx, uint64_t id, std::string_view verb,
                            std::string payload, size_t& written);
  // The writer's turn, waited for within `ctx`, so that a caller behind a stuck write leaves at
  // its own deadline.
  base::Status TakeWriteTurn(const base::Context& ctx);
  void GiveWriteTurn();
  // The caller's context ended before its answer came: the miss bookkeeping, then the cancel
  // (only for a request the guest may have seen) or the channel-down verdict.
  base::Error GiveUp(std::unique_lock<std::mutex>& lock, const base::Context& ctx,
                     std::string_view verb, uint64_t id, bool sent);
  void SendCancel(uint64_t id);
  // The reader's turn, taken by a waiting caller under mu_ (held on return): reads one frame and
  // hands its response to the call it answers. False when the read ended with the caller's
  // context; a failure of the stream or its framing downs the channel.
  bool ReadOne(std::unique_lock<std::mutex>& lock, const base::Context& ctx, const Slot& own);
  // Under mu_: the channel is down for `cause`; every waiting call fails.
  void FailAll(const base::Error& cause);
  // Under mu_: records a miss; the misses within the window when they reach the limit.
  std::optional<std::vector<Miss>> Missed(std::string_view verb, base::SteadyTime now);

  std::unique_ptr<Stream> stream_;
  base::Clock& clock_;
  // One frame at a time on the stream; never held with mu_.
  std::mutex write_mu_;
  std::condition_variable write_turn_;
  bool writing_ = false;

  std::mutex mu_;
  uint64_t next_id_;  // the last id handed out
  std::map<uint64_t, std::shared_ptr<Slot>> pending_;
  // A caller is reading; the others wait on their slots, and the reader wakes one of them to
  // take over when it leaves.
  bool reading_ = false;
  FrameReader frames_;  // used only by the caller whose turn it is
  std::vector<Miss> misses_;
  bool alive_ = false;  // a frame has come from the guest
  std::optional<base::Error> read_err_;
  std::optional<base::Error> closed_for_;
};

template <typename Arg, typename Reply>
base::Status Conn::Call(const base::Context& ctx, std::string_view verb, const Arg& arg,
                        Reply& reply) {
  if (ctx.Done()) return ctx.Err();
  std::optional<std::string> payload;
  if constexpr (!std::is_same_v<Arg, None>) {
    base::Result<std::string> encoded = base::EncodeJson(arg);
    if (!encoded) return base::Fail(encoded.error());
    payload = std::move(*encoded);
  }
  base::Result<std::string> answer = Exchange(ctx, verb, std::move(payload));
  if (!answer) return base::Fail(answer.error());
  if constexpr (!std::is_same_v<Reply, None>) {
    if (!answer->empty()) return base::DecodeJsonInto(*answer, reply);
  }
  return {};
}

}  // namespace pelmor::guestfirmware
