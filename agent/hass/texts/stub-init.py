"""The pelmor integration's stub. It lives in Home Assistant's configuration, and so in every
backup of it; the implementation stays outside, mounted read-only, so that no backup carries it.
This file, its path, the module name and the two calls are a lasting interface: a stub restored
from an old backup must work with a much newer implementation."""

import logging
import sys

DOMAIN = "pelmor"
IMPL_PATH = "/pelmor/integration"
IMPL_MODULE = "pelmor_ha"

_LOGGER = logging.getLogger(__name__)


def _load():
    import importlib

    return importlib.import_module(IMPL_MODULE)


async def async_setup(hass, config):
    # Appended, never first: Home Assistant's own modules win a name clash.
    if IMPL_PATH not in sys.path:
        sys.path.append(IMPL_PATH)
    run = getattr(hass, "async_add_import_executor_job", None) or hass.async_add_executor_job
    try:
        impl = await run(_load)
    except Exception:  # pylint: disable=broad-except
        _LOGGER.warning(
            "pelmor is not installed on this Home Assistant, so the `%s:` line in "
            "configuration.yaml does nothing — comment it out to silence this",
            DOMAIN,
        )
        return True
    return await impl.async_setup(hass, config)
