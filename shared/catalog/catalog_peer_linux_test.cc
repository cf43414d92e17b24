/*
 * Runs the catalog client against a real nginx over TLS, with indexes signed by the openssl
 * command. The suite set-up makes the keys, writes a directory for each scenario and starts one
 * server; each test then points a Catalog at a scenario through catalogAt and compares the result
 * or the error text. The server, its files and its access log are shared by the tests, so a test
 * that reads the log has to look for an address of its own. Without nginx or openssl the tests are
 * skipped.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/selfupdate/keyring.h"
#include "base/process.h"
#include "shared/catalog/catalog.h"
#include "testing/nginx.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor::catalog {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The image digest is the letter a 64 times, the length of a SHA-256 in hex. The text ends in a
// brace, which the offby1 tree replaces.
const std::string kManifest =
    R"({"name":"mealie","version":"1.2.0","containers":[{"name":"app","image":"ghcr.io/m/mealie@sha256:)" +
    std::string(64, 'a') + R"(","primary":true,"port":9000,"healthPath":"/about"}]})";

// fmt turns doubled braces into single ones, so the two single pairs take the version and the
// identity. The immich entry has neither, nor the available flag: it is listed but not
// installable.
std::string indexFor(std::string_view identity, std::string_view version = "1.2.0") {
  return fmt::format(
      R"({{"apps":[{{"name":"mealie","available":true,"version":"{}","identity":"{}","title":"Mealie","functionality":"plans your meals","description":"Recipes.","homepage":"https://mealie.io"}},)"
      R"({{"name":"immich","title":"Immich","functionality":"keeps your photos","description":"Photos.","homepage":"https://immich.app"}}]}})",
      version, identity);
}

// Gives the command's output, or an empty string after recording a failure. ASSERT cannot stand in
// a function that returns a value, hence EXPECT.
std::string run(const std::vector<std::string>& argv) {
  auto out = base::RunChecked(base::Context::Background(), argv);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : "";
}

// One signed tree per way the catalog can go wrong, all served by one nginx.
class CatalogPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaving here keeps both pointers null, which SetUp turns into a skip and TearDownTestSuite
    // can still delete.
    if (!base::LookPath("nginx") || !base::LookPath("openssl")) return;
    files_ = new testing::TempDir();
    const testing::TempDir& f = *files_;
    run({"openssl", "genpkey", "-algorithm", "ED25519", "-out", f.Path("key.pem")});
    run({"openssl", "genpkey", "-algorithm", "ED25519", "-out", f.Path("other.pem")});
    run({"openssl", "pkey", "-in", f.Path("key.pem"), "-pubout", "-out", f.Path("pub.pem")});
    const std::string id = manifest::internal::identityOf(kManifest);
    tree("cat", indexFor(id), "key.pem", kManifest);
    tree("q", indexFor(id), "key.pem", kManifest);
    // Signed by a key outside the ring, over a body that is not JSON: parsing before verifying
    // would show as a different error.
    tree("other", "not json", "other.pem", "");
    // A blank replaces the closing brace, so the length stays the same while the digest changes.
    tree("offby1", indexFor(id), "key.pem", kManifest.substr(0, kManifest.size() - 1) + " ");
    std::string v13 = kManifest;
    v13.replace(v13.find("1.2.0"), 5, "1.3.0");
    // The signature and the digest both fit, but the index and the file name still say 1.2.0, so
    // only the version inside the manifest gives it away.
    tree("ver", indexFor(manifest::internal::identityOf(v13)), "key.pem", v13);
    // An Ed25519 signature has 64 bytes; these are empty, one byte short and one byte long.
    for (int size : {0, 63, 65}) {
      std::string dir = fmt::format("sig{}", size);
      f.WriteFile(dir + "/index.json", "not json");
      f.WriteFile(dir + "/index.json.sig", std::string(size, 'x'));
    }
    f.WriteFile("big/exact", std::string(manifest::kMaxManifestSize, 'b'));
    f.WriteFile("big/over", std::string(manifest::kMaxManifestSize + 1, 'b'));
    std::string locations =
        "location = /s204 { return 204; }\n"
        "location = /s304 { return 304; }\n"
        // The query reaches the file name only through these rewrites, so that a signature
        // address that dropped it would fetch the index instead.
        "location = /q/index.json { if ($arg_v = \"1.sig\") { rewrite ^ /q/index.json.sig "
        "break; } }\n";
    // /chain/N takes N redirects to reach the file chain/0: 3 leads to 2, then 1, then 0.
    for (int hop = 1; hop <= 12; ++hop) {
      locations += fmt::format("location = /chain/{} {{ return 302 /chain/{}; }}\n", hop, hop - 1);
    }
    f.WriteFile("chain/0", "arrived");
    auto started = testing::Nginx::Start(f.path(), locations);
    EXPECT_TRUE(started) << started.error().message();
    // The static pointer takes over the server until TearDownTestSuite. After a failed start it
    // stays null, so the tests skip beside the recorded failure.
    if (started) nginx_ = started->release();
  }

  static void TearDownTestSuite() {
    // The server goes before the directory it serves from.
    delete nginx_;
    delete files_;
    nginx_ = nullptr;
    files_ = nullptr;
  }

  // Writes <dir>/index.json, its signature by `key`, and mealie/1.2.0.json (when given).
  static void tree(const std::string& dir, const std::string& index, const std::string& key,
                   const std::string& manifest) {
    const testing::TempDir& f = *files_;
    f.WriteFile(dir + "/index.json", index);
    // Ed25519 signs the whole message rather than a digest made beforehand, which is what -rawin
    // tells openssl. The input is the file nginx serves, so signed and served bytes are the same.
    run({"openssl", "pkeyutl", "-sign", "-inkey", f.Path(key), "-rawin", "-in",
         f.Path(dir + "/index.json"), "-out", f.Path(dir + "/index.json.sig")});
    if (!manifest.empty()) f.WriteFile(dir + "/mealie/1.2.0.json", manifest);
  }

  void SetUp() override {
    if (nginx_ == nullptr) PELMOR_SKIP_WITHOUT_PEER("nginx and openssl are needed");
  }

  static Catalog catalogAt(const std::string& path) {
    auto ring = selfupdate::NewKeyring({files_->ReadFile("pub.pem")});
    EXPECT_TRUE(ring);
    http::ClientOptions options;
    // The client has to be given the server's CA; without it each download fails as in
    // RefusesAnUntrustedCertificate.
    options.ca_file = nginx_->CaFile();
    return Catalog{nginx_->Url(path),
                   KeyringVerifier(std::make_shared<selfupdate::Keyring>(std::move(*ring))),
                   std::make_shared<http::Client>(options)};
  }

  // Success gives an empty string, so an unexpected success fails the comparison instead of
  // reading an error that is not there.
  static std::string errorOf(const base::Status& s) { return s ? "" : s.error().message(); }
  template <typename T>
  static std::string errorOf(const base::Result<T>& r) {
    return r ? "" : r.error().message();
  }

  static inline testing::TempDir* files_ = nullptr;
  static inline testing::Nginx* nginx_ = nullptr;
  const base::Context ctx_ = base::Context::Background();
};

TEST_F(CatalogPeerTest, AcceptsTheOpensslSignedIndexAndItsManifest) {
  Catalog cat = catalogAt("/cat/index.json");
  auto index = cat.FetchIndex(ctx_);
  ASSERT_TRUE(index) << errorOf(index);
  ASSERT_EQ(index->index.apps.size(), 2u);
  EXPECT_EQ(index->bytes, files_->ReadFile("cat/index.json"));

  auto m = cat.Fetch(ctx_, "mealie");
  ASSERT_TRUE(m) << errorOf(m);
  EXPECT_EQ(m->bytes, kManifest);
  EXPECT_EQ(m->identity, manifest::internal::identityOf(kManifest));
  EXPECT_EQ(m->manifest.version, "1.2.0");
}

TEST_F(CatalogPeerTest, RefusesBadSignaturesBeforeParsing) {
  const std::pair<std::string, std::string> cases[] = {
      {"/sig0/index.json", "selfupdate: unsigned artifact refused"},
      {"/sig63/index.json", "selfupdate: signature does not verify against any release key"},
      {"/sig65/index.json", "selfupdate: signature does not verify against any release key"},
      {"/other/index.json", "selfupdate: signature does not verify against any release key"},
  };
  for (const auto& [path, cause] : cases) {
    auto got = catalogAt(path).FetchIndex(ctx_);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().message(), "manifest: " + nginx_->Url(path) + ": " + cause) << path;
    // A bad signature must stay distinct from kErrInvalid, the error for content that was read and
    // found wrong.
    EXPECT_FALSE(got.error().Is(manifest::kErrInvalid)) << path;
  }
}

TEST_F(CatalogPeerTest, KeepsTheQueryBeforeSigAndDropsItBesideTheList) {
  // The signature's address is the whole index address plus .sig, query included; the manifest's
  // replaces index.json and drops the query.
  auto m = catalogAt("/q/index.json?v=1").Fetch(ctx_, "mealie");
  ASSERT_TRUE(m) << errorOf(m);
  std::string log = nginx_->AccessLog();
  EXPECT_THAT(log, HasSubstr("/q/index.json?v=1.sig 200"));
  EXPECT_THAT(log, HasSubstr("/q/mealie/1.2.0.json 200"));
}

TEST_F(CatalogPeerTest, ManifestChecks) {
  const std::string id = manifest::internal::identityOf(kManifest);
  std::string off = kManifest.substr(0, kManifest.size() - 1) + " ";
  auto offby1 = catalogAt("/offby1/index.json").Fetch(ctx_, "mealie");
  // The altered text is no longer JSON, yet the error is about the identity: the digest is
  // compared before the manifest is parsed.
  EXPECT_EQ(errorOf(offby1), "manifest: mealie/1.2.0.json is " +
                                 manifest::internal::identityOf(off) + "; the signed list names " +
                                 id);

  auto ver = catalogAt("/ver/index.json").Fetch(ctx_, "mealie");
  EXPECT_EQ(
      errorOf(ver),
      R"(manifest: invalid: manifest at "mealie/1.2.0.json" declares name "mealie" version "1.3.0")");

  Catalog cat = catalogAt("/cat/index.json");
  // A listed app without a release and an app not listed at all get the same message.
  auto unavailable = cat.Fetch(ctx_, "immich");
  EXPECT_EQ(errorOf(unavailable),
            R"(manifest: invalid: the catalog lists no installable version of "immich")");
  EXPECT_TRUE(unavailable.error().Is(manifest::kErrInvalid));
  EXPECT_EQ(errorOf(cat.Fetch(ctx_, "absent")),
            R"(manifest: invalid: the catalog lists no installable version of "absent")");
  EXPECT_EQ(errorOf(cat.Fetch(ctx_, "Bad/Name")),
            R"(manifest: invalid: catalog name "Bad/Name" is not a slug)");
}

TEST_F(CatalogPeerTest, GetRules) {
  Catalog cat = catalogAt("/cat/index.json");
  for (auto [path, status] :
       {std::pair{"/s204", "204 No Content"}, std::pair{"/s304", "304 Not Modified"},
        std::pair{"/missing", "404 Not Found"}}) {
    std::string url = nginx_->Url(path);
    EXPECT_EQ(errorOf(cat.get(ctx_, url)), url + ": " + status);
  }
  // Nine redirects make ten requests, which is still allowed.
  auto nine = cat.get(ctx_, nginx_->Url("/chain/9"));
  ASSERT_TRUE(nine) << errorOf(nine);
  EXPECT_EQ(*nine, "arrived");
  // The tenth redirect is refused before it is followed, so the error names its target, /chain/0,
  // and not the address asked for.
  EXPECT_EQ(errorOf(cat.get(ctx_, nginx_->Url("/chain/10"))),
            "Get \"" + nginx_->Url("/chain/0") + "\": stopped after 10 redirects");

  // The limit itself is accepted; one byte more, 1048577, is refused.
  auto exact = cat.get(ctx_, nginx_->Url("/big/exact"));
  ASSERT_TRUE(exact) << errorOf(exact);
  EXPECT_EQ(exact->size(), manifest::kMaxManifestSize);
  std::string over = nginx_->Url("/big/over");
  EXPECT_EQ(errorOf(cat.get(ctx_, over)), over + ": larger than 1048576 bytes");
}

TEST_F(CatalogPeerTest, WrapsDownloadFailures) {
  auto missing = catalogAt("/none/index.json").FetchIndex(ctx_);
  std::string url = nginx_->Url("/none/index.json");
  EXPECT_EQ(errorOf(missing), "manifest: fetch the catalog: " + url + ": 404 Not Found");
  // The first download succeeds, as the file is within the limit, so the error comes from the
  // missing .sig beside it.
  auto nosig = catalogAt("/big/exact").FetchIndex(ctx_);
  EXPECT_EQ(errorOf(nosig), "manifest: fetch the catalog's signature: " +
                                nginx_->Url("/big/exact.sig") + ": 404 Not Found");
}

TEST_F(CatalogPeerTest, NoVerifierSendsNoRequest) {
  // The query marks this test's requests in the shared log, where other tests have already left
  // /cat/index.json.
  Catalog cat = catalogAt("/cat/index.json?never");
  cat.verifier = nullptr;
  EXPECT_EQ(errorOf(cat.FetchIndex(ctx_)),
            "manifest: no release keyring \u2014 every app manifest refused");
  EXPECT_TRUE(cat.Fetch(ctx_, "mealie").error().Is(manifest::kErrNoVerifier));
  EXPECT_THAT(nginx_->AccessLog(), ::testing::Not(HasSubstr("never")));
}

TEST_F(CatalogPeerTest, RefusesAnUntrustedCertificate) {
  Catalog cat = catalogAt("/cat/index.json");
  cat.client = nullptr;  // the fresh client trusts only the system's anchors
  auto got = cat.FetchIndex(ctx_);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("manifest: fetch the catalog: Get \""));
  EXPECT_THAT(got.error().message(), HasSubstr("certificate"));
}

}  // namespace
}  // namespace pelmor::catalog
