/*
 * Runs a small Python web server that shares one temporary folder with the C++ side. Answer,
 * Redirect and Authority change maps in memory and rewrite the `answers` file, which the server
 * reads afresh for each request, so a change needs no restart. The server appends each request to
 * `log`, and Requests() parses that file. Start must write the table and the certificate before it
 * launches the server, which needs both.
 */
#include <unistd.h>

#include <chrono>

#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "testing/maker_stand_in.h"

namespace pelmor::testing {
namespace {

// Each request is logged before it is answered, so a client that has its reply can count on the
// entry being there. For one path a redirect wins over an authority, and an authority over a plain
// answer. A status of -3 sleeps three seconds and then sends 200; 0 closes the connection with
// nothing sent. A signing failure comes back as a 500 carrying openssl's error text. The listening
// port is chosen by the system and reported through write_port.
constexpr std::string_view kServer = R"(
import base64, http.server, json, ssl, subprocess, sys, tempfile, time
folder, tls = sys.argv[2], sys.argv[3] == 'tls'
def sign(body, a):
    der = base64.b64decode(json.loads(body)['csr'])
    with tempfile.TemporaryDirectory(dir=folder) as t:
        with open(t + '/req.pem', 'w') as f:
            f.write('-----BEGIN CERTIFICATE REQUEST-----\n' + base64.encodebytes(der).decode() +
                    '-----END CERTIFICATE REQUEST-----\n')
        with open(t + '/ext', 'w') as f:
            f.write('subjectAltName=' + ','.join('DNS:' + n for n in a['dns_names']) + '\n')
        r = subprocess.run(['openssl', 'x509', '-req', '-in', t + '/req.pem', '-CA', a['ca_cert'],
                            '-CAkey', a['ca_key'], '-set_serial', str(time.time_ns()),
                            '-days', str(a['days']), '-extfile', t + '/ext', '-out', t + '/cert.pem'],
                           capture_output=True, text=True)
        if r.returncode != 0:
            return 500, r.stderr
        with open(t + '/cert.pem') as c, open(a['ca_cert']) as ca:
            return 200, json.dumps({'cert': c.read() + ca.read()})
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def handle_any(self):
        n = int(self.headers.get('Content-Length', 0))
        body = self.rfile.read(n).decode() if n else ''
        with open(folder + '/log', 'a') as f:
            f.write(json.dumps({'method': self.command, 'path': self.path,
                                'content_type': self.headers.get('Content-Type') or '',
                                'authorization': self.headers.get('Authorization') or '',
                                'body': body}) + '\n')
        with open(folder + '/answers') as f:
            table = json.load(f)
        if self.path in table['redirects']:
            self.send_response(302)
            self.send_header('Location', table['redirects'][self.path])
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        if self.path in table['authorities']:
            code, out = sign(body, table['authorities'][self.path])
        else:
            code, out = table['answers'].get(self.path, [404, 'no such path'])
        if code == 0:
            self.close_connection = True
            return
        if code < 0:
            time.sleep(-code)
            code = 200
        out = out.encode()
        self.send_response(code)
        self.send_header('Content-Length', str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    do_GET = do_POST = handle_any
    def log_message(self, *a): pass
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
if tls:
    c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    c.load_cert_chain(folder + '/cert.pem', folder + '/key.pem')
    s.socket = c.wrap_socket(s.socket, server_side=True)
write_port(s.server_address[1])
s.serve_forever()
)";

// A JSON object of `members`, whose values are JSON texts already.
std::string jsonObject(const std::map<std::string, std::string>& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // The lone opening brace has size 1, so the first member gets no comma and later ones do.
    if (out.size() > 1) out += ",";
    out += *base::EncodeJson(key) + ":" + value;
  }
  return out + "}";
}

// One authority's entry in the table; the field names must match the keys that sign() reads in the
// script.
struct AuthorityLine {
  std::string ca_cert, ca_key;
  std::vector<std::string> dns_names;
  int64_t days = 0;
};
PELMOR_JSON_FIELDS(AuthorityLine, (ca_cert, "ca_cert"), (ca_key, "ca_key"),
                   (dns_names, "dns_names"), (days, "days"));

// One line of the server's log, with the keys that handle_any writes.
struct LogLine {
  std::string method, path, content_type, authorization, body;
};
PELMOR_JSON_FIELDS(LogLine, (method, "method"), (path, "path"), (content_type, "content_type"),
                   (authorization, "authorization"), (body, "body"));

}  // namespace

// Checks the fixed paths, not PATH; Start runs openssl by the same absolute path.
bool MakerStandIn::Available() {
  return ::access("/usr/bin/python3", X_OK) == 0 && ::access("/usr/bin/openssl", X_OK) == 0;
}

base::Result<std::unique_ptr<MakerStandIn>> MakerStandIn::Start(bool tls) {
  std::unique_ptr<MakerStandIn> s(new MakerStandIn());
  s->tls_ = tls;
  // The server opens this file on each request, so it has to exist, even with empty tables, before
  // the first one.
  s->writeAnswers();
  if (tls) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    base::RunResult made =
        base::Run(ctx, {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", s->dir_.Path("key.pem"),
                        "-out", s->dir_.Path("cert.pem"), "-subj", "/CN=127.0.0.1", "-addext",
                        "subjectAltName=IP:127.0.0.1", "-days", "2"});
    cancel();
    if (!made.ok()) return base::Fail(base::Error("openssl req: " + made.output));
  }
  // The script reads the folder and the mode as its second and third arguments; only the exact
  // word "tls" turns TLS on.
  auto server = PythonPeer::Start(std::string(kPortFile) + std::string(kServer),
                                  {s->dir_.Path(""), tls ? "tls" : "plain"});
  if (!server) return base::Fail(server.error());
  s->server_ = std::move(*server);
  return s;
}

std::string MakerStandIn::Base() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(server_->port());
}

void MakerStandIn::Answer(const std::string& path, int status, std::string body) {
  // Setting a path again replaces its earlier answer. A redirect or an authority set for the same
  // path still takes precedence in the server.
  answers_[path] = {status, std::move(body)};
  writeAnswers();
}

void MakerStandIn::Redirect(const std::string& path, const std::string& location) {
  redirects_[path] = location;
  writeAnswers();
}

void MakerStandIn::Authority(const std::string& path, const std::string& ca_cert,
                             const std::string& ca_key, std::vector<std::string> dns_names,
                             int days) {
  // Stored as JSON text already, which is why writeAnswers passes this map to jsonObject without
  // encoding its values again.
  authorities_[path] =
      *base::EncodeJson(AuthorityLine{ca_cert, ca_key, std::move(dns_names), days});
  writeAnswers();
}

void MakerStandIn::writeAnswers() const {
  std::map<std::string, std::string> answers;
  for (const auto& [path, answer] : answers_) {
    // Each answer becomes a pair the script can unpack: status 200 with body ok is written as
    // [200,"ok"].
    answers[path] =
        "[" + std::to_string(answer.first) + "," + *base::EncodeJson(answer.second) + "]";
  }
  // The table is written under another name and then renamed over the old one, so a request being
  // handled meanwhile reads either the whole old table or the whole new one.
  dir_.WriteFile("answers.tmp", "{\"answers\":" + jsonObject(answers) +
                                    ",\"redirects\":" + *base::EncodeJson(redirects_) +
                                    ",\"authorities\":" + jsonObject(authorities_) + "}");
  ::rename(dir_.Path("answers.tmp").c_str(), dir_.Path("answers").c_str());
}

std::vector<StandInRequest> MakerStandIn::Requests() const {
  std::vector<StandInRequest> out;
  // The log file appears with the first request, so its absence means none has come yet.
  if (::access(dir_.Path("log").c_str(), R_OK) != 0) return out;
  for (const std::string& line : base::SplitLines(dir_.ReadFile("log"))) {
    // A line that does not decode, such as a last one still being written, is left out.
    if (auto l = base::DecodeJson<LogLine>(line)) {
      out.push_back({l->method, l->path, l->content_type, l->authorization, l->body});
    }
  }
  return out;
}

}  // namespace pelmor::testing
