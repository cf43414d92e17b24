"""The part of the system that runs inside Home Assistant: the owner's login for the dashboard,
the recorder hold for snapshots, the node's MQTT broker, the node's alerts in Repairs, app
updates as update entities and the external URL. Nothing here may cost the household its Home
Assistant: every step logs its own failure and carries on."""

import asyncio
import json
import logging
import socket
from datetime import timedelta
from urllib.parse import quote

from homeassistant.components.http import HomeAssistantView

_LOGGER = logging.getLogger(__name__)

DOMAIN = "pelmor"
EVENT_RECONSIDER = "pelmor_reconsider"
BROKER_HOST = "127.0.0.1"
BROKER_PORT = @MQTT_PORT@
ALERTS_PATH = "@ALERTS_PATH@"
APPS_PATH = "@APPS_PATH@"
DASHBOARD_URL = "@DASHBOARD_URL@"
EXTERNAL_URL_PATH = "@EXTERNAL_URL_PATH@"
# The broker's account for Home Assistant, when the broker asks for one; the guest agent's
# preparation folder, mounted read-only.
BROKER_ACCOUNT_PATH = "/pelmor/mqtt.json"
PERIOD = timedelta(seconds=30)
# The system-generated user whose refresh token is the system's control token.
CONTROL_USER = "pelmor"


def _is_control_user(user):
    """Only our own callers use the login and the hold; any other account, an administrator's
    included, would otherwise sign in as the owner or stall the recorder."""
    return user is not None and user.system_generated and user.name == CONTROL_USER


async def _control_body(view, request):
    """The body of a request only the system's control user may make, or the answer refusing it."""
    if not _is_control_user(request.get("hass_user")):
        return None, view.json_message("admin only", 403)
    try:
        return await request.json(), None
    except ValueError:
        return None, view.json_message("invalid JSON", 400)


class LoginView(HomeAssistantView):
    url = "/api/pelmor/login"
    name = "api:pelmor:login"
    requires_auth = True

    async def post(self, request):
        from homeassistant.components.auth import create_auth_code

        body, refused = await _control_body(self, request)
        if refused is not None:
            return refused
        client_id = body.get("client_id") if isinstance(body, dict) else None
        if not isinstance(client_id, str) or not client_id:
            return self.json_message("client_id required", 400)
        hass = request.app["hass"]
        owner = next((u for u in await hass.auth.async_get_users() if u.is_owner), None)
        if owner is None:
            return self.json_message(
                "Home Assistant has no owner account", 409, message_code="no_owner"
            )
        if not owner.credentials:
            return self.json_message(
                "the owner has no credential to log in with", 409, message_code="no_credential"
            )
        return self.json({"auth_code": create_auth_code(hass, client_id, owner.credentials[0])})


class QuiesceView(HomeAssistantView):
    url = "/api/pelmor/quiesce"
    name = "api:pelmor:quiesce"
    requires_auth = True

    async def post(self, request):
        body, refused = await _control_body(self, request)
        if refused is not None:
            return refused
        hold = body.get("hold") if isinstance(body, dict) else None
        if not isinstance(hold, bool):
            return self.json_message("hold must be a boolean", 400)
        try:
            from homeassistant.components import recorder
        except ImportError:
            return self.json_message("this Home Assistant has no recorder", 501)
        try:
            instance = recorder.get_instance(request.app["hass"])
        except Exception as err:  # pylint: disable=broad-except
            return self.json_message(f"no recorder: {err}", 501)
        if hold:
            return await self._hold(instance)
        return self._release(instance)

    async def _hold(self, instance):
        if getattr(instance, "_database_lock_task", None) is not None:
            return self.json_message("the recorder database is already locked", 409)
        try:
            await instance.lock_database()
        except Exception as err:  # pylint: disable=broad-except
            _LOGGER.warning("pelmor: could not lock the recorder database: %s", err)
            return self.json_message(f"could not lock: {err}", 503)
        return self.json({"held": True})

    def _release(self, instance):
        try:
            held = instance.unlock_database()
        except Exception as err:  # pylint: disable=broad-except
            _LOGGER.warning("pelmor: could not unlock the recorder database: %s", err)
            return self.json_message(f"could not unlock: {err}", 503)
        return self.json({"held": bool(held)})


def _guarded(what):
    """Runs a step so that its failure is logged and nothing else."""

    def wrap(step):
        async def run(*args):
            try:
                await step(*args)
            except Exception:  # pylint: disable=broad-except
                _LOGGER.warning("pelmor: %s", what, exc_info=True)

        return run

    return wrap


def _read_json_list(path):
    """The list a copy holds, or None when it is absent, unreadable or not a list: a copy that
    cannot be read does not mean that all is well."""
    try:
        with open(path, encoding="utf-8") as f:
            value = json.load(f)
    except (OSError, ValueError):
        return None
    return value if isinstance(value, list) else None


def _read_text(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return ""


def _broker_listening():
    try:
        with socket.create_connection((BROKER_HOST, BROKER_PORT), timeout=5):
            return True
    except OSError:
        return False


def _broker_account():
    """The username and password the broker wants from Home Assistant, or None when it names
    none (a broker that takes anonymous clients)."""
    try:
        with open(BROKER_ACCOUNT_PATH, encoding="utf-8") as f:
            record = json.load(f)
    except (OSError, ValueError):
        return None
    if not isinstance(record, dict):
        return None
    username, password = record.get("username"), record.get("password")
    if isinstance(username, str) and username and isinstance(password, str) and password:
        return username, password
    return None


def _mqtt_entries(hass):
    try:
        return hass.config_entries.async_entries(
            "mqtt", include_ignore=True, include_disabled=True
        )
    except TypeError:
        return hass.config_entries.async_entries("mqtt")


def _abort(hass, flow_id):
    try:
        hass.config_entries.flow.async_abort(flow_id)
    except Exception:  # pylint: disable=broad-except
        pass


@_guarded("could not offer the node's MQTT broker")
async def _offer_broker(hass, running):
    from homeassistant.data_entry_flow import FlowResultType

    async with running:
        # The household's one MQTT slot is filled only while it is empty.
        if _mqtt_entries(hass):
            return
        if not await hass.async_add_executor_job(_broker_listening):
            return
        result = await hass.config_entries.flow.async_init("mqtt", context={"source": "user"})
        flow_id = result["flow_id"]
        answer = {"broker": BROKER_HOST, "port": BROKER_PORT}
        account = await hass.async_add_executor_job(_broker_account)
        if account is not None:
            answer["username"], answer["password"] = account
        schema = result.get("data_schema")
        if schema is not None and "other_settings" in [str(k) for k in schema.schema]:
            answer["other_settings"] = {"set_client_cert": False, "set_ca_cert": "off"}
        try:
            result = await hass.config_entries.flow.async_configure(flow_id, answer)
        except Exception:
            _abort(hass, flow_id)
            raise
        if result.get("type") != FlowResultType.CREATE_ENTRY:
            _abort(hass, flow_id)
            _LOGGER.warning(
                "pelmor: Home Assistant did not accept the broker: %s", result.get("type")
            )
            return
        _LOGGER.info("pelmor: pointed Home Assistant at the node's MQTT broker")


def _wanted_repairs(records):
    from homeassistant.helpers import issue_registry as ir

    severities = {"critical": ir.IssueSeverity.CRITICAL, "warning": ir.IssueSeverity.WARNING}
    latest = {}
    for record in records:
        if isinstance(record, dict) and isinstance(record.get("key"), str):
            latest[record["key"]] = record
    wanted = {}
    for key, record in latest.items():
        if record.get("kind") not in ("open", "event") or record.get("dismissed"):
            continue
        severity = severities.get(record.get("severity"))
        if severity is None:
            continue
        wanted[key + "@" + str(record.get("at") or "")] = (key, record, severity)
    return wanted


@_guarded("could not mirror the node's alerts into Repairs")
async def _mirror_alerts(hass):
    from homeassistant.helpers import issue_registry as ir

    records = await hass.async_add_executor_job(_read_json_list, ALERTS_PATH)
    if records is None:
        return
    wanted = _wanted_repairs(records)
    for repair_id, (key, record, severity) in wanted.items():
        ir.async_create_issue(
            hass,
            DOMAIN,
            repair_id,
            is_fixable=False,
            is_persistent=False,
            severity=severity,
            learn_more_url=DASHBOARD_URL + "#alert-" + quote(key, safe="_.-~:"),
            translation_key="alert",
            translation_placeholders={
                "title": str(record.get("title") or ""),
                "body": str(record.get("body") or ""),
            },
        )
    for domain, repair_id in list(ir.async_get(hass).issues):
        if domain == DOMAIN and repair_id not in wanted:
            ir.async_delete_issue(hass, DOMAIN, repair_id)


@_guarded("could not set Home Assistant's external URL")
async def _offer_external_url(hass):
    # A URL the household set, or a core configuration from YAML, is never replaced.
    if hass.config.external_url or str(getattr(hass.config, "config_source", "")) == "yaml":
        return
    url = await hass.async_add_executor_job(_read_text, EXTERNAL_URL_PATH)
    if not url.startswith("https://"):
        return
    await hass.config.async_update(external_url=url)
    _LOGGER.info("pelmor: set Home Assistant's external URL to %s", url)


async def async_setup(hass, config):
    from homeassistant.const import EVENT_HOMEASSISTANT_STARTED
    from homeassistant.core import CoreState
    from homeassistant.helpers.discovery import async_load_platform
    from homeassistant.helpers.event import async_track_time_interval

    running = asyncio.Lock()
    hass.http.register_view(LoginView())
    hass.http.register_view(QuiesceView())

    async def reconsider(event):
        if hass.state != CoreState.running:
            _LOGGER.debug("pelmor: nudged during startup; the start hook will do this")
            return
        await _offer_broker(hass, running)

    async def started(event):
        await _offer_broker(hass, running)
        await _mirror_alerts(hass)
        await _offer_external_url(hass)
        async_track_time_interval(hass, lambda now: hass.async_create_task(_mirror_alerts(hass)),
                                  PERIOD)
        async_track_time_interval(
            hass, lambda now: hass.async_create_task(_offer_external_url(hass)), PERIOD
        )

    hass.bus.async_listen(EVENT_RECONSIDER, reconsider)
    hass.bus.async_listen_once(EVENT_HOMEASSISTANT_STARTED, started)
    hass.async_create_task(async_load_platform(hass, "update", DOMAIN, {}, config))
    return True


SUMMARY = (
    "Update {title} from the Pelmor dashboard. Pelmor checks that it starts and works afterwards "
    "and puts it back by itself if not; you can also undo the update later from its History."
)


def _app_update_class():
    from homeassistant.components.update import UpdateEntity

    class AppUpdate(UpdateEntity):
        _attr_should_poll = False

        def __init__(self, name):
            self._app = name
            self._attr_unique_id = f"{DOMAIN}_{name}"
            self.entity_id = f"update.{DOMAIN}_{name.replace('-', '_')}"
            self._attr_release_url = DASHBOARD_URL + "apps/" + quote(name, safe="_.-~/")
            self._attr_name = name
            self._attr_title = name

        def take(self, record):
            if record is None:
                self._attr_available = False
            else:
                title = str(record.get("title") or "") or self._app
                self._attr_available = True
                self._attr_name = title
                self._attr_title = title
                self._attr_installed_version = str(record.get("running") or "") or None
                self._attr_latest_version = str(record.get("latest") or "") or None
                self._attr_release_summary = SUMMARY.format(title=title)
            if self.hass is not None:
                self.async_write_ha_state()

    return AppUpdate


async def async_setup_update_platform(hass, async_add_entities):
    from homeassistant.helpers.event import async_track_time_interval

    app_update = _app_update_class()
    entities = {}

    async def refresh(now=None):
        try:
            records = await hass.async_add_executor_job(_read_json_list, APPS_PATH)
            if records is None:
                return
            by_name = {
                r["name"]: r for r in records if isinstance(r, dict) and isinstance(r.get("name"), str)
            }
            new = []
            for name in by_name:
                if name not in entities:
                    entities[name] = app_update(name)
                    new.append(entities[name])
            for name, entity in entities.items():
                entity.take(by_name.get(name))
            if new:
                async_add_entities(new)
        except Exception:  # pylint: disable=broad-except
            _LOGGER.warning("pelmor: could not read the apps' updates", exc_info=True)

    await refresh()
    async_track_time_interval(hass, refresh, PERIOD)
