async def async_load(hass):
    hass.data["device_registry"] = True
