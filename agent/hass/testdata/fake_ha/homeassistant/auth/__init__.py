"""Users and refresh tokens kept in <config>/auth.json, saved on the final-write event after a
save was scheduled, as Home Assistant's delayed store does."""

import json
import os
import uuid

from homeassistant.auth.const import GROUP_ID_ADMIN
from homeassistant.const import EVENT_HOMEASSISTANT_FINAL_WRITE


class RefreshToken:
    def __init__(self, token_type):
        self.id = uuid.uuid4().hex
        self.token = uuid.uuid4().hex
        self.token_type = token_type


class User:
    def __init__(self, name, system_generated, group_ids, is_owner=False):
        self.id = uuid.uuid4().hex
        self.name = name
        self.system_generated = system_generated
        self.group_ids = list(group_ids)
        self.is_owner = is_owner
        self.refresh_tokens = {}
        self.credentials = []

    @property
    def is_admin(self):
        return self.is_owner or GROUP_ID_ADMIN in self.group_ids


class _Store:
    def __init__(self, manager):
        self._manager = manager
        self.scheduled = False

    def _async_schedule_save(self):
        self.scheduled = True


class _Provider:
    async def async_initialize(self):
        pass


class AuthManager:
    def __init__(self, hass):
        self._hass = hass
        self._path = os.path.join(hass.config_dir, "auth.json")
        self._store = _Store(self)
        self.auth_providers = [_Provider()]
        self.users = []
        if os.path.exists(self._path):
            with open(self._path) as f:
                for u in json.load(f):
                    user = User(u["name"], u["system_generated"], u["group_ids"])
                    for t in u["tokens"]:
                        token = RefreshToken(t["type"])
                        token.token = t["token"]
                        user.refresh_tokens[token.id] = token
                    self.users.append(user)
        hass.bus.async_listen(EVENT_HOMEASSISTANT_FINAL_WRITE, self._final_write)

    async def _final_write(self, event):
        if not self._store.scheduled:
            return
        with open(self._path, "w") as f:
            json.dump(
                [
                    {
                        "name": u.name,
                        "system_generated": u.system_generated,
                        "group_ids": u.group_ids,
                        "tokens": [
                            {"type": t.token_type, "token": t.token}
                            for t in u.refresh_tokens.values()
                        ],
                    }
                    for u in self.users
                ],
                f,
            )

    async def async_get_users(self):
        return list(self.users)

    async def async_create_system_user(self, name, group_ids=None):
        user = User(name, True, group_ids or [])
        self.users.append(user)
        self._store._async_schedule_save()
        return user

    async def async_update_user(self, user, group_ids=None):
        user.group_ids = list(group_ids)
        self._store._async_schedule_save()

    def async_remove_refresh_token(self, token):
        for user in self.users:
            user.refresh_tokens.pop(token.id, None)
        self._store._async_schedule_save()

    async def async_create_refresh_token(self, user):
        token = RefreshToken("system" if user.system_generated else "normal")
        user.refresh_tokens[token.id] = token
        self._store._async_schedule_save()
        return token


async def auth_manager_from_config(hass, providers, modules):
    return AuthManager(hass)
