// A Windows service of a test's own: the platform's test program (pelmor_platform_helper.exe,
// beside the test binary) in its "service" mode, driven through files in a folder (see
// agent/platform/testdata/platform_helper_windows.cc), registered with sc.exe for as long as the
// object lives.
#pragma once

#include <string>

namespace pelmor::testing {

class TestService {
 public:
  // Registers the service `name` (started on demand) over the folder `dir`; a failure is a
  // test failure, and ok() false.
  TestService(std::string name, std::string dir);
  // Deletes the registration (a service still running goes once it stops).
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool ok_ = false;
};

}  // namespace pelmor::testing
