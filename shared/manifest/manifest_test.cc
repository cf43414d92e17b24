/*
 * Pins the manifest rules and their exact error texts. The table in ValidateTest starts each case
 * from a fresh goodManifest, applies one change and compares the whole message, so it also fixes
 * which of two faults is reported first. The ParseTest cases work mainly on the JSON text kGood,
 * whole or edited, and check decoding, strictness and the identity over the raw bytes. The
 * remaining tests call the accessors, the matchers and ValidName directly. Changing either good
 * input affects the tests built on it.
 */
#include "shared/manifest/manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace pelmor::manifest {
namespace {

// Only the length and the alphabet matter, since matchesDigestRef looks at nothing else in the
// digits. kGood is built from this string during start-up, so it has to stay defined above kGood.
const std::string kDigest(64, 'a');

// A plain starting point: one primary container with one mount, while sizes, memory, network and
// ports keep their defaults, which pass. It is returned by value, so a test may change its copy
// freely.
Manifest goodManifest() {
  Manifest m;
  m.name = "mealie";
  m.version = "1.2.0";
  Container c;
  c.name = "app";
  c.image = "ghcr.io/mealie-recipes/mealie@sha256:" + kDigest;
  c.mounts = {{"data", "data", "/app/data"}};
  c.env = {{"TZ", "UTC"}};
  c.primary = true;
  c.port = 9000;
  c.health_path = "/api/app/about";
  m.containers = {c};
  return m;
}

struct ValidateCase {
  std::string label;
  std::function<void(Manifest&)> change;
  std::string want;  // "" for a manifest that passes
};

// In the order of the checks, each case breaking only the check it names.
TEST(ValidateTest, ChecksInOrderWithTheirTexts) {
  const std::string p = "manifest: invalid: ";
  const std::vector<ValidateCase> cases = {
      {"good", [](Manifest&) {}, ""},
      {"name", [](Manifest& m) { m.name = "Mealie"; }, p + R"(app name "Mealie" is not a slug)"},
      {"name too long", [](Manifest& m) { m.name = std::string(33, 'a'); },
       p + "app name \"" + std::string(33, 'a') + "\" is not a slug"},
      {"name hyphen last", [](Manifest& m) { m.name = "a-"; },
       p + R"(app name "a-" is not a slug)"},
      {"name 32", [](Manifest& m) { m.name = std::string(32, 'a'); }, ""},
      {"name before version",
       [](Manifest& m) {
         // Both fields are bad; the expected text speaks only of the name, which Validate tests
         // first.
         m.name = "";
         m.version = "1\r";
       },
       p + R"(app name "" is not a slug)"},
      {"version CR", [](Manifest& m) { m.version = "1\r"; },
       p + "version contains a line break or NUL"},
      {"version NUL", [](Manifest& m) { m.version = std::string("1\0", 2); },
       p + "version contains a line break or NUL"},
      {"empty version", [](Manifest& m) { m.version = ""; }, ""},
      {"network case", [](Manifest& m) { m.network = "HOST"; },
       p + R"(app "mealie" network "HOST" is not one of "host", "private" (or absent, meaning private))"},
      {"network Private", [](Manifest& m) { m.network = "Private"; },
       p + R"(app "mealie" network "Private" is not one of "host", "private" (or absent, meaning private))"},
      {"network private", [](Manifest& m) { m.network = "private"; }, ""},
      {"port 0",
       [](Manifest& m) {
         m.ports = {80, 0};
       },
       p + R"(app "mealie" publishes port 0, out of range)"},
      {"port 65536", [](Manifest& m) { m.ports = {65536}; },
       p + R"(app "mealie" publishes port 65536, out of range)"},
      {"port 65535", [](Manifest& m) { m.ports = {65535}; }, ""},
      {"port twice",
       [](Manifest& m) {
         // The repeated 80 stands before the 0, and ports are checked one by one, so the duplicate
         // is reported rather than the range.
         m.ports = {80, 443, 80, 0};
       },
       p + R"(app "mealie" publishes port 80 twice)"},
      {"host with ports",
       [](Manifest& m) {
         // Each of these two settings passes alone; only the pair is refused.
         m.network = "host";
         m.ports = {80};
       },
       p + R"(app "mealie" asks for host networking and publishes ports; a host-networked pod already holds the guest's ports)"},
      {"no containers", [](Manifest& m) { m.containers.clear(); },
       p + R"(app "mealie" declares no containers)"},
      {"negative memory", [](Manifest& m) { m.min_memory_mb = -1; },
       p + R"(app "mealie" has a negative minMemoryMB)"},
      {"negative size",
       [](Manifest& m) {
         // With 5 beside it, -1 would pass both later size tests: neither value is zero, and
         // installed is not smaller than downloaded. Only the sign test can catch it.
         m.size = -1;
         m.installed_size = 5;
       },
       p + R"(app "mealie" has a negative size)"},
      {"negative installed", [](Manifest& m) { m.installed_size = -1; },
       p + R"(app "mealie" has a negative size)"},
      {"size alone", [](Manifest& m) { m.installed_size = 100; },
       p + R"(app "mealie" declares size and installedSize together or not at all)"},
      {"sizes equal",
       [](Manifest& m) {
         m.size = 100;
         m.installed_size = 100;
       },
       ""},
      {"sizes swapped",
       [](Manifest& m) {
         m.size = 200;
         m.installed_size = 100;
       },
       p + R"(app "mealie" is smaller installed (100) than downloaded (200); the two are swapped)"},
      {"container name", [](Manifest& m) { m.containers[0].name = "App"; },
       p + R"(container name "App" is not a slug)"},
      {"duplicate container",
       [](Manifest& m) {
         // Passing an element of a vector to its own push_back is allowed by the standard library,
         // even when the storage has to grow.
         m.containers.push_back(m.containers[0]);
         m.containers[1].primary = false;
       },
       p + R"(duplicate container name "app")"},
      {"tagged image",
       [](Manifest& m) { m.containers[0].image = "ghcr.io/mealie:v1@sha256:" + kDigest; },
       p + "container \"app\" image \"ghcr.io/mealie:v1@sha256:" + kDigest +
           "\" is not digest-pinned (want repo@sha256:...)"},
      {"upper hex",
       [](Manifest& m) { m.containers[0].image = "mealie@sha256:" + std::string(64, 'A'); },
       p + "container \"app\" image \"mealie@sha256:" + std::string(64, 'A') +
           "\" is not digest-pinned (want repo@sha256:...)"},
      {"no digest", [](Manifest& m) { m.containers[0].image = "ghcr.io/mealie:v1"; },
       p + R"(container "app" image "ghcr.io/mealie:v1" is not digest-pinned (want repo@sha256:...))"},
      {"registry port",
       [](Manifest& m) { m.containers[0].image = "reg:5000/a/b@sha256:" + kDigest; }, ""},
      {"dotdot image", [](Manifest& m) { m.containers[0].image = "reg/../b@sha256:" + kDigest; },
       p + "container \"app\" image \"reg/../b@sha256:" + kDigest + "\" contains \"..\""},
      {"tier", [](Manifest& m) { m.containers[0].mounts[0].tier = "Data"; },
       p + R"(container "app" mounts tier "Data", not one of ["data" "files" "cache" "unversioned"])"},
      {"dir", [](Manifest& m) { m.containers[0].mounts[0].dir = "a/b"; },
       p + R"(container "app" mount dir "a/b" is not one plain name)"},
      {"relative path", [](Manifest& m) { m.containers[0].mounts[0].path = "app/data"; },
       p + R"(container "app" mount "app/data" is not a clean absolute path)"},
      {"trailing slash", [](Manifest& m) { m.containers[0].mounts[0].path = "/app/"; },
       p + R"(container "app" mount "/app/" is not a clean absolute path)"},
      {"double slash", [](Manifest& m) { m.containers[0].mounts[0].path = "/app//data"; },
       p + R"(container "app" mount "/app//data" is not a clean absolute path)"},
      {"dot element", [](Manifest& m) { m.containers[0].mounts[0].path = "/app/./data"; },
       p + R"(container "app" mount "/app/./data" is not a clean absolute path)"},
      {"dotdot element", [](Manifest& m) { m.containers[0].mounts[0].path = "/app/../data"; },
       p + R"(container "app" mount "/app/../data" is not a clean absolute path)"},
      {"two dots in a name",
       [](Manifest& m) { m.containers[0].mounts[0].path = "/app/db..sqlite"; },
       p + R"(container "app" mount "/app/db..sqlite" is not a clean absolute path)"},
      {"empty path", [](Manifest& m) { m.containers[0].mounts[0].path = ""; },
       p + R"(container "app" mount "" is not a clean absolute path)"},
      {"root path", [](Manifest& m) { m.containers[0].mounts[0].path = "/"; }, ""},
      {"newline path", [](Manifest& m) { m.containers[0].mounts[0].path = "/app\ndata"; },
       p + "mount contains a line break or NUL"},
      {"colon path", [](Manifest& m) { m.containers[0].mounts[0].path = "/data:rw"; },
       p + R"(container "app" mount "/data:rw" holds ":", which a volume line cannot carry)"},
      {"comma path", [](Manifest& m) { m.containers[0].mounts[0].path = "/data,z"; },
       p + R"(container "app" mount "/data,z" holds ",", which a volume line cannot carry)"},
      {"space path", [](Manifest& m) { m.containers[0].mounts[0].path = "/my data"; },
       p + R"(container "app" mount "/my data" holds " ", which a volume line cannot carry)"},
      {"tab path", [](Manifest& m) { m.containers[0].mounts[0].path = "/my\tdata"; },
       p + R"(container "app" mount "/my\tdata" holds "\t", which a volume line cannot carry)"},
      {"percent path", [](Manifest& m) { m.containers[0].mounts[0].path = "/%h"; },
       p + R"(container "app" mount "/%h" holds "%", which a volume line cannot carry)"},
      {"two mounts one path",
       [](Manifest& m) {
         // Tier and directory differ from the first mount; the shared container path alone makes
         // the clash.
         m.containers[0].mounts.push_back({"cache", "cache", "/app/data"});
       },
       p + R"(container "app" mounts two directories at "/app/data")"},
      {"two containers one path",
       [](Manifest& m) {
         // The copy keeps its mount at "/app/data". That passes because validateContainer starts a
         // new set of paths for each container.
         Container c = m.containers[0];
         c.name = "worker";
         c.primary = false;
         m.containers.push_back(c);
       },
       ""},
      {"env key", [](Manifest& m) { m.containers[0].env["1X"] = "v"; },
       p + R"(container "app" env key "1X" is not an identifier)"},
      {"env value", [](Manifest& m) { m.containers[0].env["TZ"] = "a\nb"; },
       p + "env TZ contains a line break or NUL"},
      {"port", [](Manifest& m) { m.containers[0].port = 0; },
       p + R"(primary container "app" port 0 out of range)"},
      {"port high", [](Manifest& m) { m.containers[0].port = 65536; },
       p + R"(primary container "app" port 65536 out of range)"},
      {"health empty", [](Manifest& m) { m.containers[0].health_path = ""; },
       p + R"(primary container "app" healthPath "" must be an absolute URL path)"},
      {"health relative", [](Manifest& m) { m.containers[0].health_path = "health"; },
       p + R"(primary container "app" healthPath "health" must be an absolute URL path)"},
      {"health dotdot", [](Manifest& m) { m.containers[0].health_path = "/a/../b"; },
       p + R"(primary container "app" healthPath "/a/../b" must be an absolute URL path)"},
      {"health NUL", [](Manifest& m) { m.containers[0].health_path = std::string("/\0", 2); },
       p + "healthPath contains a line break or NUL"},
      {"health root", [](Manifest& m) { m.containers[0].health_path = "/"; }, ""},
      {"non-primary unchecked",
       [](Manifest& m) {
         // In a primary container the port and the health path set below would both be refused.
         // With the flag off, validateContainer skips the two checks.
         Container c = m.containers[0];
         c.name = "worker";
         c.primary = false;
         c.port = 99999;
         c.health_path = "x/../y";
         m.containers.push_back(c);
       },
       ""},
      {"no primary", [](Manifest& m) { m.containers[0].primary = false; },
       p + R"(app "mealie" must mark exactly one primary container, found 0)"},
      {"two primaries",
       [](Manifest& m) {
         // The copy stays primary, which makes the count 2. That count is compared only after the
         // loop over the containers, so the name must differ for the case to get that far.
         Container c = m.containers[0];
         c.name = "worker";
         m.containers.push_back(c);
       },
       p + R"(app "mealie" must mark exactly one primary container, found 2)"},
  };
  for (const ValidateCase& c : cases) {
    // A new manifest for each row, because change edits it in place and a fault would otherwise
    // carry over to the next row.
    Manifest m = goodManifest();
    c.change(m);
    base::Status s = m.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(s.has_value()) << c.label << ": " << base::MessageOf(s);
      continue;
    }
    // Fatal, because the next lines read the error. It also ends the whole test, so rows after the
    // failing one are not run.
    ASSERT_FALSE(s.has_value()) << c.label;
    EXPECT_EQ(s.error().message(), c.want) << c.label;
    EXPECT_TRUE(s.error().Is(kErrInvalid)) << c.label;
  }
}

// Later tests find and replace pieces of this text, such as "port":9000 and "size":10, so those
// pieces must stay spelled this way, with no space after the colon. Each edit takes the first
// match. kDigest is joined in with + because a raw string cannot refer to a variable.
const std::string kGood = R"({"name":"mealie","version":"1.2.0","containers":[{"name":"app",)"
                          R"("image":"ghcr.io/mealie@sha256:)" +
                          kDigest +
                          R"(","mounts":[{"tier":"data","dir":"data","path":"/app/data"}],)"
                          R"("env":{"TZ":"UTC"},"primary":true,"port":9000,"healthPath":"/"}],)"
                          R"("size":10,"installedSize":20,"minMemoryMB":512,"ports":[9000]})";

// The sizes, the memory and the ports have values unlike their defaults, so a key lost in decoding
// would show up as zero or an empty list.
TEST(ParseTest, DecodesEveryFieldAndNamesTheBytes) {
  auto parsed = Parse(kGood);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  const Manifest& m = parsed->manifest;
  EXPECT_EQ(m.name, "mealie");
  EXPECT_EQ(m.size, 10);
  EXPECT_EQ(m.installed_size, 20);
  EXPECT_EQ(m.min_memory_mb, 512);
  EXPECT_EQ(m.ports, std::vector<std::int64_t>{9000});
  ASSERT_EQ(m.containers.size(), 1u);
  EXPECT_EQ(m.containers[0].mounts[0].path, "/app/data");
  EXPECT_EQ(m.containers[0].env.at("TZ"), "UTC");
  EXPECT_EQ(m.containers[0].health_path, "/");
  EXPECT_EQ(parsed->identity, internal::identityOf(kGood));
  // 7 characters of "sha256:" and 64 hex digits.
  EXPECT_EQ(parsed->identity.size(), 71u);

  // One more space is another manifest.
  auto spaced = Parse(kGood + " ");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_NE(spaced->identity, parsed->identity);
}

// A known digest of a short input pins the prefix, the lower-case digits and the absence of any
// framing or line end around the hashed bytes.
TEST(ParseTest, IdentityIsTheSha256OfTheExactBytes) {
  // printf 'abc' | sha256sum
  EXPECT_EQ(internal::identityOf("abc"),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ParseTest, ReadsOnlyTheFirstValueButCountsEveryByte) {
  // The tail is not valid JSON, so success shows that it was not parsed, and the two identity
  // checks show that it was hashed.
  const std::string bytes = kGood + "\n{\"not\": json at all";
  auto parsed = Parse(bytes);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->identity, internal::identityOf(bytes));
  EXPECT_NE(parsed->identity, internal::identityOf(kGood));
}

// Covers empty and blank input, JSON of the wrong kind and objects cut short. Each must carry the
// same sentinel and prefix, whichever step of Parse refuses it.
TEST(ParseTest, RefusesWhatIsNotOneManifestObject) {
  for (std::string input : {"", "   ", "[]", "\"mealie\"", "12", "{", "{\"name\":"}) {
    auto parsed = Parse(input);
    ASSERT_FALSE(parsed.has_value()) << input;
    EXPECT_TRUE(parsed.error().Is(kErrInvalid)) << input;
    EXPECT_TRUE(parsed.error().message().starts_with("manifest: invalid: ")) << input;
  }
}

// Decoding null succeeds and leaves the name empty, so the failure comes from Validate, whose
// first test meets that name.
TEST(ParseTest, NullIsAnEmptyManifestThatFailsItsName) {
  auto parsed = Parse("null");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message(), R"(manifest: invalid: app name "" is not a slug)");
}

TEST(ParseTest, RefusesUnknownKeysAtEveryLevel) {
  // Works on a copy of kGood and replaces the first match. The searched text must occur: find
  // would otherwise return npos, for which replace throws std::out_of_range.
  auto with = [](std::string from, std::string to) {
    std::string s = kGood;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // One added key in the manifest, one in a container and one in a mount, so strictness is shown
  // to reach the nested types.
  for (const std::string& input : {with(R"("name":"mealie")", R"("name":"mealie","extra":1)"),
                                   with(R"("name":"app")", R"("name":"app","cpu":2)"),
                                   with(R"("tier":"data")", R"("tier":"data","mode":"rw")")}) {
    auto parsed = Parse(input);
    ASSERT_FALSE(parsed.has_value()) << input;
    EXPECT_TRUE(parsed.error().Is(kErrInvalid));
    EXPECT_NE(parsed.error().message().find("unknown field"), std::string::npos)
        << parsed.error().message();
  }
}

TEST(ParseTest, ValidationFailureIsReturnedUnchanged) {
  std::string input = kGood;
  // 11 is the length of "port":9000 with its quotes; the result is "port":0. The key "ports" does
  // not match, as its closing quote comes one letter later.
  input.replace(input.find("\"port\":9000"), 11, "\"port\":0");
  auto parsed = Parse(input);
  ASSERT_FALSE(parsed.has_value());
  // The prefix occurs once: Parse passes Validate's error on without wrapping it again.
  EXPECT_EQ(parsed.error().message(),
            R"(manifest: invalid: primary container "app" port 0 out of range)");
}

TEST(ParseTest, WrongTypesAreInvalid) {
  std::string input = kGood;
  // Replaces 9 characters, "size":10, so that the number becomes a string. The decoder is expected
  // to refuse it, not to convert it.
  input.replace(input.find("\"size\":10"), 9, "\"size\":\"10\"");
  auto parsed = Parse(input);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_TRUE(parsed.error().Is(kErrInvalid));
}

TEST(AccessorsTest, PrimaryUsesTierAndHostNetwork) {
  Manifest m = goodManifest();
  Container worker = m.containers[0];
  worker.name = "worker";
  // The copied mount is replaced by a cache one, so the two containers use different tiers and
  // each answer below can be traced to one of them.
  worker.mounts = {{"cache", "tmp", "/tmp"}};
  // The primary flag moves to the second container, so Primary has to search and cannot just
  // return the first.
  m.containers[0].primary = false;
  worker.primary = true;
  m.containers.push_back(worker);
  EXPECT_EQ(m.Primary().name, "worker");
  EXPECT_TRUE(m.UsesTier("cache"));
  EXPECT_TRUE(m.UsesTier("data"));
  EXPECT_FALSE(m.UsesTier("files"));
  EXPECT_FALSE(m.containers[1].UsesTier("data"));

  // With no primary left, Primary returns its static empty container, whose name, port and mounts
  // are at their defaults.
  m.containers[1].primary = false;
  EXPECT_EQ(m.Primary().name, "");
  EXPECT_EQ(m.Primary().port, 0);
  EXPECT_TRUE(m.Primary().mounts.empty());

  EXPECT_FALSE(m.HostNetwork());
  m.network = "host";
  EXPECT_TRUE(m.HostNetwork());
  // HostNetwork compares exactly and does not fold case. Validate would refuse this spelling, but
  // the accessor works without it having run.
  m.network = "Host";
  EXPECT_FALSE(m.HostNetwork());
}

TEST(PatternsTest, DigestRefAndEnvKey) {
  struct Case {
    std::string image;
    bool ok;
  };
  const std::string d = "@sha256:" + kDigest;
  // Several rows sit just past a limit: a port with no digits or with six, 63 and 65 hex digits.
  // "a:1" passes because a colon and digits after the first component are read as a port, while
  // "a/b:1" fails because no later component may have one.
  for (const Case& c : std::vector<Case>{
           {"mealie" + d, true},
           {"ghcr.io/a/b-c_d.e" + d, true},
           {"localhost:5000/a" + d, true},
           {"localhost:123456/a" + d, false},
           {"localhost:/a" + d, false},
           {"a:1" + d, true},
           {"a/b:1" + d, false},
           {"-a" + d, false},
           {"a//b" + d, false},
           {"a/" + d, false},
           {"a" + d + "\n", false},
           {"a@sha256:" + std::string(63, 'a'), false},
           {"a@sha256:" + std::string(65, 'a'), false},
           {"a@sha512:" + kDigest, false},
           {"", false},
       }) {
    EXPECT_EQ(internal::matchesDigestRef(c.image), c.ok) << c.image;
  }
  EXPECT_TRUE(internal::matchesEnvKey("_A1"));
  EXPECT_TRUE(internal::matchesEnvKey("tz"));
  EXPECT_FALSE(internal::matchesEnvKey(""));
  EXPECT_FALSE(internal::matchesEnvKey("A-B"));
  // The line feed is tested like the other characters; there is no end-of-line rule that would let
  // it through.
  EXPECT_FALSE(internal::matchesEnvKey("A\n"));
}

TEST(ValidNameTest, Slugs) {
  EXPECT_TRUE(ValidName("a"));
  EXPECT_TRUE(ValidName("home-assistant"));
  // A digit may stand first, and a single character serves as both the first and the last.
  EXPECT_TRUE(ValidName("0"));
  EXPECT_FALSE(ValidName(""));
  EXPECT_FALSE(ValidName("-a"));
  EXPECT_FALSE(ValidName("a_b"));
  EXPECT_FALSE(ValidName("a\n"));
}

}  // namespace
}  // namespace pelmor::manifest
