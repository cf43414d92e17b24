"""Plants the integration in Home Assistant's configuration before it starts: its key in
configuration.yaml and its stub under custom_components. Arguments: the configuration folder, the
stub folder."""

import asyncio
import os
import shutil
import sys

KEY = "pelmor:"
NOTE = "\n# Added by pelmor. Removing this line does not uninstall pelmor.\n"


async def write_default_config(config_dir):
    from homeassistant import config as conf_util
    from homeassistant.core import HomeAssistant

    hass = HomeAssistant(config_dir)
    return await conf_util.async_ensure_config_exists(hass)


def add_key(path):
    with open(path, encoding="utf-8") as f:
        if any(line.startswith(KEY) for line in f):
            return
    with open(path, "a", encoding="utf-8") as f:
        f.write(NOTE + KEY + "\n")


def copy_stub(stub_dir, target):
    os.makedirs(target, exist_ok=True)
    for name in sorted(os.listdir(stub_dir)):
        source = os.path.join(stub_dir, name)
        if os.path.isdir(source):
            shutil.copytree(source, os.path.join(target, name), dirs_exist_ok=True)
        else:
            shutil.copyfile(source, os.path.join(target, name))


def main(argv):
    config_dir, stub_dir = argv[1], argv[2]
    config = os.path.join(config_dir, "configuration.yaml")
    if not os.path.isfile(config):
        if not asyncio.run(write_default_config(config_dir)):
            sys.exit(f"{config_dir}: Home Assistant declined to write its default config")
    if os.path.isfile(config):
        add_key(config)
    copy_stub(stub_dir, os.path.join(config_dir, "custom_components", "pelmor"))


if __name__ == "__main__":
    main(sys.argv)
