/*
 * Answers the host's framed requests and keeps a file whose modification time tells when the host
 * last made one. The handler touches that stamp before it dispatches the verb, and StampMtime
 * reads the time back.
 */
#include "agent/guestagent/serve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "agent/guestagent/verbs.h"
#include "agent/guestfirmware/executor.h"
#include "agent/guestfirmware/server.h"
#include "base/mkdir_all.h"

namespace pelmor::guestagent {

namespace internal {

// The stamp goes straight to the file system: the deadman and the dashboard read it from other
// processes, and it must be written even when a fake stands in for the executor.
void TouchStamp(std::string_view path) {
  const std::string file(path);
  // Null times mean now; an existing file is done after this one call.
  if (::utimensat(AT_FDCWD, file.c_str(), nullptr, 0) == 0) return;
  // A path with no slash, or only a leading one, has no folder to create.
  if (auto slash = file.rfind('/'); slash != std::string::npos && slash > 0) {
    (void)base::MkdirAll(file.substr(0, slash), 0755);
  }
  // Without O_TRUNC or O_EXCL, a file that another process created meanwhile is opened unchanged;
  // the second utimensat then sets its time.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
  (void)::utimensat(AT_FDCWD, file.c_str(), nullptr, 0);
}

}  // namespace internal

base::Time StampMtime(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return base::kZeroTime;
  return base::Time(std::chrono::seconds(st.st_mtim.tv_sec) +
                    std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

base::Status ServeStamped(const base::Context& ctx, guestfirmware::Stream& port, Executor& executor,
                          const base::Logf& log, std::string_view stamp_path,
                          const internal::RingEnv* ring, internal::UsageWalks* usage,
                          internal::DaemonJobs* jobs) {
  const std::string stamp(stamp_path);
  guestfirmware::DispatchFunc handler = [&](const base::Context& request_ctx, std::string_view verb,
                                            const base::RawJson& payload) {
    // Stamped before the verb runs, so a slow or failing verb still counts as contact.
    internal::TouchStamp(stamp);
    if (verb == "hello") log("control: the host connected");
    // Made anew for each request because the runner carries that request's context.
    RunCheckedFunc run_checked = MakeRunChecked(request_ctx, executor);
    return Dispatch(VerbCall{request_ctx, executor, run_checked, payload, log, ring, usage, jobs},
                    verb);
  };
  return guestfirmware::ServeFrames(ctx, port, handler, &IsAct);
}

}  // namespace pelmor::guestagent
