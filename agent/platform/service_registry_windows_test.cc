// The registry's services read back through the service manager itself, and its tasks through
// the command lines it runs (Wine's schtasks is a partial stand-in for the task scheduler).
#include <gtest/gtest.h>

#include <vector>

#include "agent/platform/scm_service_control.h"
#include "agent/platform/scm_service_registry.h"
#include "base/read_file.h"
#include "base/win32.h"
#include "testing/scripted_runner.h"
#include "testing/temp_dir.h"
// After windows.h, which it needs.
#include <sddl.h>

namespace pelmor::platform {
namespace {

using base::win32::Utf8;
using base::win32::Wide;
using namespace std::chrono_literals;

// A well-formed SID string, in contrast to the "not-a-sid" that the refusal test passes.
constexpr char kUser[] = "S-1-5-21-1-2-3-1001";

// One service of the manager, opened to read its configuration.
class ServiceReading {
 public:
  // A missing service and a manager that could not be opened end the same way: service_ stays null
  // and exists() is false. READ_CONTROL is what AccessList() needs; SERVICE_CHANGE_CONFIG is for
  // the test that alters the service through get().
  explicit ServiceReading(const std::string& name) {
    manager_ = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager_ != nullptr) {
      service_ = ::OpenServiceW(manager_, Wide(name).c_str(),
                                SERVICE_QUERY_CONFIG | READ_CONTROL | SERVICE_CHANGE_CONFIG);
    }
  }
  ~ServiceReading() {
    // Either open may have failed, so each handle is closed only if it was obtained.
    if (service_ != nullptr) ::CloseServiceHandle(service_);
    if (manager_ != nullptr) ::CloseServiceHandle(manager_);
  }
  bool exists() const { return service_ != nullptr; }
  // The handle stays owned by this object: callers must neither close it nor use it after the
  // reading goes out of scope.
  SC_HANDLE get() const { return service_; }

  // Asks twice: the call without a buffer fails but reports the size, and the second fills a
  // buffer of that size. The record's string pointers point into the same buffer, so the returned
  // vector must outlive every use of the record.
  std::vector<BYTE> Config() const {
    DWORD needed = 0;
    ::QueryServiceConfigW(service_, nullptr, 0, &needed);
    std::vector<BYTE> out(needed);
    EXPECT_TRUE(::QueryServiceConfigW(
        service_, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(out.data()), needed, &needed));
    return out;
  }
  // The second configuration's record at `level`; empty when the manager has none.
  std::vector<BYTE> Config2(DWORD level) const {
    DWORD needed = 0;
    ::QueryServiceConfig2W(service_, level, nullptr, 0, &needed);
    // Nothing was reported for this level, so there is no record to fetch. Callers check for an
    // empty result before casting, since data() would then hold no record.
    if (needed == 0) return {};
    std::vector<BYTE> out(needed);
    if (!::QueryServiceConfig2W(service_, level, out.data(), needed, &needed)) return {};
    return out;
  }
  // Gives the discretionary access list as SDDL text. A read or conversion that fails gives "",
  // which differs from "D:", the text of a list without entries that the Wine test expects.
  std::string AccessList() const {
    DWORD needed = 0;
    ::QueryServiceObjectSecurity(service_, DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    std::vector<BYTE> descriptor(needed);
    if (!::QueryServiceObjectSecurity(service_, DACL_SECURITY_INFORMATION, descriptor.data(),
                                      needed, &needed)) {
      return "";
    }
    LPWSTR text = nullptr;
    if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
      return "";
    }
    // Copied before the system's buffer is freed, because the conversion allocates `text` itself
    // and leaves freeing it to the caller.
    std::string out = Utf8(text);
    ::LocalFree(text);
    return out;
  }

 private:
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

class ScmServiceRegistryTest : public ::testing::Test {
 protected:
  // Services stay in the manager after the process ends, and every test here shares one name, so a
  // leftover would turn the next test's creation into a change. The result is dropped because a
  // test may have deleted the service already or never made one.
  void TearDown() override { (void)registry_.Delete(name_); }

  // The program path has spaces so that the registered command line has to be quoted.
  ServiceRegistration Agent() const {
    return {.name = name_,
            .program = "C:\\Program Files\\pelmor test\\pelmor-agent.exe",
            .argument = "run",
            // Display names are unique among services as names are: one per test process.
            .display_name = "Pelmor agent " + name_,
            .description = "Runs this machine's Pelmor virtual machine and keeps its network",
            .preshutdown = 120s,
            .start_user = kUser};
  }

  // The process id keeps test processes running at the same time from touching each other's
  // service.
  const std::string name_ = fmt::format("pelmor-test-{}-registry", ::GetCurrentProcessId());
  testing::ScriptedRunner runner_;
  testing::TempDir dir_;
  // Declared last because it is built from the runner and the folder, and so it is also destroyed
  // before them.
  ScmServiceRegistry registry_{runner_, dir_.path()};
};

TEST_F(ScmServiceRegistryTest, ACreatedServiceReadsBackAsRegistered) {
  base::Result<bool> created = registry_.CreateOrUpdate(Agent());
  ASSERT_TRUE(created) << created.error().message();
  // True stands for a newly made service; the change test below gets false for one that was
  // already there.
  EXPECT_TRUE(*created);

  ServiceReading service(name_);
  ASSERT_TRUE(service.exists());
  std::vector<BYTE> bytes = service.Config();
  const auto* config = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(bytes.data());
  EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
  // This is what a new service gets. An existing one keeps its own value, as the change test
  // shows.
  EXPECT_EQ(config->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_IGNORE));
  EXPECT_EQ(Utf8(config->lpBinaryPathName),
            "\"C:\\Program Files\\pelmor test\\pelmor-agent.exe\" run");
  EXPECT_EQ(Utf8(config->lpDisplayName), "Pelmor agent " + name_);
  EXPECT_EQ(Utf8(config->lpServiceStartName), "LocalSystem");

  std::vector<BYTE> description = service.Config2(SERVICE_CONFIG_DESCRIPTION);
  ASSERT_FALSE(description.empty());
  EXPECT_EQ(Utf8(reinterpret_cast<SERVICE_DESCRIPTIONW*>(description.data())->lpDescription),
            "Runs this machine's Pelmor virtual machine and keeps its network");

  std::vector<BYTE> preshutdown = service.Config2(SERVICE_CONFIG_PRESHUTDOWN_INFO);
  ASSERT_FALSE(preshutdown.empty());
  // The manager counts in milliseconds: 120 s × 1000 = 120000.
  EXPECT_EQ(reinterpret_cast<SERVICE_PRESHUTDOWN_INFO*>(preshutdown.data())->dwPreshutdownTimeout,
            120000u);

  // A service is registered through the manager's API alone; only tasks go through command lines.
  EXPECT_TRUE(runner_.Commands().empty());
}

// These expectations contradict those of the Wine test below (three restart actions against none,
// a flag record against an error), so one system cannot pass both.
TEST_F(ScmServiceRegistryTest, WindowsOnlyTheRecoveryAndTheAccessListReadBack) {
  ASSERT_TRUE(registry_.CreateOrUpdate(Agent()));
  ServiceReading service(name_);
  std::vector<BYTE> failure = service.Config2(SERVICE_CONFIG_FAILURE_ACTIONS);
  ASSERT_FALSE(failure.empty());
  const auto* actions = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(failure.data());
  EXPECT_EQ(actions->dwResetPeriod, 0u);
  ASSERT_EQ(actions->cActions, 3u);
  // Delays are in milliseconds, so the service is restarted 5 s after a failure. Failures beyond
  // the third repeat the last action.
  for (DWORD i = 0; i < actions->cActions; ++i) {
    EXPECT_EQ(actions->lpsaActions[i].Type, SC_ACTION_RESTART);
    EXPECT_EQ(actions->lpsaActions[i].Delay, 5000u);
  }
  std::vector<BYTE> flag = service.Config2(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG);
  ASSERT_FALSE(flag.empty());
  // Without this flag the manager acts only when the process dies without reporting that it
  // stopped; with it, a reported stop with an error exit code also leads to a restart.
  EXPECT_TRUE(reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(flag.data())
                  ->fFailureActionsOnNonCrashFailures);
  // The comparison is of text, so ServiceAccessList must write its entries in the same order and
  // with the same abbreviations as the system's own conversion to SDDL.
  EXPECT_EQ(service.AccessList(), ServiceAccessList(kUser));
}

// Wine's service manager takes the failure actions and the access list without keeping them, and
// has no setting for error exits: what it answers instead.
TEST_F(ScmServiceRegistryTest, WineKeepsNeitherTheRecoveryNorTheAccessList) {
  ASSERT_TRUE(registry_.CreateOrUpdate(Agent()));
  ServiceReading service(name_);
  std::vector<BYTE> failure = service.Config2(SERVICE_CONFIG_FAILURE_ACTIONS);
  // Two answers pass: no record at all, or a record that holds zero actions.
  if (!failure.empty()) {
    EXPECT_EQ(reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(failure.data())->cActions, 0u);
  }
  DWORD needed = 0;
  EXPECT_FALSE(::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, nullptr,
                                      0, &needed));
  // Read straight after the failed query, since a further API call could overwrite the thread's
  // last error.
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_LEVEL));
  EXPECT_EQ(service.AccessList(), "D:");
}

// Changes the start type and the error control behind the registry's back, then registers again
// under the same name. The start type must return to automatic while the error control stays as it
// was set from outside.
TEST_F(ScmServiceRegistryTest, AnExistingServiceIsChangedInPlaceAndKeepsItsErrorControl) {
  ASSERT_TRUE(registry_.CreateOrUpdate(Agent()));
  {
    // The inner block closes these handles before the registry opens the service again.
    ServiceReading service(name_);
    // SERVICE_NO_CHANGE and the null arguments leave the other settings alone, so just the start
    // type and the error control differ from what was registered.
    ASSERT_TRUE(::ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_DEMAND_START,
                                       SERVICE_ERROR_NORMAL, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr));
  }
  // The name stays the same and the other texts differ, so whatever reads back below can only come
  // from the second registration.
  ServiceRegistration warden = Agent();
  warden.program = "C:\\pelmor\\warden\\pelmor-warden.exe";
  warden.argument = "-warden";
  warden.display_name = "Pelmor warden " + name_;
  warden.description = "Restarts the Pelmor agent if it stops responding";
  // Empty means that no install user is named; unlike a malformed identifier, this must be
  // accepted.
  warden.start_user = "";
  base::Result<bool> created = registry_.CreateOrUpdate(warden);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_FALSE(*created);

  ServiceReading service(name_);
  std::vector<BYTE> bytes = service.Config();
  const auto* config = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(bytes.data());
  EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(config->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
  // This path has no spaces and is registered without quotes, whereas the path under "Program
  // Files" in the creation test is quoted.
  EXPECT_EQ(Utf8(config->lpBinaryPathName), "C:\\pelmor\\warden\\pelmor-warden.exe -warden");
  EXPECT_EQ(Utf8(config->lpDisplayName), "Pelmor warden " + name_);
  std::vector<BYTE> description = service.Config2(SERVICE_CONFIG_DESCRIPTION);
  ASSERT_FALSE(description.empty());
  EXPECT_EQ(Utf8(reinterpret_cast<SERVICE_DESCRIPTIONW*>(description.data())->lpDescription),
            "Restarts the Pelmor agent if it stops responding");
}

TEST_F(ScmServiceRegistryTest, AnInstallUserThatIsNoIdentifierIsRefused) {
  ServiceRegistration agent = Agent();
  agent.start_user = "not-a-sid";
  base::Result<bool> created = registry_.CreateOrUpdate(agent);
  ASSERT_FALSE(created);
  // Only the beginning is compared; the reason after the colon is left open.
  EXPECT_TRUE(created.error().message().starts_with("the install user \"not-a-sid\": "))
      << created.error().message();
}

TEST_F(ScmServiceRegistryTest, DeletedServicesAreGoneAndAnAbsentNameIsAskedOfTheTaskScheduler) {
  ASSERT_TRUE(registry_.CreateOrUpdate(Agent()));
  ASSERT_TRUE(registry_.Delete(name_));
  // The manager removes a deleted service only when its last handle is closed, so no
  // ServiceReading on it may still be open here. This temporary one closes its handles at the end
  // of the statement.
  EXPECT_FALSE(ServiceReading(name_).exists());

  // With the service gone, the same name is tried as a task. The scripted failure stands for a
  // scheduler that does not know it either.
  runner_.Expect({"schtasks", "/delete", "/tn", name_, "/f"})
      .Output("ERROR: The system cannot find the file specified.\r\n")
      .ExitCode(1);
  base::Status again = registry_.Delete(name_);
  ASSERT_FALSE(again);
  // Callers can recognise an absent name by this code, although the message is that of the failed
  // command, with the output's final line break removed.
  EXPECT_TRUE(again.error().Is(kErrServiceDoesNotExist));
  EXPECT_EQ(again.error().message(),
            fmt::format("schtasks /delete /tn {} /f: exit status 1: ERROR: The system cannot find "
                        "the file specified.",
                        name_));

  // No service has this name, so the deletion falls through to the scheduler, and its success is
  // the result of Delete.
  runner_.Expect({"schtasks", "/delete", "/tn", "pelmor-update", "/f"})
      .Output("SUCCESS: The scheduled task \"pelmor-update\" was successfully deleted.\r\n");
  EXPECT_TRUE(registry_.Delete("pelmor-update"));
  EXPECT_TRUE(runner_.Verify());
}

TEST_F(ScmServiceRegistryTest, ATaskIsRegisteredFromItsDefinitionWhichGoesAfterTheRun) {
  const std::string file = dir_.Path("pelmor-update-task.xml");
  // The length is given because the text has zero bytes, at the first of which a plain literal
  // would end. It is a UTF-16 little-endian byte order mark and "<T/>": 2 + 4 × 2 = 10 bytes.
  const std::string definition("\xFF\xFE<\0T\0/\0>\0", 10);
  std::string seen;
  // The query comes before the creation and tells whether the task exists. Exit status 1 means it
  // does not, so CreateOrUpdate reports true below.
  runner_.Expect({"schtasks", "/query", "/tn", "pelmor-update"})
      .Output("ERROR: The system cannot find the file specified.\r\n")
      .ExitCode(1);
  runner_.Expect({"schtasks", "/create", "/tn", "pelmor-update", "/xml", file, "/f"})
      .Reply([&](const testing::RecordedCall&) {
        // The file can be read only while the command runs, as the registry removes it afterwards.
        // A file that is missing at this point gives "", which then fails the comparison with the
        // definition.
        seen = base::ReadFile(file).value_or("");
        base::RunResult done;
        done.output = "SUCCESS\r\n";
        return done;
      });
  base::Result<bool> created =
      registry_.CreateOrUpdate({.name = "pelmor-update", .task = true, .definition = definition});
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(*created);
  EXPECT_EQ(seen, definition);
  EXPECT_FALSE(base::ReadFile(file).has_value());

  // The second round finds the task present but has the creation refused, to show that the error
  // carries the command's output.
  runner_.Expect({"schtasks", "/query", "/tn", "pelmor-update"}).Output("pelmor-update Ready\r\n");
  runner_.Expect({"schtasks", "/create", "/tn", "pelmor-update", "/xml", file, "/f"})
      .Output("ERROR: Access is denied.\r\n")
      .ExitCode(1);
  created =
      registry_.CreateOrUpdate({.name = "pelmor-update", .task = true, .definition = definition});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(),
            fmt::format("schtasks /create /tn pelmor-update /xml {} /f: exit status 1: ERROR: "
                        "Access is denied.",
                        file));
  // The definition file must go after a failed command as well as after a successful one.
  EXPECT_FALSE(base::ReadFile(file).has_value());
  EXPECT_TRUE(runner_.Verify());
}

}  // namespace
}  // namespace pelmor::platform
