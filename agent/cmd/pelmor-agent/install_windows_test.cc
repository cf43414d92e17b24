// `pelmor-agent.exe install` and `uninstall -yes` as the household runs them, through the
// commands' own code over the machine's real layers: a signed release laid out by scripts/release
// from this build (its QEMU tree a fixture of the test's, its image a stand-in) read through
// PELMOR_ARTIFACTS as a channel tree, laid into C:\ProgramData\pelmor, registered with Wine's
// service manager, task scheduler, registry and shell, and taken off again. Three layers stand in
// at their seams, as Wine cannot answer them: the suitability card, the host's network under the
// bridge (no adapter of Wine's can be bridged), and the install's symbolic links (Wine 8's
// CreateSymbolicLinkW answers success and makes none). The commands run through a runner that runs
// them for real and keeps their lines, so that those Wine has only as dummies (icacls, netsh
// advfirewall) are checked as the install ran them. Wine 8 has no tar.exe: the test's own, built
// on the project's tar reader, is first on PATH. The test owns its Wine prefix.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "agent/host/install/desktop.h"
#include "agent/host/install/install_command.h"
#include "agent/host/install/installer.h"
#include "agent/host/install/registry_entries.h"
#include "agent/host/install/start_menu.h"
#include "agent/host/network/restart_gate.h"
#include "agent/platform/routes.h"
#include "base/process.h"
#include "base/read_file.h"
#include "base/registry/registry.h"
#include "base/setenv.h"
#include "base/strings.h"
// clang-format off
#include "base/win32.h"
#include <shobjidl.h>
// clang-format on
#include "shared/atomicfile/filesystem.h"
#include "testing/helper_program.h"
#include "testing/log_capture.h"
#include "testing/nic/fake_network.h"

namespace pelmor {
namespace {

namespace fs = std::filesystem;
using registry::RegistryRoot;

const host::DataFolder kFolder = host::DataFolder::Windows();
constexpr char kPrefix[] = "C:\\ProgramData\\pelmor";

// The release scripts/release laid out, as Wine's drive Z: (the build machine's root) shows it.
std::string windowsPath(std::string linux_path) {
  std::replace(linux_path.begin(), linux_path.end(), '/', '\\');
  return "Z:" + linux_path;
}
const std::string kRelease = windowsPath(PELMOR_WINDOWS_RELEASE);

// UTF-8 texts as paths and back.
fs::path pathOf(const std::string& text) { return fs::path(base::win32::Wide(text)); }
std::string textOf(const fs::path& path) { return base::win32::Utf8(path.wstring()); }

std::string slurp(const std::string& path) { return base::ReadFile(path).value_or(""); }

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(pathOf(path), ec);
}

// Runs every command for real, keeping its words.
class RecordingRunner final : public base::CommandRunner {
 public:
  base::RunResult Run(const base::Context& ctx, std::vector<std::string> argv,
                      base::RunOptions options) override {
    {
      std::lock_guard lock(mu_);
      lines_.push_back(base::Join(argv, " "));
    }
    return base::Run(ctx, std::move(argv), std::move(options));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The install's links, kept here; every other file operation is the system's.
class RecordedLinks final : public atomicfile::internal::ForwardingFilesystem {
 public:
  RecordedLinks() : ForwardingFilesystem(atomicfile::internal::systemFilesystem()) {}
  base::Status symlink(const std::string& target, const std::string& path) override {
    std::lock_guard lock(mu_);
    links_[path] = target;
    return {};
  }
  base::Status remove(const std::string& path) override {
    {
      std::lock_guard lock(mu_);
      if (links_.erase(path) > 0) return {};
    }
    return ForwardingFilesystem::remove(path);
  }
  std::map<std::string, std::string> Links() {
    std::lock_guard lock(mu_);
    return links_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> links_;
};

// The service's command line and start type, read back from the service manager.
struct serviceConfig {
  bool found = false;
  std::string command;
  DWORD start = 0;
};
serviceConfig queryService(const std::string& name) {
  serviceConfig out;
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr) return out;
  SC_HANDLE service = ::OpenServiceW(scm, base::win32::Wide(name).c_str(), SERVICE_QUERY_CONFIG);
  if (service != nullptr) {
    DWORD need = 0;
    ::QueryServiceConfigW(service, nullptr, 0, &need);
    std::vector<BYTE> buffer(need);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (::QueryServiceConfigW(service, config, need, &need)) {
      out.found = true;
      out.command = base::win32::Utf8(config->lpBinaryPathName);
      out.start = config->dwStartType;
    }
    ::CloseServiceHandle(service);
  }
  ::CloseServiceHandle(scm);
  return out;
}

// The household's adapter and the TAP adapter its driver's setup made, in one table that the
// install and the uninstall share.
class FakeSystemNetwork final : public host::SystemNetwork {
 public:
  explicit FakeSystemNetwork(testing::FakeNetwork& net) : net_(net) {}
  nic::AdapterInventory& adapters() override { return net_; }
  nic::LinkTool& tool() override { return net_; }
  const platform::Routes& routes() const override { return routes_; }

 private:
  testing::FakeNetwork& net_;
  platform::Routes routes_ = platform::Routes::Unsupported();
};

std::string readText(RegistryRoot root, const std::string& key, const std::string& name) {
  base::Result<registry::RegistryValue> value = registry::SystemRegistry().Read(root, key, name);
  return value ? value->text : "(absent)";
}

// The shortcut's target and arguments, read back through the shell's link object.
std::pair<std::string, std::string> readShortcut(const std::string& file) {
  std::pair<std::string, std::string> out;
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  IShellLinkW* link = nullptr;
  if (SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&link)))) {
    IPersistFile* persist = nullptr;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist)))) {
      if (SUCCEEDED(persist->Load(base::win32::Wide(file).c_str(), STGM_READ))) {
        wchar_t text[MAX_PATH * 2] = {};
        if (SUCCEEDED(link->GetPath(text, MAX_PATH * 2, nullptr, 0))) {
          out.first = base::win32::Utf8(text);
        }
        if (SUCCEEDED(link->GetArguments(text, MAX_PATH * 2))) out.second = base::win32::Utf8(text);
      }
      persist->Release();
    }
    link->Release();
  }
  if (SUCCEEDED(com)) ::CoUninitialize();
  return out;
}

// Where the task scheduler keeps a registered task's definition.
std::string taskFile() {
  const char* root = std::getenv("SystemRoot");
  return std::string(root == nullptr ? "C:\\windows" : root) + "\\System32\\Tasks\\pelmor-update";
}

// `text` (ASCII) as UTF-16LE bytes.
std::string wide(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    out += '\0';
  }
  return out;
}

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(pathOf(folder), ec)) {
    names.push_back(textOf(e.path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

class InstallCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's tar.exe first on PATH, where Windows 10 and 11 have their own.
    const fs::path tar = fs::absolute(pathOf(testing::BesideTestBinary("install-tools\\tar.exe")));
    ASSERT_TRUE(fs::exists(tar)) << textOf(tar);
    const std::string path = std::getenv("PATH") == nullptr ? "" : std::getenv("PATH");
    ASSERT_TRUE(base::Setenv("PATH", textOf(tar.parent_path()) + ";" + path));
    ASSERT_TRUE(exists(kRelease + "\\channel\\pelmor\\stable\\windows-amd64\\manifest.json"))
        << kRelease << " is not a Windows release (scripts/release, the fixture of this test)";
    fs::create_directories(pathOf(kPrefix));
    std::ofstream(pathOf(std::string(kPrefix) + "\\keyring.pem"), std::ios::binary)
        << slurp(kRelease + "\\key\\keyring.pem");
    ASSERT_TRUE(base::Setenv("PELMOR_ARTIFACTS", channel_));
    ASSERT_TRUE(base::Setenv("PELMOR_NIC", "Ethernet"));
    net_.Add({.name = "Ethernet",
              .up = true,
              .ip_bound = true,
              .guid = "{Ethernet}",
              .mac = "001122334455"});
    net_.Add({.name = "Local Area Connection 2",
              .desc = "TAP-Windows Adapter V9",
              .guid = "{tap}",
              .tap = true},
             false);
  }

  int install() {
    out_.str("");
    err_.str("");
    return host::runInstall(base::Context::Background(), {}, deps_);
  }
  int uninstall() {
    out_.str("");
    err_.str("");
    return host::runUninstall({"-yes"}, deps_);
  }
  bool ran(const std::string& line) {
    const std::vector<std::string> lines = runner_.Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::string said() { return out_.str() + err_.str(); }

  std::string channel_ = kRelease + "\\channel";
  RecordingRunner runner_;
  RecordedLinks links_;
  testing::FakeNetwork net_;
  testing::LogCapture log_;
  std::ostringstream out_, err_;
  std::unique_ptr<host::Elevation> elevation_ = host::ThisMachineElevation();
  std::unique_ptr<host::Console> console_ = host::ThisMachineConsole();
  std::unique_ptr<host::Dialogs> dialogs_ = host::ThisMachineDialogs();
  host::ProcessEnvironment env_;
  host::InstallCommandDeps deps_{
      .ops = host::ThisMachineInstaller(
          kFolder,
          {.runner = &runner_,
           .network = [this](base::CommandRunner&) -> std::unique_ptr<host::SystemNetwork> {
             return std::make_unique<FakeSystemNetwork>(net_);
           },
           .links = &links_}),
      .elevation = *elevation_,
      .console = *console_,
      .dialogs = *dialogs_,
      .suitable =
          [](const base::Context&, std::ostream& out) {
            out << "the suitability card stands in: Wine has no machine to judge\n";
            return true;
          },
      .owes_restart = host::InstallOwesRestart,
      .env = env_,
      .folder = kFolder,
      .out = out_,
      .err = err_,
      .log = log_.log()};
};

// Runs first: nothing of an install is there yet.
TEST_F(InstallCommand, ATamperedArtifactEndsTheInstallBeforeAnythingIsLaidDown) {
  // The prefix is the test's own: what an earlier run left goes first.
  std::error_code ec;
  fs::remove_all(pathOf(std::string(kPrefix) + "\\agent"), ec);
  fs::remove(pathOf(std::string(kPrefix) + "\\config.env"), ec);
  const std::string tampered = testing::BesideTestBinary("tampered-channel");
  fs::remove_all(pathOf(tampered));
  fs::copy(pathOf(channel_), pathOf(tampered), fs::copy_options::recursive);
  std::string release;
  for (const auto& e : fs::directory_iterator(pathOf(tampered + "\\pelmor"))) {
    if (e.path().filename() != "stable") release = textOf(e.path().filename());
  }
  ASSERT_FALSE(release.empty());
  const std::string agent = tampered + "\\pelmor\\" + release + "\\windows-amd64\\pelmor-agent.exe";
  std::fstream(pathOf(agent), std::ios::in | std::ios::out | std::ios::binary)
      .seekp(100)
      .put('\x5a');
  ASSERT_TRUE(base::Setenv("PELMOR_ARTIFACTS", tampered));

  EXPECT_EQ(install(), 1) << said();
  EXPECT_NE(err_.str().find("pelmor: ERROR: artifact verification failed ("), std::string::npos)
      << said();
  EXPECT_TRUE(err_.str().ends_with("); nothing installed\n")) << said();
  EXPECT_FALSE(exists(std::string(kPrefix) + "\\agent\\pelmor-agent.exe"));
  EXPECT_FALSE(exists(std::string(kPrefix) + "\\config.env"));
  for (const std::string& line : runner_.Lines()) {
    EXPECT_FALSE(line.starts_with("tar ")) << "unpacked: " << line;
  }
  EXPECT_FALSE(queryService("pelmor-agent").found);
  fs::remove_all(pathOf(tampered));
}

TEST_F(InstallCommand, InstallsTheSignedReleaseAndTheUninstallTakesItOffKeepingTheState) {
  const int code = install();
  ASSERT_TRUE(code == 0 || code == host::kExitRestartRequired) << code << "\n" << said();
  const std::string p = kPrefix;
  const std::string staging = p + "\\staging\\pelmor";  // the fetched host release

  // The tree.
  std::string release;
  for (const std::string& name : entries(p + "\\agent")) {
    if (name.starts_with("qemu-")) release = name.substr(5);
  }
  ASSERT_FALSE(release.empty()) << base::Join(entries(p + "\\agent"), " ");
  EXPECT_TRUE(release.starts_with("v3.")) << release;
  for (const char* file :
       {"agent\\pelmor-agent.exe", "agent\\manifest.json", "agent\\pelmor-tray.exe",
        "agent\\pelmor-update.ps1", "warden\\pelmor-warden.exe", "guest-image\\nixos.qcow2",
        "guest-image\\manifest.json", "state\\guest-release.json", "state\\bridge.json",
        "config.env"}) {
    EXPECT_TRUE(exists(p + "\\" + file)) << file;
  }
  EXPECT_TRUE(exists(p + "\\agent\\qemu-" + release + "\\qemu-system-x86_64.exe"));
  EXPECT_EQ(slurp(p + "\\agent\\qemu-" + release + "\\share\\qemu\\bios.bin"), "bios");
  EXPECT_FALSE(exists(p + "\\staging"));
  EXPECT_EQ(links_.Links(), (std::map<std::string, std::string>{
                                {p + "\\agent\\qemu", "qemu-" + release},
                                {p + "\\bin\\pelmor.exe", p + "\\agent\\pelmor-agent.exe"}}));
  EXPECT_EQ(slurp(p + "\\agent\\pelmor-update.ps1"), slurp(windowsPath(PELMOR_UPDATE_LAUNCHER)));
  const std::string config = slurp(p + "\\config.env");
  for (const char* line : {"QEMU=C:\\ProgramData\\pelmor\\agent\\qemu\\qemu-system-x86_64.exe\n",
                           "QEMU_DATADIR=C:\\ProgramData\\pelmor\\agent\\qemu\\share\\qemu\n",
                           "GUEST_IMAGE=C:\\ProgramData\\pelmor\\guest-image\\nixos.qcow2\n",
                           "BACKUP_DIR=%DOCUMENTS%\\Pelmor Backup\n",
                           "INSTALL_USER_SID=S-1-5-21-0-0-0-1000\n", "NIC=Ethernet\n"}) {
    EXPECT_NE(config.find(line), std::string::npos) << line << config;
  }
  EXPECT_EQ(config.find("ARTIFACTS="), std::string::npos) << config;

  // The commands, as the install ran them: the bundle unpacked by tar, the folder's access lists,
  // the update task, the firewall rule.
  for (const std::string& line : std::vector<std::string>{
           "tar -xf " + staging + "\\qemu-bundle-windows.tar -C " + staging + "\\qemu",
           "icacls " + p +
               " /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F /Q",
           "icacls " + p + "\\* /reset /T /Q",
           "icacls " + p + "\\agent /grant *S-1-5-32-545:(OI)(CI)RX /Q",
           "icacls " + p + "\\bin /grant *S-1-5-32-545:(OI)(CI)RX /Q",
           "schtasks /create /tn pelmor-update /xml " + p + "\\run\\pelmor-update-task.xml /f",
           "netsh advfirewall firewall delete rule name=Pelmor backup store",
           "netsh advfirewall firewall add rule name=Pelmor backup store dir=in action=allow "
           "program=" +
               p + "\\agent\\pelmor-agent.exe protocol=TCP localport=7791 profile=any",
       }) {
    EXPECT_TRUE(ran(line)) << line << "\nran:\n" << base::Join(runner_.Lines(), "\n");
  }
  EXPECT_FALSE(exists(p + "\\run\\pelmor-update-task.xml"));

  // Both services, read back from the service manager.
  const serviceConfig agent = queryService("pelmor-agent"), warden = queryService("pelmor-warden");
  ASSERT_TRUE(agent.found && warden.found);
  EXPECT_EQ(agent.command, p + "\\agent\\pelmor-agent.exe run");
  EXPECT_EQ(warden.command, p + "\\warden\\pelmor-warden.exe -warden");
  EXPECT_EQ(agent.start, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(slurp(p + "\\warden\\pelmor-warden.exe"), slurp(p + "\\agent\\pelmor-agent.exe"));
  // The task, read back from the scheduler's store (Wine's `schtasks /query` answers 0 for any
  // name). Windows keeps the definition as given, in UTF-16; Wine rewrites it in UTF-8 and keeps
  // its description and settings, not its triggers, principal or action.
  const std::string task = taskFile(), stored = slurp(task);
  const std::string description = "Keeps Pelmor up to date from its release channel";
  ASSERT_TRUE(exists(task)) << task;
  EXPECT_TRUE(stored.find(description) != std::string::npos ||
              stored.find(wide(description)) != std::string::npos)
      << stored;

  // Installed apps, PATH, the icon at logon, the bridge's setting and the Start menu.
  EXPECT_EQ(readText(RegistryRoot::kLocalMachine, host::kInstalledAppsKey, "DisplayName"),
            "Pelmor");
  EXPECT_EQ(readText(RegistryRoot::kLocalMachine, host::kInstalledAppsKey, "DisplayVersion"),
            release);
  EXPECT_EQ(readText(RegistryRoot::kLocalMachine, host::kInstalledAppsKey, "UninstallString"),
            p + "\\agent\\pelmor-agent.exe uninstall");
  EXPECT_NE(readText(RegistryRoot::kLocalMachine, host::kMachineEnvironmentKey, "Path")
                .find(";" + p + "\\bin"),
            std::string::npos);
  const std::string user = [&] {
    for (const std::string& line : base::Split(config, "\n")) {
      if (line.starts_with("INSTALL_USER_SID=")) return line.substr(17);
    }
    return std::string();
  }();
  ASSERT_TRUE(user.starts_with("S-1-5-21-")) << config;
  const std::string run = user + "\\" + host::kRunKey, once = user + "\\" + host::kRunOnceKey;
  EXPECT_EQ(readText(RegistryRoot::kUsers, run, host::kLogonValue), p + "\\agent\\pelmor-tray.exe");
  EXPECT_EQ(readText(RegistryRoot::kUsers, once, host::kLogonValue),
            p + "\\agent\\pelmor-tray.exe --open");
  base::Result<registry::RegistryValue> sta = registry::SystemRegistry().Read(
      RegistryRoot::kLocalMachine, host::kBridgeServiceKey, "DisableSTA");
  ASSERT_TRUE(sta);
  EXPECT_EQ(sta->number, 1u);
  base::Result<std::string> link = host::startMenuPath();
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(*link, "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Pelmor.lnk");
  const std::pair<std::string, std::string> shortcut = readShortcut(*link);
  EXPECT_EQ(shortcut.first, p + "\\agent\\pelmor-tray.exe");
  EXPECT_EQ(shortcut.second, "--open");
  const std::vector<std::string> changes = net_.Changes();
  EXPECT_TRUE(std::any_of(changes.begin(), changes.end(), [](const std::string& c) {
    return c.starts_with("CreateBridge {Ethernet} {tap}");
  })) << base::Join(changes, "\n");

  // The uninstall, in reverse; the state folder stays.
  runner_.Clear();
  ASSERT_EQ(uninstall(), 0) << said() << base::Join(log_.Lines(), "\n");
  EXPECT_FALSE(queryService("pelmor-agent").found);
  EXPECT_FALSE(queryService("pelmor-warden").found);
  EXPECT_TRUE(ran("schtasks /delete /tn pelmor-update /f")) << base::Join(runner_.Lines(), "\n");
  EXPECT_FALSE(exists(task));
  EXPECT_TRUE(ran("netsh advfirewall firewall delete rule name=Pelmor backup store"));
  EXPECT_EQ(readText(RegistryRoot::kLocalMachine, host::kInstalledAppsKey, "DisplayName"),
            "(absent)");
  EXPECT_EQ(
      readText(RegistryRoot::kLocalMachine, host::kMachineEnvironmentKey, "Path").find(p + "\\bin"),
      std::string::npos);
  EXPECT_EQ(readText(RegistryRoot::kUsers, run, host::kLogonValue), "(absent)");
  EXPECT_EQ(readText(RegistryRoot::kUsers, once, host::kLogonValue), "(absent)");
  EXPECT_FALSE(registry::SystemRegistry()
                   .Read(RegistryRoot::kLocalMachine, host::kBridgeServiceKey, "DisableSTA")
                   .has_value());
  EXPECT_FALSE(exists(*link));
  EXPECT_EQ(entries(p), std::vector<std::string>{"state"});
  EXPECT_TRUE(exists(p + "\\state\\guest-release.json"));
  EXPECT_FALSE(exists(p + "\\state\\bridge.json"));
  EXPECT_NE(out_.str().find("pelmor: kept C:\\ProgramData\\pelmor\\state: your data"),
            std::string::npos)
      << said();
  EXPECT_NE(out_.str().find("pelmor: pelmor is uninstalled"), std::string::npos) << said();
}

}  // namespace
}  // namespace pelmor
