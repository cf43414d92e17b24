/*
 * Prepares the folders, signing key and configuration of the one app it applies to, working
 * through the executor. The key is settled first, reused if a usable one is stored, then written
 * into the config template, and the result is installed with the static assets. A failing step
 * ends the run, leaving earlier steps in place, and a later run can pick up the stored key.
 */
#include "agent/files/prepare.h"

#include "agent/apps/install_file.h"
#include "base/crypto/hex.h"
#include "base/crypto/random.h"
#include "base/strings.h"

namespace pelmor::files {
namespace {

constexpr char kApp[] = "files";
constexpr size_t kSecretBytes = 32;
constexpr apps::InstallTexts kTexts{.area = kApp};

// The gate key while it holds 64 characters once trimmed; otherwise a fresh one, installed.
base::Result<std::string> secret(const base::Context& ctx, apps::Executor& executor,
                                 const std::string& dir) {
  const std::string path = dir + "/gate.key";
  // A failed read is treated like a missing key and leads to a new one, not to an error.
  if (base::Result<std::string> stored = executor.ReadFile(path); stored) {
    const std::string_view trimmed = base::TrimSpace(*stored);
    // Hex takes two characters per byte, so 32 bytes make 64. A trailing newline doesn't matter,
    // as trimming comes first. Reusing the key keeps it stable across runs.
    if (trimmed.size() == 2 * kSecretBytes) return std::string(trimmed);
  }
  base::Result<std::string> random = crypto::RandomBytes(kSecretBytes);
  if (!random) return base::Fail(base::Wrapf(random.error(), "files: mint the signing secret"));
  const std::string minted = crypto::HexEncode(*random);
  const apps::FileInstall file{.path = path, .mode = 0600, .content = minted};
  if (base::Status installed = apps::InstallFiles(ctx, executor, kTexts, {&file, 1}); !installed) {
    return base::Fail(installed.error());
  }
  return minted;
}

}  // namespace

std::string AppDir(const apps::AdapterFolders& folders) { return folders.run + "/files"; }

namespace internal {

std::string_view embedded(std::string_view name) {
  for (const base::EmbeddedFile& file : embeddedTexts()) {
    if (file.name == name) return file.data;
  }
  // An unknown name gives an empty view; for the template, renderConf then fails because the
  // placeholder is absent.
  return {};
}

base::Result<std::string> renderConf(std::string_view source, std::string_view secret) {
  const std::string_view placeholder = kSecretPlaceholder;
  const size_t at = source.find(placeholder);
  // The second search starts just past the first hit. Zero or two placeholders are both refused,
  // so no unfilled copy can remain.
  if (at == std::string_view::npos ||
      source.find(placeholder, at + placeholder.size()) != std::string_view::npos) {
    return base::Fail(
        base::Errorf("files: the config template must carry {} exactly once", placeholder));
  }
  std::string text(source);
  text.replace(at, placeholder.size(), secret);
  return text;
}

}  // namespace internal

base::Status Prepare(const base::Context& ctx, apps::Executor& executor,
                     const manifest::Manifest& m, const apps::AdapterFolders& folders) {
  // Other apps succeed here with nothing touched.
  if (m.name != kApp) return {};
  const std::string dir = AppDir(folders);
  const std::string view = folders.run + "/files-view";
  // With -p, folders that already exist are no error, so the step can be repeated.
  if (base::RunResult made = executor.Run(ctx, "mkdir", {"-p", dir, view}); !made.ok()) {
    return base::Fail(base::Wrapf(made.status.error(), "files: {}", dir));
  }
  // Closed before the key goes in: it signs admin assertions for the app that writes every app's
  // areas. Root, the proxy and the app's container alike, still reads it.
  if (base::RunResult narrowed = executor.Run(ctx, "chmod", {"0700", dir}); !narrowed.ok()) {
    return base::Fail(apps::CommandError(kApp, dir + " permissions", narrowed));
  }
  base::Result<std::string> key = secret(ctx, executor, dir);
  if (!key) return base::Fail(key.error());
  base::Result<std::string> conf = internal::renderConf(internal::embedded("config.yaml"), *key);
  if (!conf) return base::Fail(conf.error());
  // The config contains the key, hence the same 0600 mode as the key file; the two assets hold no
  // secret and are world-readable.
  const apps::FileInstall files[] = {
      {.path = dir + "/config.yaml", .mode = 0600, .content = *conf},
      {.path = dir + "/favicon.png", .mode = 0644, .content = internal::embedded("favicon.png")},
      {.path = dir + "/pelmor.css", .mode = 0644, .content = internal::embedded("pelmor.css")},
  };
  return apps::InstallFiles(ctx, executor, kTexts, files);
}

}  // namespace pelmor::files
