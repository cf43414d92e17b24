#include "agent/guestfirmware/conn.h"

#include <fmt/format.h>

#include <utility>

#include "agent/guestfirmware/frame.h"
#include "base/context_wait.h"
#include "base/duration.h"
#include "base/strings.h"

namespace pelmor::guestfirmware {

// One waiting call: the reader fills `response` or sets `closed`, both under mu_.
struct Conn::Slot {
  std::condition_variable cv;
  std::optional<Response> response;
  bool closed = false;
  bool waiting = false;  // on `cv`, where the reader's turn can reach it
};

namespace {

// How long a cancel request may wait for the stream.
constexpr auto kCancelWriteBudget = std::chrono::milliseconds(100);

// The context's error once it ended; one whose deadline has passed reads as expired even before
// its timer has ended it.
base::Error Ended(const base::Context& ctx) {
  if (base::Status err = ctx.Err(); !err) return err.error();
  return base::Error(base::kErrDeadlineExceeded);
}

// Whether a read that failed was cut short by the caller's own context (a deadline that has
// passed counts before its timer has ended the context), rather than by the stream.
bool CallerLeft(const base::Context& ctx) {
  if (ctx.Done()) return true;
  std::optional<base::SteadyTime> deadline = ctx.Deadline();
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

// "%w: %w" of the channel-down error and the context's error when the context ended, otherwise
// of the cause: the caller learns first why its own call stopped.
base::Error ChannelDown(const base::Context& ctx, const base::Error& cause) {
  base::Error reason = ctx.Done() ? ctx.Err().error() : cause;
  return base::Error::Wrapping(fmt::format("{}: {}", kErrChannelDown.text, reason.message()),
                               {base::Error(kErrChannelDown), reason});
}

template <typename Misses>
std::string MissedVerbs(const Misses& misses) {
  std::vector<std::string> verbs;
  for (const auto& miss : misses) verbs.push_back(miss.verb);
  return fmt::format("{} calls unanswered within {}: {}", misses.size(),
                     base::FormatDuration(kMissWindow), base::Join(verbs, ", "));
}

}  // namespace

Conn::Conn(std::unique_ptr<Stream> stream, base::Clock& clock)
    : stream_(std::move(stream)),
      clock_(clock),
      next_id_(static_cast<uint64_t>(clock.Now().time_since_epoch().count())),
      frames_(*stream_) {}

Conn::~Conn() { stream_->Close(); }

void Conn::Close() { stream_->Close(); }

base::Status Conn::TakeWriteTurn(const base::Context& ctx) {
  base::ContextWait wait(write_mu_, write_turn_, ctx);
  if (wait.Until(base::SteadyTime::max(), [this] { return !writing_; })) {
    return base::Fail(Ended(ctx));
  }
  writing_ = true;
  return {};
}

void Conn::GiveWriteTurn() {
  {
    std::lock_guard lock(write_mu_);
    writing_ = false;
  }
  write_turn_.notify_one();
}

base::Status Conn::WriteRequest(const base::Context& ctx, uint64_t id, std::string_view verb,
                                std::string payload, size_t& written) {
  written = 0;
  // The payload is our own encoder's: framed as it stands, not compacted and copied again.
  base::Result<std::string> frame = RequestFrame(id, verb, payload);
  if (!frame) return base::Fail(frame.error());
  if (base::Status turn = TakeWriteTurn(ctx); !turn) return turn;
  base::Status status = stream_->Write(ctx, *frame, &written);
  GiveWriteTurn();
  return status;
}

void Conn::SendCancel(uint64_t id) {
  uint64_t fresh;
  {
    std::lock_guard lock(mu_);
    fresh = ++next_id_;
  }
  base::Result<std::string> payload = base::EncodeJson(CancelRequest{id});
  if (!payload) return;
  // The cancel is a courtesy to the guest: it must not hold its caller past the caller's own
  // deadline behind a guest that stopped reading, so it gets a short budget of its own.
  auto [ctx, release] = base::WithTimeout(base::Context::Background(), kCancelWriteBudget);
  size_t written = 0;
  base::Status status = WriteRequest(ctx, fresh, kCancelVerb, std::move(*payload), written);
  release();
  // Failures surface on the next call, but half a frame leaves the stream without framing.
  if (!status && written > 0) {
    {
      std::lock_guard lock(mu_);
      if (!closed_for_) closed_for_ = base::Wrapf(status.error(), "cancel {}", id);
    }
    stream_->Close();
  }
}

std::optional<std::vector<Conn::Miss>> Conn::Missed(std::string_view verb, base::SteadyTime now) {
  std::vector<Miss> kept;
  for (Miss& miss : misses_) {
    if (now - miss.at < kMissWindow) kept.push_back(std::move(miss));
  }
  kept.push_back(Miss{now, std::string(verb)});
  misses_ = std::move(kept);
  if (misses_.size() >= kMissLimit) return misses_;
  return std::nullopt;
}

base::Result<std::string> Conn::Exchange(const base::Context& ctx, std::string_view verb,
                                         std::optional<std::string> payload) {
  if (ctx.Done()) return base::Fail(ctx.Err().error());
  auto slot = std::make_shared<Slot>();
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    if (read_err_) return base::Fail(ChannelDown(ctx, *read_err_));
    id = ++next_id_;
    pending_.emplace(id, slot);
  }

  size_t written = 0;
  if (base::Status sent = WriteRequest(ctx, id, verb, payload.value_or(""), written); !sent) {
    std::unique_lock lock(mu_);
    pending_.erase(id);
    // The caller's time ran out before any byte of the request went out (waiting for the
    // writer's turn or for room on the stream): the channel is intact, and the call is a miss
    // like any other that ran into its deadline.
    if (written == 0 &&
        (sent.error().Is(base::kErrCanceled) || sent.error().Is(base::kErrDeadlineExceeded))) {
      return base::Fail(GiveUp(lock, ctx, verb, id, false));
    }
    lock.unlock();
    stream_->Close();
    return base::Fail(ChannelDown(ctx, sent.error()));
  }

  // Wakes the wait below when the caller's context ends. Declared before the lock so that it is
  // dropped after the lock is released: dropping it waits for a running callback, which takes mu_.
  base::CancelRegistration wake = ctx.OnCancel([this, slot] {
    std::lock_guard lock(mu_);
    slot->cv.notify_all();
  });
  std::unique_lock lock(mu_);
  bool reader = false;
  while (!slot->response && !slot->closed && !ctx.Done()) {
    if (reader || !reading_) {
      reader = reading_ = true;
      if (!ReadOne(lock, ctx, *slot)) break;
      continue;
    }
    slot->waiting = true;
    slot->cv.wait(lock);
    slot->waiting = false;
  }
  if (reader) reading_ = false;
  if (!slot->response) pending_.erase(id);
  // Nobody reads now: one of the calls still waiting takes the turn.
  if (!reading_) {
    for (auto& [other_id, other] : pending_) {
      if (other->waiting) {
        other->cv.notify_all();
        break;
      }
    }
  }

  if (slot->response) {
    Response& response = *slot->response;
    if (!response.error.empty()) return base::Fail(base::Error(response.error));
    return std::move(response.payload.text);
  }
  if (slot->closed) return base::Fail(ChannelDown(ctx, *read_err_));

  // The caller gave up: the call is forgotten; a late answer is dropped by the reader.
  return base::Fail(GiveUp(lock, ctx, verb, id, true));
}

base::Error Conn::GiveUp(std::unique_lock<std::mutex>& lock, const base::Context& ctx,
                         std::string_view verb, uint64_t id, bool sent) {
  base::Error why = Ended(ctx);
  bool alive = alive_;
  std::optional<std::vector<Miss>> down;
  // A guest that has not spoken yet may still be starting; only a silent live guest counts.
  if (alive && why.Is(base::kErrDeadlineExceeded)) down = Missed(verb, clock_.SteadyNow());
  if (down) {
    std::string text = MissedVerbs(*down);
    closed_for_ = base::Error(text);
    lock.unlock();
    stream_->Close();
    return base::Error::Wrapping(
        fmt::format("{}: {} ({})", kErrChannelDown.text, why.message(), text),
        {base::Error(kErrChannelDown), why});
  }
  lock.unlock();
  if (alive && sent) SendCancel(id);
  return why;
}

bool Conn::ReadOne(std::unique_lock<std::mutex>& lock, const base::Context& ctx, const Slot& own) {
  lock.unlock();
  std::optional<base::Error> failure;
  Response response;
  if (base::Result<std::string> body = frames_.Next(ctx); !body) {
    if (CallerLeft(ctx)) {
      // What was read of a frame stays with the reader, for whoever reads next.
      lock.lock();
      return false;
    }
    failure = body.error();
  } else if (base::Status decoded = base::DecodeJsonInto(*body, response); !decoded) {
    failure = decoded.error();
  }

  lock.lock();
  if (failure) {
    FailAll(closed_for_ ? *closed_for_ : *failure);
    return true;
  }
  alive_ = true;
  // Answers to cancels, late answers to abandoned calls and stray ids match nothing.
  if (auto it = pending_.find(response.id); it != pending_.end()) {
    std::shared_ptr<Slot> slot = std::move(it->second);
    pending_.erase(it);
    slot->response = std::move(response);
    if (slot.get() != &own) {
      // Woken after the unlock, so that the caller does not wake only to wait for mu_; the
      // reference keeps the slot alive should the caller already have gone.
      lock.unlock();
      slot->cv.notify_all();
      lock.lock();
    }
  }
  return true;
}

void Conn::FailAll(const base::Error& cause) {
  read_err_ = cause;
  for (auto& [id, slot] : pending_) {
    slot->closed = true;
    slot->cv.notify_all();
  }
  pending_.clear();
}

}  // namespace pelmor::guestfirmware
