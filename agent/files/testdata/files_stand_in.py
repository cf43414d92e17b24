# The Files app as far as its proxy sign-in goes: the signing secret read from its configuration
# at every request, an HS256 assertion in X-JWT-Assertion required for the API, its holder an
# administrator only in group "admin". Runs as root, as the app's container does.
# Arguments: the port file, the configuration, the folder it serves, the port (0: any).
import base64
import hashlib
import hmac
import http.server
import json
import os
import re
import sys
import time

config_path, served = sys.argv[2], sys.argv[3]
port = int(sys.argv[4]) if len(sys.argv) > 4 else 0


def unpad(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def verified(assertion):
    with open(config_path) as f:
        found = re.search(r'^\s*secret:\s*"([^"]*)"\s*$', f.read(), re.M)
    if not found or not assertion or assertion.count(".") != 2:
        return False
    head, body, signature = assertion.split(".")
    want = hmac.new(found.group(1).encode(), (head + "." + body).encode(), hashlib.sha256)
    if not hmac.compare_digest(unpad(signature), want.digest()):
        return False
    if json.loads(unpad(head)).get("alg") != "HS256":
        return False
    claims = json.loads(unpad(body))
    return "admin" in claims.get("groups", []) and claims.get("exp", 0) > time.time()


class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/health":
            return self.answer(200, {"status": "OK"})
        if self.path != "/api/resources":
            return self.answer(404, {"error": "not found"})
        if not verified(self.headers.get("X-JWT-Assertion", "")):
            return self.answer(401, {"error": "unauthorized"})
        return self.answer(200, {"items": sorted(os.listdir(served))})

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("0.0.0.0" if port else "127.0.0.1", port), Handler)
write_port(server.server_address[1])
server.serve_forever()
