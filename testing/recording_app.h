// A python3 web app for proxy tests: every request is answered with a JSON account of what
// reached it (method, path, body length, headers in order). /download/N sends N bytes without a
// length and closes; /strict answers 400 to a request carrying X-Forwarded-For. `peer` is the
// port the request came from, which tells a reused connection from a new one.
#pragma once

#include <string>

#include "testing/python_peer.h"

namespace pelmor::testing {

// The script for PythonPeer::Start.
inline std::string RecordingApp() {
  return std::string(kPortFile) + R"(
import http.server, json, socketserver, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def any(self):
        n = 0
        if self.headers.get('Transfer-Encoding', '').lower() == 'chunked':
            while True:
                size = int(self.rfile.readline().strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    break
                while size:
                    got = len(self.rfile.read(min(size, 65536)))
                    n += got
                    size -= got
                self.rfile.readline()
        else:
            left = int(self.headers.get('Content-Length', 0))
            while left:
                got = len(self.rfile.read(min(left, 65536)))
                n += got
                left -= got
        if self.path.startswith('/download/'):
            size = int(self.path.split('/')[2])
            self.send_response(200)
            self.send_header('Connection', 'close')
            self.end_headers()
            while size:
                k = min(size, 65536)
                self.wfile.write(b'x' * k)
                size -= k
            self.close_connection = True
            return
        if self.path.startswith('/strict') and 'X-Forwarded-For' in self.headers:
            self.send_response(400)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        out = json.dumps({'method': self.command, 'path': self.path, 'body': n,
                          'peer': self.client_address[1],
                          'headers': [[k, v] for k, v in self.headers.items()]}).encode()
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    do_GET = do_POST = do_PUT = any
    def log_message(self, *a): pass
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
s = S(('127.0.0.1', 0), H)
write_port(s.server_address[1])
s.serve_forever()
)";
}

}  // namespace pelmor::testing
