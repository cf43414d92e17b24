/*
 * Stages a pelmor release and the guest image it names as one directory, which appears at the
 * destination only when complete. The pelmor part comes first because its manifest supplies the vm
 * release id; the vm part follows unless that id is already installed, in which case the result
 * has no vm directory.
 */
#include <filesystem>

#include "agent/install/fetcher.h"
#include "base/input_file.h"

namespace pelmor::install {

base::Status FetchRelease(const base::Context& ctx, const std::string& channel,
                          std::string_view release, const selfupdate::Keyring& keyring,
                          const std::string& destination, std::string_view installed_vm,
                          const base::Logf& logf) {
  if (base::Lstat(destination)) {
    return base::Fail(base::Errorf("staging dest {} already exists", destination));
  }
  base::Result<std::string> temp = internal::tempDirBeside(destination, ".pelmor-install-");
  if (!temp) return base::Fail(base::Wrapf(temp.error(), "staging dir"));
  // Failures after the temporary directory exists must return through here, or it stays behind.
  // The error code keeps a failed removal from throwing and hiding the original error.
  auto fail = [&](base::Error err) {
    std::error_code ec;
    std::filesystem::remove_all(*temp, ec);
    return base::Fail(std::move(err));
  };
  Fetcher agent{.base_url = channel,
                .chain = "pelmor",
                .platform = std::string(kAgentPlatform),
                .keyring = keyring,
                .logf = logf};
  if (base::Status got = agent.FetchVerified(ctx, release, *temp + "/pelmor"); !got) {
    return fail(got.error());
  }
  // FetchVerified returns only a status, so the manifest it verified and stored is read back from
  // disk.
  base::Result<Manifest> m = ReadManifest(*temp + "/pelmor/" + std::string(kManifestName));
  if (!m) return fail(base::Wrapf(m.error(), "read the fetched pelmor manifest"));
  if (m->vm.empty()) {
    return fail(base::Errorf(
        "pelmor release {} names no vm release -- published before releases carried one; the "
        "alpha reinstalls from a current channel",
        m->version));
  }
  if (m->vm == installed_vm) {
    logf("install: the guest image installed here is {}, the release's own; not fetched again",
         m->vm);
  } else {
    Fetcher vm{
        .base_url = channel, .chain = "vm", .platform = "amd64", .keyring = keyring, .logf = logf};
    if (base::Status got = vm.FetchVerified(ctx, m->vm, *temp + "/vm"); !got) {
      return fail(got.error());
    }
  }
  if (::rename(temp->c_str(), destination.c_str()) != 0) {
    return fail(base::Wrapf(base::Error::FromErrno(errno, "rename", *temp + " " + destination),
                            "place staging dir"));
  }
  return {};
}

}  // namespace pelmor::install
