// The one command the Mealie bridge runs, through a real `podman exec` into a small local image
// whose `python` records what it was given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/crypto/hex.h"
#include "base/crypto/random.h"
#include "base/http/server.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "dashboard/mealie.h"
#include "dashboard/test_support.h"
#include "testing/peer.h"

namespace pelmor::dashboard {
namespace {

// Mealie as far as the bridge gets before it needs the container: started, the own account
// signed in through the trusted header and not yet an administrator, the first account one.
class StandInMealie {
 public:
  // The handler needs no object state, so the lambda captures nothing and forwards to a static
  // function. Serve blocks, so it runs as a task in serving_ until the destructor cancels its
  // context.
  StandInMealie() : server_([](http::Request& request) { return serve(request); }) {
    // Port 0 lets the system pick a free port, and ListenTCP hands back the address it bound. The
    // port is therefore known before the serving task starts.
    auto bound = server_.ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(bound);
    url = "http://" + *bound;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    serving_.Go([this, ctx = ctx] { (void)server_.Serve(ctx); });
  }
  // Cancelling ends the context Serve runs under. serving_ is declared last and so is destroyed
  // first, while the server_ its task uses still exists.
  ~StandInMealie() { cancel_(); }
  std::string url;

 private:
  // Requests are matched by path alone: method, secret header and token are not looked at, so this
  // test says nothing about how the bridge signs in.
  static http::Response serve(http::Request& request) {
    const std::string& p = request.path;
    if (p == "/api/app/about/startup-info")
      return http::Response::Text(200, R"({"isFirstLogin":false})");
    if (p == "/api/auth/reverse-proxy") return http::Response::Text(200, R"({"access_token":"t"})");
    // The false admin flag is what sends the bridge to the container command. The address given
    // here is the one the test later expects on the command's standard input.
    if (p == "/api/users/self") {
      return http::Response::Text(
          200,
          R"({"id":"own","username":"pelmor-admin","email":"pelmor-admin@x.local","admin":false})");
    }
    if (p == "/api/admin/users") {
      return http::Response::Text(
          200, R"({"items":[{"id":"u-1","username":"household","email":"h@x","admin":true}]})");
    }
    return http::Response::Text(404, "{}");
  }
  http::Server server_;
  base::CancelFunc cancel_;
  base::TaskGroup serving_;
};

TEST(MealiePodmanPeerTest, MakeAdminRunsInTheContainer) {
  if (::access("/usr/bin/podman", X_OK) != 0 || ::access("/bin/busybox", X_OK) != 0 ||
      ::access("/usr/sbin/runc", X_OK) != 0) {
    PELMOR_SKIP_WITHOUT_PEER("podman, runc and busybox are needed");
  }
  const base::Context ctx = base::Context::Background();
  test::TestDashboard d;
  // A root whose python writes its arguments and standard input where the test reads them.
  d.dir.WriteFile("root/usr/bin/python",
                  "#!/bin/sh\necho \"$@\" > /tmp/args\n/bin/busybox cat > /tmp/input\n");
  // Writing a file is what gives the image a /tmp directory; without one the script's two
  // redirections would have nowhere to write.
  d.dir.WriteFile("root/tmp/.keep", "");
  std::string root = d.dir.Path("root");
  ASSERT_TRUE(base::RunChecked(ctx, {"mkdir", "-p", root + "/bin"}));
  // Busybox is the image's whole userland: sh through the link below, cat inside the script, and
  // sleep as the container's main process.
  ASSERT_TRUE(base::RunChecked(ctx, {"cp", "/bin/busybox", root + "/bin/busybox"}));
  ASSERT_TRUE(base::RunChecked(ctx, {"ln", "-s", "busybox", root + "/bin/sh"}));
  ASSERT_TRUE(base::RunChecked(ctx, {"chmod", "0755", root + "/usr/bin/python"}));
  ASSERT_TRUE(base::RunChecked(ctx, {"tar", "-C", root, "-cf", d.dir.Path("root.tar"), "."}));
  // Four random bytes become eight hex digits, which keeps the image and container names of
  // separate runs apart.
  const std::string suffix = crypto::HexEncode(*crypto::RandomBytes(4));
  const std::string image = "localhost/pelmor-test-mealie:" + suffix;
  const std::string container = "pelmor-test-mealie-app-" + suffix;
  auto imported = base::RunChecked(ctx, {"podman", "import", d.dir.Path("root.tar"), image});
  ASSERT_TRUE(imported) << imported.error().message();
  // The sleeping process keeps the container up for the exec calls. It can do without a network
  // because the HTTP side is answered by StandInMealie in the test process.
  auto started =
      base::RunChecked(ctx, {"podman", "run", "-d", "--name", container, "--runtime", "runc",
                             "--network", "none", "--ulimit", "nofile=1024:1024", "--ulimit",
                             "nproc=4096:4096", image, "/bin/busybox", "sleep", "300"});
  auto remove = [&] {
    (void)base::Run(ctx, {"podman", "rm", "-f", "-t", "0", container});
    (void)base::Run(ctx, {"podman", "rmi", "-f", image});
  };
  // A failed ASSERT returns from the test at once, so the cleanup has to come before it.
  if (!started) remove();
  ASSERT_TRUE(started) << started.error().message();

  StandInMealie mealie;
  d.dir.WriteFile("secret", "s");
  d.Handoff("c0de");
  d.Get("/?code=c0de");
  d.app.mealie.container = container;
  routes::App entry;
  entry.name = "mealie";
  entry.address = "127.0.0.1";
  entry.gate = d.dir.Path("secret");
  entry.gate_header = "X-Mealie-Secret";
  entry.routes = {{"name", "http://:" + mealie.url.substr(mealie.url.rfind(':') + 1)}};
  auto user = MealieUser(d.app, ctx, entry);
  // Both recordings are read while the container still exists, and it is removed before the first
  // assertion on them, so a failing expectation leaves nothing behind.
  auto args =
      base::RunChecked(ctx, {"podman", "exec", container, "/bin/busybox", "cat", "/tmp/args"});
  auto input =
      base::RunChecked(ctx, {"podman", "exec", container, "/bin/busybox", "cat", "/tmp/input"});
  remove();
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(*user, "household");
  ASSERT_TRUE(args && input);
  // The script's "$@" leaves out the program name, and echo joins the arguments with spaces and
  // adds the newline.
  EXPECT_EQ(*args, "-m mealie.scripts.make_admin\n");
  EXPECT_EQ(*input, "pelmor-admin@x.local\n\n");
}

}  // namespace
}  // namespace pelmor::dashboard
