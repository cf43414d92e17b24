/*
 * Builds two root folders out of programs installed on this machine, packs each with tar and
 * imports it into a podman storage inside the fixture's temporary folder. Make checks for root and
 * the tools, writes podman's configuration and exports it through the environment before the first
 * podman command, which would otherwise use the machine's own storage. BuildRoot fills one folder
 * and can also be called alone, without podman. The embedded Python program is the service that
 * the image's run script starts. A command that fails ends the build, and its error goes back to
 * the caller.
 */
#include "testing/registry/hass_stand_in.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/process.h"
#include "base/strings.h"

namespace pelmor::testing {
namespace {

namespace fs = std::filesystem;

// The version is spelled out here, in kStdlib and in the target of the python3 link that BuildRoot
// makes; the three have to change together.
constexpr char kPython[] = "/usr/bin/python3.11";
constexpr char kSqlite[] = "/usr/bin/sqlite3";
constexpr char kStdlib[] = "/usr/lib/python3.11";

// make_recorder runs before the server listens, so a client that gets an answer finds the database
// finished. The highest schema version, 43, sits in the middle row: a reader that takes the newest
// row gets 42. The token file is read again at each exchange, so it may appear or change while the
// server runs; while it is missing or empty, each exchange answers 401. Access tokens live only in
// ACCESS, so a restarted server refuses those handed out before.
constexpr char kServer[] = R"py(import http.server
import json
import os
import secrets
import sqlite3
import urllib.parse

TOKEN = "/pelmor/token"
DB = "/config/home-assistant_v2.db"
ACCESS = set()


def make_recorder():
    if os.path.exists(DB) or not os.path.isdir("/config"):
        return
    db = sqlite3.connect(DB)
    db.executescript(
        "CREATE TABLE schema_changes (change_id INTEGER PRIMARY KEY, schema_version INTEGER);"
        "INSERT INTO schema_changes (schema_version) VALUES (41), (43), (42);"
        "CREATE TABLE states (v TEXT); CREATE INDEX i ON states(v);"
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<3000)"
        " INSERT INTO states SELECT printf('%0200d', x) FROM n;")
    db.commit()
    db.close()


def control_token():
    try:
        with open(TOKEN, encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return ""


class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def authorised(self):
        given = self.headers.get("Authorization", "")
        return given.startswith("Bearer ") and given[len("Bearer "):] in ACCESS

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0)).decode()
        if self.path == "/auth/token":
            form = urllib.parse.parse_qs(body)
            want = control_token()
            if not want or form.get("refresh_token", [""])[0] != want:
                return self.answer(401, {"error": "invalid_grant"})
            token = secrets.token_hex(16)
            ACCESS.add(token)
            return self.answer(200, {"access_token": token, "token_type": "Bearer"})
        if not self.authorised():
            return self.answer(401, {"message": "unauthorized"})
        if self.path == "/api/pelmor/quiesce":
            return self.answer(200, {"held": True})
        if self.path.startswith("/api/events/"):
            return self.answer(200, {"message": "Event fired."})
        return self.answer(404, {"message": "not found"})

    def do_GET(self):
        if self.path == "/":
            return self.answer(200, {"frontend": "stand-in"})
        if not self.authorised():
            return self.answer(401, {"message": "unauthorized"})
        if self.path == "/api/config":
            return self.answer(200, {"state": "RUNNING", "recovery_mode": False})
        return self.answer(404, {"message": "not found"})

    def log_message(self, *args):
        pass


make_recorder()
http.server.ThreadingHTTPServer(("", 8123), Handler).serve_forever()
)py";

// The shared libraries `binary` loads, as ldd names them (the loader included).
base::Result<std::vector<std::string>> librariesOf(const base::Context& ctx,
                                                   const std::string& binary) {
  base::Result<std::string> listed = base::RunChecked(ctx, {"ldd", binary});
  if (!listed) return base::Fail(listed.error());
  std::vector<std::string> libraries;
  for (std::string_view line : base::Split(*listed, "\n")) {
    // ldd prints a library as "libc.so.6 => /lib/libc.so.6 (0x...)" and the loader as
    // "/lib64/ld.so (0x...)". Taking the words that start with a slash gets the path from both
    // forms and passes over the kernel's vdso, which has no file.
    for (std::string_view word : base::Fields(line)) {
      if (word.starts_with("/")) libraries.emplace_back(word);
    }
  }
  return libraries;
}

// Copies `path` to the same place under `root`, its folders made on the way.
void copyInto(const std::string& root, const std::string& path) {
  // relative_path drops the leading slash. Joining an absolute path would discard `root` and copy
  // the file onto itself; this way "/usr/bin/sqlite3" under "/t/root" becomes
  // "/t/root/usr/bin/sqlite3".
  const fs::path to = fs::path(root) / fs::path(path).relative_path();
  fs::create_directories(to.parent_path());
  fs::copy(path, to, fs::copy_options::overwrite_existing | fs::copy_options::recursive);
}

}  // namespace

base::Status HassStandIn::BuildRoot(const base::Context& ctx, const std::string& root,
                                    bool with_run) {
  // A set, because the binaries share libraries such as libc, which are then copied once.
  std::set<std::string> files = {kPython, kSqlite};
  std::vector<std::string> binaries = {kPython, kSqlite};
  // Python opens its extension modules when they are imported, so ldd on the interpreter doesn't
  // list what they need, such as libsqlite3 for the server's `import sqlite3`. The modules are
  // asked one by one here; their own files come along with the standard library below.
  for (const fs::directory_entry& entry :
       fs::directory_iterator(std::string(kStdlib) + "/lib-dynload")) {
    binaries.push_back(entry.path());
  }
  for (const std::string& binary : binaries) {
    base::Result<std::vector<std::string>> libraries = librariesOf(ctx, binary);
    if (!libraries) return base::Fail(libraries.error());
    files.insert(libraries->begin(), libraries->end());
  }
  std::error_code error;
  for (const std::string& file : files) {
    // The real file goes to its resolved place, and a name that is itself a link gets a second
    // copy, since the loader looks for that name. With libx.so.1 linking to libx.so.1.2, both
    // names end up as regular files, because the copy follows links.
    copyInto(root, fs::canonical(file, error).string());
    if (fs::is_symlink(file)) copyInto(root, file);
  }
  // The standard library without its tests and the machine's own packages.
  for (const fs::directory_entry& entry : fs::directory_iterator(kStdlib)) {
    const std::string name = entry.path().filename();
    if (name == "test" || name == "site-packages" || name == "dist-packages") continue;
    copyInto(root, entry.path());
  }
  fs::create_directories(root + "/usr/bin");
  // The run script starts "python3" by name, so the image needs this link. A link left by an
  // earlier build in the same folder only sets `error`, which is not read.
  fs::create_symlink("python3.11", root + "/usr/bin/python3", error);
  // s6-overlay's /init as Home Assistant's image has it: its entrypoint, which runs the service.
  fs::create_directories(root + "/bin");
  // ldd is not asked about busybox, so a dynamically linked one would find only the libraries that
  // python3 and sqlite3 brought along.
  fs::copy("/bin/busybox", root + "/bin/busybox", fs::copy_options::overwrite_existing);
  fs::create_symlink("busybox", root + "/bin/sh", error);
  // Each exec replaces the shell, here and in the run script, so the Python server ends up as the
  // container's main process.
  std::ofstream(root + "/init") << "#!/bin/sh\nexec /etc/services.d/home-assistant/run\n";
  fs::permissions(root + "/init", fs::perms(0755));
  fs::create_directories(root + "/tmp");
  fs::create_directories(root + "/etc/services.d/home-assistant");
  if (with_run) {
    std::ofstream(root + "/etc/services.d/home-assistant/run") << HassStandIn::kRunScript;
    fs::permissions(root + "/etc/services.d/home-assistant/run", fs::perms(0755));
  } else {
    // The service folder exists but holds no run script, so /init's exec fails and the container
    // ends at once.
    std::ofstream(root + "/etc/services.d/home-assistant/finish") << "#!/bin/sh\n";
  }
  // This must be the folder of kServerPath, since ofstream creates no folders.
  fs::create_directories(root + "/stand-in");
  std::ofstream(root + kServerPath) << kServer;
  return {};
}

base::Result<std::unique_ptr<HassStandIn>> HassStandIn::Make(const base::Context& ctx) {
  if (::geteuid() != 0) return base::Fail(base::Error("podman's storage needs root"));
  for (const char* tool : {"/usr/bin/podman", "/usr/sbin/runc", "/bin/busybox", kPython, kSqlite}) {
    if (::access(tool, X_OK) != 0) return base::Fail(base::Errorf("no {}", tool));
  }
  std::unique_ptr<HassStandIn> stand_in(new HassStandIn);
  const TempDir& dir = stand_in->dir_;
  dir.WriteFile("storage.conf", "[storage]\ndriver = \"vfs\"\nrunroot = \"" + dir.Path("run") +
                                    "\"\ngraphroot = \"" + dir.Path("graph") + "\"\n");
  dir.WriteFile("containers.conf",
                "[containers]\ndefault_ulimits = [\"nofile=1024:1024\", \"nproc=4096:4096\"]\n"
                "[engine]\nruntime = \"runc\"\n");
  ::setenv("CONTAINERS_STORAGE_CONF", dir.Path("storage.conf").c_str(), 1);
  ::setenv("CONTAINERS_CONF", dir.Path("containers.conf").c_str(), 1);
  for (const auto& [image, with_run] :
       {std::pair<const char*, bool>{kImage, true}, {kImageWithoutRun, false}}) {
    // Each image has a folder of its own: BuildRoot deletes nothing, so a shared one would carry
    // the first image's run script into the second.
    const std::string root = dir.Path(with_run ? "root" : "root-no-run");
    if (base::Status built = BuildRoot(ctx, root, with_run); !built)
      return base::Fail(built.error());
    // The archive lies beside the folder, not in it, so tar doesn't pack its own output.
    const std::string tarball = root + ".tar";
    if (auto packed = base::RunChecked(ctx, {"tar", "-C", root, "-cf", tarball, "."}); !packed) {
      return base::Fail(packed.error());
    }
    // An imported archive carries files only, so the entrypoint has to be set here.
    if (auto imported = base::RunChecked(
            ctx, {"podman", "import", "-q", "--change",
                  fmt::format("ENTRYPOINT [\"{}\"]", kEntrypoint), tarball, image});
        !imported) {
      return base::Fail(imported.error());
    }
  }
  base::Result<std::string> digest =
      base::RunChecked(ctx, {"podman", "image", "inspect", "--format", "{{.Digest}}", kImage});
  if (!digest) return base::Fail(digest.error());
  const std::string_view name(kImage);
  stand_in->pinned_ =
      std::string(name.substr(0, name.rfind(':'))) + "@" + std::string(base::TrimSpace(*digest));
  return stand_in;
}

// The storage goes with the folder: vfs layers are plain folders, and no container outlives a
// test's `--rm`.
HassStandIn::~HassStandIn() = default;

}  // namespace pelmor::testing
