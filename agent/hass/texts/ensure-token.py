"""Installs the system's control token as the refresh token of Home Assistant's system user
"pelmor", while Home Assistant is stopped. Arguments: the configuration folder, the token file."""

import asyncio
import os
import sys

MIN_TOKEN_LEN = 32
USER_NAME = "pelmor"


async def install(hass, token):
    from homeassistant.auth.const import GROUP_ID_ADMIN

    users = await hass.auth.async_get_users()
    user = next((u for u in users if u.name == USER_NAME and u.system_generated), None)
    if user is None:
        user = await hass.auth.async_create_system_user(USER_NAME, group_ids=[GROUP_ID_ADMIN])
    elif not user.is_admin:
        await hass.auth.async_update_user(user, group_ids=[GROUP_ID_ADMIN])
    # A token restored from a backup, or minted before a guest reboot, stops working here.
    for refresh_token in list(user.refresh_tokens.values()):
        hass.auth.async_remove_refresh_token(refresh_token)
    refresh_token = await hass.auth.async_create_refresh_token(user)
    refresh_token.token = token
    hass.auth._store._async_schedule_save()


async def run(config_dir, token):
    from homeassistant.auth import auth_manager_from_config
    from homeassistant.const import EVENT_HOMEASSISTANT_FINAL_WRITE
    from homeassistant.core import HomeAssistant
    from homeassistant.helpers import device_registry, entity_registry

    hass = HomeAssistant(config_dir)
    await asyncio.gather(device_registry.async_load(hass), entity_registry.async_load(hass))
    hass.auth = await auth_manager_from_config(hass, [{"type": "homeassistant"}], [])
    await hass.auth.auth_providers[0].async_initialize()
    await install(hass, token)
    # The auth store saves after a delay; the final-write event flushes it before we leave.
    hass.bus.async_fire(EVENT_HOMEASSISTANT_FINAL_WRITE)
    await hass.async_block_till_done()
    await hass.async_stop()


def main(argv):
    config_dir, token_file = argv[1], argv[2]
    with open(token_file, encoding="utf-8") as f:
        token = f.read().strip()
    if len(token) < MIN_TOKEN_LEN:
        sys.exit(f"{token_file}: not a pelmor token")
    asyncio.run(run(os.path.abspath(config_dir), token))


if __name__ == "__main__":
    main(sys.argv)
