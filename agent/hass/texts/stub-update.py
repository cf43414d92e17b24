"""Hands the update platform to the implementation, when it is loaded."""

import sys

IMPL_MODULE = "pelmor_ha"


async def async_setup_platform(hass, config, async_add_entities, discovery_info=None):
    impl = sys.modules.get(IMPL_MODULE)
    setup = getattr(impl, "async_setup_update_platform", None)
    if setup is not None:
        await setup(hass, async_add_entities)
