"""The planted scripts and the integration against the stand-in homeassistant package beside
this file. PELMOR_HASS_TEXTS names the folder of the texts; the implementation is filled as the
preparation fills it."""

import asyncio
import importlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

TEXTS = os.environ["PELMOR_HASS_TEXTS"]
FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_ha")
TOKEN = "f" * 128
ENV = dict(os.environ, PYTHONPATH=FAKE, PYTHONDONTWRITEBYTECODE="1")


def run_text(name, *args):
    return subprocess.run(
        [sys.executable, os.path.join(TEXTS, name), *args],
        env=ENV, capture_output=True, text=True, check=False,
    )


class PlantTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.config = os.path.join(self.dir.name, "config")
        self.stub = os.path.join(self.dir.name, "stub")
        os.makedirs(os.path.join(self.stub, "brand"))
        os.makedirs(self.config)
        for name, text in {"__init__.py": "new init\n", "brand/icon.png": "png"}.items():
            with open(os.path.join(self.stub, name), "w") as f:
                f.write(text)

    def tearDown(self):
        self.dir.cleanup()

    def yaml(self):
        with open(os.path.join(self.config, "configuration.yaml")) as f:
            return f.read()

    def write_yaml(self, text):
        with open(os.path.join(self.config, "configuration.yaml"), "w") as f:
            f.write(text)

    def test_key_added_once_and_kept_when_present(self):
        cases = [
            ("homeassistant:\n", "homeassistant:\n\n# Added by pelmor. Removing this line "
             "does not uninstall pelmor.\npelmor:\n"),
            ("pelmor: {}\nx:\n", "pelmor: {}\nx:\n"),
            ("  pelmor:\n", "  pelmor:\n\n# Added by pelmor. Removing this line does not "
             "uninstall pelmor.\npelmor:\n"),
        ]
        for before, after in cases:
            self.write_yaml(before)
            for _ in range(2):
                self.assertEqual(run_text("plant.py", self.config, self.stub).returncode, 0)
            self.assertEqual(self.yaml(), after)

    def test_default_config_on_first_boot(self):
        self.assertEqual(run_text("plant.py", self.config, self.stub).returncode, 0)
        self.assertTrue(self.yaml().startswith("default_config:\n"))
        self.assertTrue(self.yaml().endswith("\npelmor:\n"))

    def test_declined_default_config(self):
        open(os.path.join(self.config, "refuse-default"), "w").close()
        got = run_text("plant.py", self.config, self.stub)
        self.assertEqual(got.returncode, 1)
        self.assertIn("Home Assistant declined to write its default config", got.stderr)

    def test_stub_merged_over_an_older_one(self):
        self.write_yaml("pelmor:\n")
        target = os.path.join(self.config, "custom_components", "pelmor")
        os.makedirs(os.path.join(target, "brand"))
        for name, text in {"__init__.py": "old\n", "brand/old.png": "kept", "extra.py": "x"}.items():
            with open(os.path.join(target, name), "w") as f:
                f.write(text)
        self.assertEqual(run_text("plant.py", self.config, self.stub).returncode, 0)
        with open(os.path.join(target, "__init__.py")) as f:
            self.assertEqual(f.read(), "new init\n")
        self.assertTrue(os.path.exists(os.path.join(target, "brand", "icon.png")))
        self.assertTrue(os.path.exists(os.path.join(target, "brand", "old.png")))


class EnsureTokenTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.token = os.path.join(self.dir.name, "token")
        with open(self.token, "w") as f:
            f.write(" " + TOKEN + "\n")

    def tearDown(self):
        self.dir.cleanup()

    def users(self):
        with open(os.path.join(self.dir.name, "auth.json")) as f:
            return json.load(f)

    def seed(self, users):
        with open(os.path.join(self.dir.name, "auth.json"), "w") as f:
            json.dump(users, f)

    def test_creates_the_system_user_with_the_token(self):
        got = run_text("ensure-token.py", self.dir.name, self.token)
        self.assertEqual(got.returncode, 0, got.stderr)
        users = self.users()
        self.assertEqual(len(users), 1)
        self.assertEqual(users[0]["name"], "pelmor")
        self.assertTrue(users[0]["system_generated"])
        self.assertEqual(users[0]["group_ids"], ["system-admin"])
        self.assertEqual(users[0]["tokens"], [{"type": "system", "token": TOKEN}])

    def test_old_tokens_revoked_and_rights_restored_household_account_untouched(self):
        self.seed([
            {"name": "pelmor", "system_generated": False, "group_ids": ["system-admin"],
             "tokens": [{"type": "normal", "token": "household"}]},
            {"name": "pelmor", "system_generated": True, "group_ids": ["system-users"],
             "tokens": [{"type": "system", "token": "restored-from-backup"}]},
        ])
        got = run_text("ensure-token.py", self.dir.name, self.token)
        self.assertEqual(got.returncode, 0, got.stderr)
        household, system = self.users()
        self.assertEqual(household["tokens"], [{"type": "normal", "token": "household"}])
        self.assertEqual(system["group_ids"], ["system-admin"])
        self.assertEqual(system["tokens"], [{"type": "system", "token": TOKEN}])

    def test_a_short_token_never_becomes_a_credential(self):
        for text in ["", "   \n", "a" * 31]:
            with open(self.token, "w") as f:
                f.write(text)
            got = run_text("ensure-token.py", self.dir.name, self.token)
            self.assertEqual(got.returncode, 1)
            self.assertEqual(got.stderr.strip(), f"{self.token}: not a pelmor token")
            self.assertFalse(os.path.exists(os.path.join(self.dir.name, "auth.json")))


def load_implementation():
    with open(os.path.join(TEXTS, "pelmor_ha.py")) as f:
        text = f.read()
    for placeholder, value in {
        "@MQTT_PORT@": "1883",
        "@ALERTS_PATH@": "/pelmor-alerts/alerts.json",
        "@APPS_PATH@": "/pelmor-alerts/apps.json",
        "@DASHBOARD_URL@": "http://pelmor.local/",
        "@EXTERNAL_URL_PATH@": "/pelmor/external-url",
    }.items():
        text = text.replace(placeholder, value)
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, "pelmor_ha.py")
    with open(path, "w") as f:
        f.write(text)
    sys.path.insert(0, FAKE)
    sys.path.insert(0, folder)
    module = importlib.import_module("pelmor_ha")
    sys.path.remove(folder)
    os.remove(path)
    os.rmdir(folder)
    return module


class FakeRequest(dict):
    def __init__(self, hass, user, body):
        super().__init__(hass_user=user)
        self.app = {"hass": hass}
        self._body = body

    async def json(self):
        return json.loads(self._body)


class ViewsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.impl = load_implementation()
        from homeassistant.auth import User
        from homeassistant.components.recorder import Recorder
        from homeassistant.core import HomeAssistant

        cls.User, cls.Recorder, cls.HomeAssistant = User, Recorder, HomeAssistant

    def hass_with(self, users):
        hass = self.HomeAssistant("/nowhere")

        class Auth:
            async def async_get_users(self):
                return users

        hass.auth = Auth()
        hass.data["recorder_instance"] = self.Recorder()
        return hass

    def post(self, view, hass, user, body):
        return asyncio.run(view.post(FakeRequest(hass, user, body)))

    def test_login_only_for_the_control_user(self):
        owner = self.User("Owner", False, ["system-admin"], is_owner=True)
        owner.credentials = ["cred-1"]
        admin = self.User("Other admin", False, ["system-admin"])
        control = self.User("pelmor", True, ["system-admin"])
        lookalike = self.User("pelmor", False, ["system-admin"])
        hass = self.hass_with([owner, admin, control])
        view = self.impl.LoginView()
        body = '{"client_id": "http://pelmor.local/"}'
        for user in [admin, owner, lookalike, None]:
            self.assertEqual(self.post(view, hass, user, body), (403, {"message": "admin only"}))
        self.assertEqual(self.post(view, hass, control, body),
                         (200, {"auth_code": "code-for-http://pelmor.local/-cred-1"}))
        self.assertEqual(self.post(view, hass, control, "{"), (400, {"message": "invalid JSON"}))
        for bad in ['{}', '{"client_id": ""}', '{"client_id": 3}', '[]']:
            self.assertEqual(self.post(view, hass, control, bad),
                             (400, {"message": "client_id required"}))

    def test_login_without_owner_or_credential(self):
        control = self.User("pelmor", True, ["system-admin"])
        owner = self.User("Owner", False, ["system-admin"], is_owner=True)
        view = self.impl.LoginView()
        body = '{"client_id": "c"}'
        self.assertEqual(
            self.post(view, self.hass_with([control]), control, body),
            (409, {"message": "Home Assistant has no owner account", "code": "no_owner"}))
        self.assertEqual(
            self.post(view, self.hass_with([control, owner]), control, body),
            (409, {"message": "the owner has no credential to log in with",
                   "code": "no_credential"}))

    def test_quiesce_hold_and_release(self):
        control = self.User("pelmor", True, ["system-admin"])
        admin = self.User("Other admin", False, ["system-admin"])
        hass = self.hass_with([control])
        view = self.impl.QuiesceView()
        self.assertEqual(self.post(view, hass, admin, '{"hold": true}'),
                         (403, {"message": "admin only"}))
        self.assertEqual(self.post(view, hass, control, '{"hold": "yes"}'),
                         (400, {"message": "hold must be a boolean"}))
        self.assertEqual(self.post(view, hass, control, '{"hold": false}'), (200, {"held": False}))
        self.assertEqual(self.post(view, hass, control, '{"hold": true}'), (200, {"held": True}))
        self.assertEqual(self.post(view, hass, control, '{"hold": true}'),
                         (409, {"message": "the recorder database is already locked"}))
        self.assertEqual(self.post(view, hass, control, '{"hold": false}'), (200, {"held": True}))
        del hass.data["recorder_instance"]
        status, body = self.post(view, hass, control, '{"hold": true}')
        self.assertEqual(status, 501)
        self.assertTrue(body["message"].startswith("no recorder: "))


class RepairsTest(unittest.TestCase):
    def test_alerts_mirrored_by_their_last_record(self):
        impl = load_implementation()
        from homeassistant.core import HomeAssistant
        from homeassistant.helpers import issue_registry as ir

        hass = HomeAssistant("/nowhere")
        registry = ir.async_get(hass)
        registry.issues[("pelmor", "gone@1")] = {}
        registry.issues[("other", "theirs")] = {}
        alerts = [
            {"key": "disk full", "kind": "open", "severity": "warning", "at": "1", "title": "t1"},
            {"key": "disk full", "kind": "open", "severity": "critical", "at": "2",
             "title": "Disk", "body": "b"},
            {"key": "fixed", "kind": "open", "severity": "warning", "at": "1"},
            {"key": "fixed", "kind": "resolved", "severity": "warning", "at": "2"},
            {"key": "hush", "kind": "event", "severity": "critical", "dismissed": True},
            {"key": "note", "kind": "open", "severity": "info"},
            "not a record",
        ]
        with tempfile.TemporaryDirectory() as folder:
            impl.ALERTS_PATH = os.path.join(folder, "alerts.json")
            with open(impl.ALERTS_PATH, "w") as f:
                json.dump(alerts, f)
            asyncio.run(impl._mirror_alerts(hass))
            self.assertEqual(sorted(registry.issues), [("other", "theirs"), ("pelmor", "disk full@2")])
            fields = registry.issues[("pelmor", "disk full@2")]
            self.assertEqual(fields["severity"], ir.IssueSeverity.CRITICAL)
            self.assertEqual(fields["learn_more_url"], "http://pelmor.local/#alert-disk%20full")
            self.assertEqual(fields["translation_placeholders"], {"title": "Disk", "body": "b"})
            # A copy that cannot be read changes nothing.
            os.remove(impl.ALERTS_PATH)
            asyncio.run(impl._mirror_alerts(hass))
            self.assertIn(("pelmor", "disk full@2"), registry.issues)


MOSQUITTO = shutil.which("mosquitto") or "/usr/sbin/mosquitto"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def mqtt_connect(port, username=None, password=None):
    """The CONNACK return code an MQTT 3.1.1 CONNECT with these credentials gets."""

    def text(value):
        data = value.encode()
        return len(data).to_bytes(2, "big") + data

    flags = 0x02 | (0x80 if username is not None else 0) | (0x40 if password is not None else 0)
    body = text("MQTT") + bytes([4, flags]) + (30).to_bytes(2, "big") + text("pelmor-test")
    for value in (username, password):
        if value is not None:
            body += text(value)
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(bytes([0x10, len(body)]) + body)
        reply = s.recv(4)
    return reply[3] if len(reply) == 4 and reply[0] == 0x20 else -1


class Broker:
    """Debian's mosquitto on a loopback port, with a password file or for anonymous clients."""

    def __init__(self, folder, users):
        self.port = free_port()
        conf = os.path.join(folder, "mosquitto.conf")
        lines = [f"listener {self.port} 127.0.0.1", "user root"]
        if users:
            passwd = os.path.join(folder, "passwd")
            for name, password in users.items():
                subprocess.run(["mosquitto_passwd", "-b"] + (["-c"] if name == list(users)[0]
                                                             else []) + [passwd, name, password],
                               check=True, capture_output=True)
            lines += ["allow_anonymous false", f"password_file {passwd}"]
        else:
            lines += ["allow_anonymous true"]
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.process = subprocess.Popen([MOSQUITTO, "-c", conf], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    self.stop()
                    raise RuntimeError("mosquitto did not listen")
                time.sleep(0.05)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class MqttFlows:
    """Home Assistant's config entries with its MQTT flow, which, like the real one, tries the
    answer against the broker before it creates the entry."""

    def __init__(self):
        self.flow = self
        self.answers = []
        self.aborted = []

    def async_entries(self, domain, include_ignore=False, include_disabled=False):
        return []

    async def async_init(self, domain, context=None):
        return {"type": "form", "flow_id": "mqtt-1", "data_schema": None}

    async def async_configure(self, flow_id, answer):
        self.answers.append(answer)
        code = mqtt_connect(answer["port"], answer.get("username"), answer.get("password"))
        if code == 0:
            return {"type": "create_entry"}
        return {"type": "form", "errors": {"base": "cannot_connect"}}

    def async_abort(self, flow_id):
        self.aborted.append(flow_id)


@unittest.skipUnless(os.path.exists(MOSQUITTO), "no mosquitto")
class BrokerTest(unittest.TestCase):
    """The broker step against Debian's broker: the account in the preparation folder, when
    there is one, is what Home Assistant signs in with."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        os.mkdir(os.path.join(cls.folder, "locked"))
        os.mkdir(os.path.join(cls.folder, "open"))
        cls.locked = Broker(os.path.join(cls.folder, "locked"),
                            {"homeassistant": "a" * 32, "devices": "b" * 32})
        cls.anonymous = Broker(os.path.join(cls.folder, "open"), {})

    @classmethod
    def tearDownClass(cls):
        cls.locked.stop()
        cls.anonymous.stop()
        shutil.rmtree(cls.folder)

    def offer(self, broker, account_text):
        impl = load_implementation()
        from homeassistant.core import HomeAssistant

        impl.BROKER_PORT = broker.port
        impl.BROKER_ACCOUNT_PATH = os.path.join(self.folder, "mqtt.json")
        if account_text is None:
            if os.path.exists(impl.BROKER_ACCOUNT_PATH):
                os.remove(impl.BROKER_ACCOUNT_PATH)
        else:
            with open(impl.BROKER_ACCOUNT_PATH, "w") as f:
                f.write(account_text)
        hass = HomeAssistant("/nowhere")
        hass.config_entries = MqttFlows()
        with self.assertLogs("pelmor_ha", level="INFO") as logs:
            asyncio.run(impl._offer_broker(hass, asyncio.Lock()))
        return hass.config_entries, logs.output

    def test_answers(self):
        account = json.dumps({"username": "homeassistant", "password": "a" * 32, "port": 1883})
        for name, broker, text, answer_extra, accepted in [
            ("account, locked broker", "locked", account,
             {"username": "homeassistant", "password": "a" * 32}, True),
            ("no account, locked broker", "locked", None, {}, False),
            ("wrong password", "locked",
             json.dumps({"username": "homeassistant", "password": "c" * 32}),
             {"username": "homeassistant", "password": "c" * 32}, False),
            ("no password", "locked", json.dumps({"username": "homeassistant"}), {}, False),
            ("not JSON", "locked", "{", {}, False),
            ("not a record", "locked", "[]", {}, False),
            ("no account, anonymous broker", "anonymous", None, {}, True),
        ]:
            with self.subTest(name):
                peer = getattr(self, broker)
                flows, logs = self.offer(peer, text)
                self.assertEqual(flows.answers,
                                 [dict({"broker": "127.0.0.1", "port": peer.port}, **answer_extra)])
                if accepted:
                    self.assertEqual(flows.aborted, [])
                    self.assertIn("pointed Home Assistant at the node's MQTT broker", logs[-1])
                else:
                    self.assertEqual(flows.aborted, ["mqtt-1"])
                    self.assertIn("pelmor: Home Assistant did not accept the broker: form",
                                  logs[-1])


if __name__ == "__main__":
    unittest.main()
