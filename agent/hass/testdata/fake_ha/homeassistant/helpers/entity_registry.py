async def async_load(hass):
    hass.data["entity_registry"] = True
