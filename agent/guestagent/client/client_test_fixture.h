// What the client's tests on both systems and its check against the guest's own verb table share:
// each method's request and how it reads the reply.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/guestagent/client/client.h"
#include "base/json.h"
#include "base/rfc3339.h"

namespace pelmor::guestagent {

// Being inline, this is one object shared by the files that include the header. The lambdas in
// Cases() can use it without a capture because it lives at namespace scope.
inline const base::Context kCtx = base::Context::Background();

// What a method sends and how it reads what comes back.
struct VerbCase {
  // Ends up in the GoogleTest test name, so it must be unique in the table and hold only letters,
  // digits or underscores. That is why variants are spelled AppRender and AppRenderStale rather
  // than with a space or a dash.
  std::string name;
  // Takes the client as a parameter so that the table can be built before a guest exists. The
  // arguments of the tested method are fixed inside the lambda, and the payload must match them.
  std::function<std::string(Client&)> call;  // the result as text, "ok" or the error
  // Not unique: two methods may share a verb and differ in what they send or keep. AppPulling and
  // AppPulled both use app.pulling, and Status and Cluster both use drbd.status.
  std::string verb;
  // Compared as text, so key order, escapes and left-out fields all count. No payload and an empty
  // object are different things: SystemPath sends nothing, while FsSync sends {}.
  std::string payload;  // "" for a request without payload
  // Raw JSON, so a string reply carries its own quotes: the guest answers "synced" in quotes and
  // the caller gets the bare word. An empty reply is what methods without a result get, and
  // RemoveImage reads it as false.
  std::string reply;    // what the guest answers
  // The text that call returns, not a copy of the reply. The two differ where decoding changes
  // something: a null reply to AppPending, AppConverge or Members becomes an empty list, [].
  std::string result;
};

// Callers have to name T, as in Text<bool>, because a lambda is not a std::function and the
// compiler cannot deduce T from it. Once T is given, the lambda converts.
template <typename T>
inline std::string Text(const base::Result<T>& r,
                        const std::function<std::string(const T&)>& show) {
  // The value is touched only when there is one. On failure show is not called and the message is
  // returned instead, so a failed call appears in the test output with its reason.
  return r ? show(*r) : "error: " + r.error().message();
}
// For methods that return no value. With one argument and no template parameter,
// Text(c.SetHostname(...)) resolves to this overload.
inline std::string Text(const base::Status& s) {
  return s ? "ok" : "error: " + s.error().message();
}
// Hands the string over as it is, without quotes. AppInstalled shows the effect: the guest sends a
// JSON string with escaped quotes inside, and the result is the plain text {"name":"a"}.
inline std::string Str(const base::Result<std::string>& r) {
  return Text<std::string>(r, [](const std::string& s) { return s; });
}
// Keeps a false answer apart from a failed call, which a bare bool test would blur: the first
// gives false, the second a text starting with error.
inline std::string Bool(const base::Result<bool>& r) {
  return Text<bool>(r, [](bool b) { return b ? "true" : "false"; });
}
// Encodes the list as JSON so that the borders between the items stay visible and an empty list
// reads as [] instead of as an empty text.
inline std::string List(const base::Result<std::vector<std::string>>& r) {
  return Text<std::vector<std::string>>(r,
                                        [](const auto& v) { return base::EncodeJson(v).value(); });
}
// Encodes the decoded value again, which reveals what the result type keeps. HassReadiness loses
// the title the guest sent, Status loses the peers that Cluster keeps from the same verb, and
// HassDBCheckResult comes back with checked before verdict.
template <typename T>
inline std::string Json(const base::Result<T>& r) {
  // Fields absent from the reply show their defaults here: for DataBackupKeyUnsaved the guest
  // sends only the key, and the result still says saved is false. The encoding is unwrapped
  // unchecked, since the values come from the table's own replies.
  return Text<T>(r, [](const T& v) { return base::EncodeJson(v).value(); });
}

// The text must be a valid RFC 3339 time, because the result is unwrapped without a check. It
// serves the plain time that AppUninstall takes.
inline base::Time At(std::string_view text) { return base::ParseRFC3339(text).value(); }
// The counterpart of At for the dashboard and alert types, which take an OffsetTime instead of a
// Time. The same precondition holds for the text.
inline base::OffsetTime OffsetAt(std::string_view text) {
  return base::ParseRFC3339WithOffset(text).value();
}

// A lone node with one tier, every optional field of a diskful node set.
inline nodestorage::Spec LoneNode() {
  // Replicated and diskless are not set, and neither key appears in the payload of
  // NodeStorageLone. A new field set here has to be added to that payload too.
  nodestorage::Spec spec;
  // The values are matched by position. In the payload they turn up as name, device, vg, lv,
  // metaLV and mode, so data is both the tier's name and its lv. Reordering the members of Tier
  // would still compile, and only the payload comparison would notice.
  spec.tiers =
      std::vector<nodestorage::Tier>{{"data", "/dev/vdb", "pelmorvol", "data", "metadata", "auto"}};
  // Required: with the name cleared, NodeStorage returns an error and sends nothing.
  spec.resource.name = "r0";
  spec.resource.device = "/dev/mapper/pelmorvol-data";
  // Sent under the key maxPeers. The witness leaves this field alone, and its payload has no such
  // key.
  spec.resource.max_peers = 4;
  // The line break at the end is part of the value and has to arrive as an escaped \n inside the
  // JSON string.
  spec.resource.config = "resource r0 {}\n";
  // Allowed because this node has a disk. The same flag on the diskless witness makes NodeStorage
  // refuse the spec.
  spec.resource.fresh_init = true;
  return spec;
}

// A witness: replicated and diskless, with no tier list at all.
inline nodestorage::Spec Witness() {
  // The tiers are deliberately not touched: an unset list is written as null, neither left out nor
  // sent as []. Assigning an empty list here could change the payload that NodeStorageWitness
  // expects.
  nodestorage::Spec spec;
  spec.resource.name = "r0";
  spec.resource.device = "/dev/drbd0";
  spec.resource.replicated = true;
  spec.resource.config = "resource r0 {<>}";
  // Goes together with leaving fresh_init unset, since a diskless resource that asks for a fresh
  // init is turned down before a request is made.
  spec.resource.diskless = true;
  return spec;
}

// Builds a new table on each call. A row follows the member order of VerbCase: name, call, verb,
// payload, reply, result. Four of these are plain strings in a row, so a swapped pair compiles and
// shows up only as a failing case. Payloads are written out by hand instead of encoded from the
// same types, so that a renamed key or a changed default cannot slip through on both sides at
// once.
inline std::vector<VerbCase> Cases() {
  // Several values are picked for their edges. StorageFree uses 9007199254740993, which is 2^53+1
  // and would be rounded if it passed through a double. StorageGrow sends 21474836480, which is 20
  // times 2^30 and does not fit in 32 bits. The key in WriteCert holds <, & and >, which must be
  // escaped, and the episode in DeadmanEpisode ends with a fraction and a +02:00 offset that must
  // both survive.
  return {
      {"SystemPath", [](Client& c) { return Str(c.SystemPath(kCtx)); }, "os.system", "",
       R"("/nix/store/abc-system")", "/nix/store/abc-system"},
      {"SystemState", [](Client& c) { return Json(c.SystemState(kCtx)); }, "os.state", "",
       R"({"state":"degraded","failed":["a.service"]})",
       R"({"state":"degraded","failed":["a.service"]})"},
      {"SetHostname", [](Client& c) { return Text(c.SetHostname(kCtx, "pelmor-1")); },
       "sys.hostname", R"({"name":"pelmor-1"})", "", "ok"},
      {"SetTimezone", [](Client& c) { return Text(c.SetTimezone(kCtx, "Europe/Berlin")); },
       "sys.timezone", R"({"zone":"Europe/Berlin"})", "", "ok"},
      {"FsSync", [](Client& c) { return Str(c.FsSync(kCtx)); }, "fs.sync", "{}", R"("synced")",
       "synced"},
      {"PowerOff", [](Client& c) { return Text(c.PowerOff(kCtx)); }, "os.poweroff", "", "", "ok"},
      {"DeadmanEpisode", [](Client& c) { return Json(c.DeadmanEpisode(kCtx)); }, "deadman.episode",
       "{}",
       R"({"found":true,"episode":{"since":"2024-05-01T10:00:00Z","until":"2024-05-01T10:30:00.5+02:00","reboots":2}})",
       R"({"found":true,"episode":{"since":"2024-05-01T10:00:00Z","until":"2024-05-01T10:30:00.5+02:00","reboots":2}})"},
      {"StorageFree", [](Client& c) { return Json(c.StorageFree(kCtx)); }, "storage.free", "{}",
       R"({"free":9007199254740993,"total":9007199254740995,"path":"/var/lib/containers/storage"})",
       R"({"free":9007199254740993,"total":9007199254740995,"path":"/var/lib/containers/storage"})"},
      {"StorageGrow", [](Client& c) { return Text(c.StorageGrow(kCtx, 21474836480)); },
       "storage.grow", R"({"size":21474836480})", "", "ok"},
      {"WriteCert", [](Client& c) { return Text(c.WriteCert(kCtx, "C\n", "K<&>\n")); },
       "cert.write", R"({"cert":"C\n","key":"K\u003c\u0026\u003e\n"})", "", "ok"},
      {"ReadCert", [](Client& c) { return Str(c.ReadCert(kCtx)); }, "cert.read", "{}", R"("")", ""},
      {"ConfigureNetMinimal",
       [](Client& c) {
         // Only the device is set. The payload still carries an empty cidr, while the other unset
         // fields are left out, so cidr is the one optional-looking key that is sent regardless.
         NetConfig config;
         config.dev = "eth0";
         return Text(c.ConfigureNet(kCtx, config));
       },
       "net.configure", R"({"dev":"eth0","cidr":""})", "", "ok"},
      {"ConfigureNetFull",
       [](Client& c) {
         // Thirteen values by position, in the same order as the keys of the payload below, from
         // dev to vip_router. Most are strings, so inserting a member in the middle of NetConfig
         // can shift them without a compile error; the payload shows where each one landed.
         return Text(c.ConfigureNet(
             kCtx, NetConfig{"eth0", "192.168.1.20/24", "eth1", "192.168.1.5/24", true, "eth2",
                             "10.99.0.2/30", "10.99.0.1", "52:54:00:00:00:01", "10.88.0.0/16",
                             "eth0", "52:54:00:00:00:02", "192.168.1.1"}));
       },
       "net.configure",
       R"({"dev":"eth0","cidr":"192.168.1.20/24","vip_dev":"eth1","vip_addr":"192.168.1.5/24","vip_lease":true,"priv_dev":"eth2","priv_cidr":"10.99.0.2/30","priv_host_ip":"10.99.0.1","priv_host_mac":"52:54:00:00:00:01","pod_subnet":"10.88.0.0/16","vip_parent":"eth0","vip_mac":"52:54:00:00:00:02","vip_router":"192.168.1.1"})",
       "", "ok"},
      {"VIP", [](Client& c) { return Str(c.VIP(kCtx, "eth1")); }, "net.vip", R"({"dev":"eth1"})",
       R"("192.168.1.5/24")", "192.168.1.5/24"},
      {"SetMDNSName", [](Client& c) { return Text(c.SetMDNSName(kCtx, "home")); }, "net.mdnsname",
       R"({"name":"home"})", "", "ok"},
      {"MDNSPublished", [](Client& c) { return Str(c.MDNSPublished(kCtx)); }, "net.mdnspublished",
       "{}", R"("home.local\n")", "home.local\n"},
      {"MDNSOther", [](Client& c) { return Str(c.MDNSOther(kCtx)); }, "net.mdnsother", "{}",
       R"("")", ""},
      {"NodeStorageLone", [](Client& c) { return Text(c.NodeStorage(kCtx, LoneNode())); },
       "storage.node",
       R"({"tiers":[{"name":"data","device":"/dev/vdb","vg":"pelmorvol","lv":"data","metaLV":"metadata","mode":"auto"}],"resource":{"name":"r0","device":"/dev/mapper/pelmorvol-data","maxPeers":4,"config":"resource r0 {}\n","freshInit":true}})",
       "", "ok"},
      {"NodeStorageWitness", [](Client& c) { return Text(c.NodeStorage(kCtx, Witness())); },
       "storage.node",
       R"({"tiers":null,"resource":{"name":"r0","device":"/dev/drbd0","replicated":true,"config":"resource r0 {\u003c\u003e}","diskless":true}})",
       "", "ok"},
      {"AdjustMinimal",
       [](Client& c) {
         // The empty third string and the false flag vanish from the payload, leaving just
         // resource and res_config.
         return Text(c.Adjust(kCtx, ProvisionRequest{"r0", "resource r0 {}", "", false}));
       },
       "drbd.adjust", R"({"resource":"r0","res_config":"resource r0 {}"})", "", "ok"},
      {"AdjustFull",
       [](Client& c) {
         // The same request with both optional parts filled: y is sent as reactor_config and true
         // as diskless.
         return Text(c.Adjust(kCtx, ProvisionRequest{"r0", "x", "y", true}));
       },
       "drbd.adjust", R"({"resource":"r0","res_config":"x","reactor_config":"y","diskless":true})",
       "", "ok"},
      {"ChainStart", [](Client& c) { return Text(c.ChainStart(kCtx)); }, "chain.start", "{}", "",
       "ok"},
      {"ReactorStart", [](Client& c) { return Text(c.ReactorStart(kCtx, "r0", "[[promoter]]")); },
       "drbd.reactor.start", R"({"resource":"r0","snippet":"[[promoter]]"})", "", "ok"},
      {"ReactorPause", [](Client& c) { return Text(c.ReactorPause(kCtx, "s")); }, "reactor.pause",
       R"({"snippet":"s"})", "", "ok"},
      {"ReactorResume", [](Client& c) { return Text(c.ReactorResume(kCtx, "s")); },
       "reactor.resume", R"({"snippet":"s"})", "", "ok"},
      {"ReactorEvictNone", [](Client& c) { return Text(c.ReactorEvict(kCtx, false, false)); },
       "reactor.evict", "{}", "", "ok"},
      {"ReactorEvictBoth", [](Client& c) { return Text(c.ReactorEvict(kCtx, true, true)); },
       "reactor.evict", R"({"keep_masked":true,"unmask":true})", "", "ok"},
      {"ReactorActive", [](Client& c) { return Bool(c.ReactorActive(kCtx)); }, "reactor.active",
       "{}", "true", "true"},
      {"AppRender",
       [](Client& c) {
         // The files are given as b, then a, and are sent as a, then b, so the payload does not
         // depend on the caller's order. The empty second list leaves no stale key.
         return Text(c.AppRender(kCtx, {{"b.container", "B"}, {"a.container", "A"}}, {}));
       },
       "app.render", R"({"files":{"a.container":"A","b.container":"B"}})", "", "ok"},
      {"AppRenderStale",
       [](Client& c) {
         // Stale entries are names without content, so they travel as a plain array beside the
         // files object.
         return Text(c.AppRender(kCtx, {{"a.container", "A"}}, {"old.container"}));
       },
       "app.render", R"({"files":{"a.container":"A"},"stale":["old.container"]})", "", "ok"},
      {"AppProvision",
       [](Client& c) {
         // The empty list leaves out subdirs, the key that AppStage fills from the same position.
         // The manifest is a string that happens to hold JSON, so it is sent quoted, as "{}", and
         // not as a nested object.
         return Text(c.AppProvision(kCtx, "mealie", "/var/lib/pelmor/data/mealie", {}, "{}"));
       },
       "app.provision",
       R"({"name":"mealie","data_dir":"/var/lib/pelmor/data/mealie","manifest":"{}"})", "", "ok"},
      {"AppWarm", [](Client& c) { return Text(c.AppWarm(kCtx, "x-image.service", "img:1")); },
       "app.warm", R"({"unit":"x-image.service","ref":"img:1"})", "", "ok"},
      {"EnsureImage", [](Client& c) { return Text(c.EnsureImage(kCtx, "img:1")); }, "image.ensure",
       R"({"unit":"","ref":"img:1"})", "", "ok"},
      {"RemoveImageKept", [](Client& c) { return Bool(c.RemoveImage(kCtx, "img:1")); },
       "image.remove", R"({"unit":"","ref":"img:1"})", R"({"kept":true})", "true"},
      {"RemoveImageGone", [](Client& c) { return Bool(c.RemoveImage(kCtx, "img:1")); },
       "image.remove", R"({"unit":"","ref":"img:1"})", "", "false"},
      {"AppStage",
       [](Client& c) {
         // The subdirectories keep the order they were given in, and the last argument is sent as
         // rollback.
         return Text(c.AppStage(kCtx, "a", "/d", {"config", "db"}, "{}", "m1"));
       },
       "app.stage",
       R"({"name":"a","data_dir":"/d","subdirs":["config","db"],"manifest":"{}","rollback":"m1"})",
       "", "ok"},
      {"AppCommit", [](Client& c) { return Text(c.AppCommit(kCtx, "a")); }, "app.commit",
       R"({"name":"a"})", "", "ok"},
      {"AppDiscard", [](Client& c) { return Text(c.AppDiscard(kCtx, "a")); }, "app.discard",
       R"({"name":"a"})", "", "ok"},
      {"AppPending", [](Client& c) { return Json(c.AppPending(kCtx)); }, "app.pending", "",
       R"([{"name":"a","staged":"S","rollback":"m"}])",
       R"([{"name":"a","staged":"S","rollback":"m"}])"},
      {"AppPendingNull", [](Client& c) { return Json(c.AppPending(kCtx)); }, "app.pending", "",
       "null", "[]"},
      {"AppConvergeNoLive", [](Client& c) { return List(c.AppConverge(kCtx, "")); }, "app.converge",
       "{}", R"(["mealie"])", R"(["mealie"])"},
      {"AppConvergeLive", [](Client& c) { return List(c.AppConverge(kCtx, "a")); }, "app.converge",
       R"({"live":"a"})", "null", "[]"},
      {"AppUninstall",
       [](Client& c) {
         // The fraction .25 is written back without padding zeros. In the no-keep case after this
         // one, the whole second gets no fraction and the false flag drops its key.
         return Text(c.AppUninstall(kCtx, "a", true, At("2024-03-01T12:00:00.25Z")));
       },
       "app.uninstall", R"({"app":"a","keep":true,"at":"2024-03-01T12:00:00.25Z"})", "", "ok"},
      {"AppUninstallNoKeep",
       [](Client& c) { return Text(c.AppUninstall(kCtx, "a", false, At("2024-03-01T12:00:00Z"))); },
       "app.uninstall", R"({"app":"a","at":"2024-03-01T12:00:00Z"})", "", "ok"},
      {"AppReinstate", [](Client& c) { return Text(c.AppReinstate(kCtx, "a", "m")); },
       "app.reinstate", R"({"app":"a","member":"m"})", "", "ok"},
      {"AppInstalled", [](Client& c) { return Str(c.AppInstalled(kCtx, "a")); }, "app.installed",
       R"({"name":"a"})", R"("{\"name\":\"a\"}")", R"({"name":"a"})"},
      {"AppList", [](Client& c) { return List(c.AppList(kCtx)); }, "app.list", "", R"(["a","b"])",
       R"(["a","b"])"},
      {"AppStart", [](Client& c) { return Text(c.AppStart(kCtx, "pelmor-a.service")); },
       "app.start", R"({"unit":"pelmor-a.service"})", "", "ok"},
      {"AppStop", [](Client& c) { return Text(c.AppStop(kCtx, "pelmor-a.service")); }, "app.stop",
       R"({"unit":"pelmor-a.service"})", "", "ok"},
      {"AppActive", [](Client& c) { return Bool(c.AppActive(kCtx, "u")); }, "app.active",
       R"({"unit":"u"})", "false", "false"},
      {"AppHealth", [](Client& c) { return Bool(c.AppHealth(kCtx, "http://10.88.0.2:80/")); },
       "app.health", R"({"url":"http://10.88.0.2:80/"})", "true", "true"},
      {"AppHealthOf", [](Client& c) { return Str(c.AppHealthOf(kCtx, "a")); }, "app.health.state",
       R"({"app":"a"})", R"("starting")", "starting"},
      {"AppPulling", [](Client& c) { return Text(c.AppPulling(kCtx, "a", 100, 250)); },
       "app.pulling", R"({"app":"a","size":100,"installedSize":250})", "", "ok"},
      {"AppPullingSizeless", [](Client& c) { return Text(c.AppPulling(kCtx, "a", 0, 0)); },
       "app.pulling", R"({"app":"a"})", "", "ok"},
      {"AppPulled", [](Client& c) { return Text(c.AppPulled(kCtx, "a")); }, "app.pulling",
       R"({"app":"a","done":true})", "", "ok"},
      {"EmptyCache", [](Client& c) { return Text(c.EmptyCache(kCtx, "a")); }, "cache.empty",
       R"({"app":"a"})", "", "ok"},
      {"Snapshot", [](Client& c) { return Text(c.Snapshot(kCtx, "/d", "/m", "")); }, "data.member",
       R"({"data_dir":"/d","path":"/m"})", "", "ok"},
      {"SnapshotSidecar", [](Client& c) { return Text(c.Snapshot(kCtx, "/d", "/m", "{}")); },
       "data.member", R"({"data_dir":"/d","path":"/m","sidecar":"{}"})", "", "ok"},
      {"QuiescedSnapshot",
       [](Client& c) { return Json(c.QuiescedSnapshot(kCtx, "a", "/d", "/m", "{}")); },
       "data.member.quiesced", R"({"data_dir":"/d","path":"/m","sidecar":"{}","app":"a"})",
       R"({"held":false,"why":"no quiesce hook","acquire":1500000})",
       R"({"held":false,"why":"no quiesce hook","acquire":1500000})"},
      {"Restore", [](Client& c) { return Text(c.Restore(kCtx, "/d", "/m", {"a/b"})); },
       "data.replace", R"({"data_dir":"/d","path":"/m","sweep":["a/b"]})", "", "ok"},
      {"RestoreEmptySweep", [](Client& c) { return Text(c.Restore(kCtx, "/d", "/m", {})); },
       "data.replace", R"({"data_dir":"/d","path":"/m"})", "", "ok"},
      {"RestoreWithoutSweep",
       [](Client& c) { return Text(c.RestoreWithoutSweep(kCtx, "/d", "/m")); }, "data.restore",
       R"({"data_dir":"/d","path":"/m"})", "", "ok"},
      {"DataBackup",
       [](Client& c) {
         // File contents are bytes and travel as base64: the two bytes h and i become aGk=. In
         // DataBackupBare the empty group and the empty host map are left out, whereas
         // DataBackupList sends an empty group as "".
         return Bool(c.DataBackup(kCtx, "http://h/r", "g", {{"node", {'h', 'i'}}}));
       },
       "data.backup", R"({"repository":"http://h/r","group":"g","host":{"node":"aGk="}})", "true",
       "true"},
      {"DataBackupBare", [](Client& c) { return Bool(c.DataBackup(kCtx, "http://h/r", "", {})); },
       "data.backup", R"({"repository":"http://h/r"})", "false", "false"},
      {"DataBackupKey", [](Client& c) { return Json(c.DataBackupKey(kCtx, true)); },
       "data.backup.key", R"({"saved":true})", R"({"key":"k","saved":true})",
       R"({"key":"k","saved":true})"},
      {"DataBackupKeyUnsaved", [](Client& c) { return Json(c.DataBackupKey(kCtx, false)); },
       "data.backup.key", "{}", R"({"key":"k"})", R"({"key":"k","saved":false})"},
      {"DataBackupRestore",
       [](Client& c) { return Str(c.DataBackupRestore(kCtx, "http://h/r", "latest", "a")); },
       "data.backup.restore", R"({"repository":"http://h/r","snapshot":"latest","app":"a"})",
       R"("a@restore")", "a@restore"},
      {"DataBackupAdopt",
       [](Client& c) { return Text(c.DataBackupAdopt(kCtx, "http://h/r", "pw")); },
       "data.backup.adopt", R"({"repository":"http://h/r","password":"pw"})", "", "ok"},
      {"FilesTick", [](Client& c) { return Bool(c.FilesTick(kCtx)); }, "files.tick", "", "true",
       "true"},
      {"HassDBCheck", [](Client& c) { return Bool(c.HassDBCheck(kCtx)); },
       "app.home-assistant.dbcheck", "", "true", "true"},
      {"HassDBRestore", [](Client& c) { return Text(c.HassDBRestore(kCtx, "m")); },
       "app.home-assistant.dbrestore", R"({"member":"m"})", "", "ok"},
      {"HassNudge", [](Client& c) { return Bool(c.HassNudge(kCtx)); }, "app.home-assistant.nudge",
       "", "true", "true"},
      {"Status", [](Client& c) { return Json(c.Status(kCtx, "r0")); }, "drbd.status",
       R"({"resource":"r0"})",
       R"({"primary":true,"quorate":true,"connected":1,"diskful":true,"uptodate":true,"peers":[{"name":"pc-2","node_id":1,"connected":true,"role":"Secondary","diskful":true,"uptodate":true}]})",
       R"({"primary":true,"quorate":true,"connected":1,"diskful":true,"uptodate":true})"},
      {"Cluster", [](Client& c) { return Json(c.Cluster(kCtx, "r0")); }, "drbd.status",
       R"({"resource":"r0"})",
       R"({"primary":false,"quorate":true,"connected":1,"diskful":true,"uptodate":false,"peers":[{"name":"pc-2","node_id":1,"connected":true,"role":"Primary","diskful":true,"uptodate":true}]})",
       R"({"primary":false,"quorate":true,"connected":1,"diskful":true,"uptodate":false,"peers":[{"name":"pc-2","node_id":1,"connected":true,"role":"Primary","diskful":true,"uptodate":true}]})"},
      {"ClusterLone", [](Client& c) { return Json(c.Cluster(kCtx, "r0")); }, "drbd.status",
       R"({"resource":"r0"})",
       R"({"primary":true,"quorate":true,"connected":0,"diskful":true,"uptodate":true})",
       R"({"primary":true,"quorate":true,"connected":0,"diskful":true,"uptodate":true})"},
      {"Usage", [](Client& c) { return Json(c.Usage(kCtx, "mealie")); }, "storage.usage",
       R"({"app":"mealie"})",
       R"({"data":{"total":100,"cap":-1,"members":3,"measured":true,"current":60,"history":40},"cache":{"total":5,"cap":-1,"members":0},"measuring":true})",
       R"({"data":{"total":100,"cap":-1,"members":3,"measured":true,"current":60,"history":40},"cache":{"total":5,"cap":-1,"members":0},"measuring":true})"},
      {"Members", [](Client& c) { return Json(c.Members(kCtx, "mealie")); }, "data.members",
       R"({"app":"mealie"})",
       R"([{"member":"/var/lib/pelmor/data/.snapshots/mealie-start-20240601T020000Z","meta":{"app":"mealie","trigger":"start","taken_at":"2024-06-01T02:00:00Z","consistency":"crash","manifest":"{}"},"app":true}])",
       R"([{"member":"/var/lib/pelmor/data/.snapshots/mealie-start-20240601T020000Z","meta":{"app":"mealie","trigger":"start","taken_at":"2024-06-01T02:00:00Z","consistency":"crash","manifest":"{}"},"app":true}])"},
      {"MembersNull", [](Client& c) { return Json(c.Members(kCtx, "mealie")); }, "data.members",
       R"({"app":"mealie"})", "null", "[]"},
      {"DataBackupResult", [](Client& c) { return Json(c.DataBackupResult(kCtx)); },
       "data.backup.result", "",
       R"({"running":false,"report":{"snapshot":"4f1c","apps":["mealie"],"files":3,"bytesAdded":10,"wrongKey":false}})",
       R"({"running":false,"report":{"snapshot":"4f1c","apps":["mealie"],"files":3,"bytesAdded":10}})"},
      {"DataBackupResultRunning", [](Client& c) { return Json(c.DataBackupResult(kCtx)); },
       "data.backup.result", "", R"({"running":true})", R"({"running":true})"},
      {"DataBackupList", [](Client& c) { return Json(c.DataBackupList(kCtx, "http://h/r", "")); },
       "data.backup.list", R"({"repository":"http://h/r","group":""})",
       R"([{"id":"4f1c","at":"2024-06-01T02:00:00Z","own":true,"apps":[{"name":"mealie","takenAt":"2024-06-01T01:00:00Z"}],"added":10}])",
       R"([{"id":"4f1c","at":"2024-06-01T02:00:00Z","own":true,"apps":[{"name":"mealie","takenAt":"2024-06-01T01:00:00Z"}],"added":10}])"},
      {"FilesTickResult", [](Client& c) { return Json(c.FilesTickResult(kCtx)); },
       "files.tick.result", "",
       R"({"running":false,"report":{"at":"2024-06-01T10:00:00Z","volume":100,"slack":1,"data_used":2,"files_used":3,"files_cap":4,"files_free":1,"target":5,"short":true}})",
       R"({"running":false,"report":{"at":"2024-06-01T10:00:00Z","volume":100,"slack":1,"data_used":2,"files_used":3,"files_cap":4,"files_free":1,"target":5,"short":true}})"},
      {"HassReadiness", [](Client& c) { return Json(c.HassReadiness(kCtx, 8123)); },
       "app.home-assistant.readiness", R"({"port":8123})",
       R"([{"entry_id":"01HX","domain":"mqtt","state":"loaded","title":"Mosquitto"}])",
       R"([{"entry_id":"01HX","domain":"mqtt","state":"loaded"}])"},
      {"HassDBCheckResult", [](Client& c) { return Json(c.HassDBCheckResult(kCtx)); },
       "app.home-assistant.dbcheck.result", "",
       R"({"running":false,"report":{"verdict":"clean","checked":"/m/1"}})",
       R"({"running":false,"report":{"checked":"/m/1","verdict":"clean"}})"},
      {"MosquittoProbe", [](Client& c) { return Json(c.MosquittoProbe(kCtx, "t-1")); },
       "app.mosquitto.probe", R"({"token":"t-1"})", R"({"Serving":true,"Token":"t-1"})",
       R"({"Serving":true,"Token":"t-1"})"},
      {"MosquittoProbeNoToken", [](Client& c) { return Json(c.MosquittoProbe(kCtx, "")); },
       "app.mosquitto.probe", "{}", R"({"Serving":false,"Token":""})",
       R"({"Serving":false,"Token":""})"},
      {"DashboardHandoff",
       [](Client& c) {
         // The two empty strings in the middle produce no keys, so the payload goes straight from
         // name to issued.
         return Text(c.DashboardHandoff(
             kCtx, dashboard::Handoff{"c0de", "Ann", "", "", OffsetAt("2024-06-01T12:00:00.25Z")}));
       },
       "dashboard.handoff", R"({"code":"c0de","name":"Ann","issued":"2024-06-01T12:00:00.25Z"})",
       "", "ok"},
      {"DashboardNesk",
       [](Client& c) {
         // The time given as {} is unset and leaves no certUntil key, just as the empty strings
         // leave none.
         return Text(c.DashboardNesk(
             kCtx, dashboard::Nesk{"pending", "home.pelmor.example", "a@b.c", "", {}, "", ""}));
       },
       "dashboard.nesk", R"({"state":"pending","name":"home.pelmor.example","email":"a@b.c"})", "",
       "ok"},
      {"DashboardNeskRegistered",
       [](Client& c) {
         // The reverse of the pending case: the email is empty and disappears, while certUntil,
         // resolves and address are now present.
         return Text(c.DashboardNesk(
             kCtx, dashboard::Nesk{"registered", "home.pelmor.example", "", "",
                                   OffsetAt("2024-09-01T00:00:00Z"), "yes", "192.168.1.5"}));
       },
       "dashboard.nesk",
       R"({"state":"registered","name":"home.pelmor.example","certUntil":"2024-09-01T00:00:00Z","resolves":"yes","address":"192.168.1.5"})",
       "", "ok"},
      {"DashboardBackup",
       [](Client& c) {
         dashboard::Backup backup;
         // The backslash is escaped twice over: this literal holds one, and JSON doubles it again,
         // which the raw string of the payload shows as two.
         backup.folder = "D:\\Pelmor";
         backup.on = true;
         // Of the two zeros, the false and the empty string, just one zero reaches the payload, as
         // bytesAdded. A night that added nothing therefore still says so.
         backup.nights = {{OffsetAt("2024-06-01T02:00:00Z"), "4f1c", 0, 0, "", false}};
         // Here the empty string is sent, as detail, and the false flag is dropped, so emptiness
         // alone does not decide whether a key appears.
         backup.ended = dashboard::BackupEnd{OffsetAt("2024-06-01T20:00:00Z"), false, ""};
         return Text(c.DashboardBackup(kCtx, backup));
       },
       "dashboard.backup",
       R"({"folder":"D:\\Pelmor","on":true,"nights":[{"at":"2024-06-01T02:00:00Z","snapshot":"4f1c","bytesAdded":0}],"ended":{"started":"2024-06-01T20:00:00Z","detail":""}})",
       "", "ok"},
      {"DashboardCatalog",
       [](Client& c) {
         // Functionality, description and homepage are left unset on purpose: their keys are sent
         // even when empty.
         dashboard::CatalogApp mealie;
         mealie.name = "mealie";
         mealie.title = "Mealie";
         mealie.installed = true;
         mealie.running = "1.1";
         // A catalog that was read sends its time and an array of apps. The default one in the
         // next case sends null for the apps and year 1 as the time, so the unset time is written
         // out here, unlike certUntil in DashboardNesk.
         return Text(c.DashboardCatalog(
             kCtx, dashboard::Catalog{OffsetAt("2024-06-01T10:00:00Z"), {{mealie}}}));
       },
       "dashboard.catalog",
       R"({"fetched":"2024-06-01T10:00:00Z","apps":[{"name":"mealie","title":"Mealie","functionality":"","description":"","homepage":"","installed":true,"running":"1.1"}]})",
       "", "ok"},
      {"DashboardCatalogUnread",
       [](Client& c) { return Text(c.DashboardCatalog(kCtx, dashboard::Catalog{})); },
       "dashboard.catalog", R"({"fetched":"0001-01-01T00:00:00Z","apps":null})", "", "ok"},
      {"DashboardAlerts",
       [](Client& c) {
         // The braces hold key, kind, severity, title and body in that order, and the second
         // argument becomes at. The body <b> checks that markup is escaped on its way out.
         notify::Record disk({"disk", "open", "warning", "Pelmor: the disk is full", "<b>"},
                             OffsetAt("2024-06-01T12:00:00Z"));
         // The payload is a bare array, not an object with a field for it. With no alerts it is
         // [], not null and not an absent payload.
         return Text(c.DashboardAlerts(kCtx, {disk}));
       },
       "dashboard.alerts",
       R"([{"key":"disk","kind":"open","severity":"warning","title":"Pelmor: the disk is full","body":"\u003cb\u003e","at":"2024-06-01T12:00:00Z"}])",
       "", "ok"},
      {"DashboardAlertsNone", [](Client& c) { return Text(c.DashboardAlerts(kCtx, {})); },
       "dashboard.alerts", "[]", "", "ok"},
      {"BinTest", [](Client& c) { return Text(c.BinTest(kCtx, {"pelmor-dashboard"})); }, "bin.test",
       R"({"names":["pelmor-dashboard"]})", "", "ok"},
      {"BinActivate",
       [](Client& c) { return Text(c.BinActivate(kCtx, "r7", {"pelmor-guest-agent"})); },
       "bin.activate", R"({"release":"r7","names":["pelmor-guest-agent"]})", "", "ok"},
  };
}

}  // namespace pelmor::guestagent
