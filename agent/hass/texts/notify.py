"""Tells the guest agent that Home Assistant is starting and waits for its answer, so that a
start member is taken while Home Assistant's files are closed. It decides nothing: it always
exits with success."""

import json
import socket
import sys

TOKEN_PATH = "/pelmor/inbound.token"
SOCKET_PATH = "/pelmor-agent.sock"
TIMEOUT = 30


def say(text):
    print(text, file=sys.stderr)


def main():
    try:
        with open(TOKEN_PATH, encoding="utf-8") as f:
            token = f.read().strip()
    except OSError as e:
        say(f"pelmor: no inbound token ({e}); starting without a snapshot")
        return
    try:
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        conn.settimeout(TIMEOUT)
        conn.connect(SOCKET_PATH)
    except OSError as e:
        say(f"pelmor: no inbound channel ({e}); starting without a snapshot")
        return
    with conn:
        try:
            conn.sendall((json.dumps({"verb": "app.starting", "token": token}) + "\n").encode())
            data = b""
            while not data.endswith(b"\n"):
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
            reply = json.loads(data) if data.strip() else {}
        except (OSError, ValueError) as e:
            say(f"pelmor: inbound channel did not answer ({e})")
            return
    if not isinstance(reply, dict):
        return
    if reply.get("error"):
        say("pelmor: " + str(reply["error"]))
    elif reply.get("detail"):
        say("pelmor: " + str(reply["detail"]))


if __name__ == "__main__":
    main()
