import os

DEFAULT = "default_config:\n"


async def async_ensure_config_exists(hass):
    if os.path.exists(os.path.join(hass.config_dir, "refuse-default")):
        return False
    with open(os.path.join(hass.config_dir, "configuration.yaml"), "w") as f:
        f.write(DEFAULT)
    return True
