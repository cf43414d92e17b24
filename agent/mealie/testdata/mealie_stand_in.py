# Mealie as far as its reverse-proxy sign-in goes: settings read from one file per setting, the
# proxy's user trusted only with the shared secret, every setting read afresh as Mealie's user
# (911), to which it drops when started as root.
# Arguments: the port file, the settings folder, the port (0: any).
import http.server
import json
import os
import sys

settings_dir = sys.argv[2]
port = int(sys.argv[3]) if len(sys.argv) > 3 else 0


def setting(name):
    with open(os.path.join(settings_dir, name)) as f:
        return f.read()


class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/":
            return self.answer(200, {"app": "mealie"})
        if self.path != "/api/users/self":
            return self.answer(404, {"detail": "not found"})
        secret = setting("REVERSE_PROXY_AUTH_SECRET")
        user = self.headers.get("X-Forwarded-User", "")
        offered = self.headers.get("X-Mealie-Reverse-Proxy-Secret", "")
        if setting("REVERSE_PROXY_AUTH_ENABLED") != "true" or not user or offered != secret:
            return self.answer(401, {"detail": "Not authenticated"})
        return self.answer(200, {"username": user, "baseUrl": setting("BASE_URL")})

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("0.0.0.0" if port else "127.0.0.1", port), Handler)
write_port(server.server_address[1])
if os.geteuid() == 0:
    os.setgroups([])
    os.setgid(911)
    os.setuid(911)
server.serve_forever()
