class Recorder:
    def __init__(self):
        self._database_lock_task = None

    async def lock_database(self):
        self._database_lock_task = object()
        return True

    def unlock_database(self):
        held = self._database_lock_task is not None
        self._database_lock_task = None
        return held


def get_instance(hass):
    return hass.data["recorder_instance"]
