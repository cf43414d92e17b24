import asyncio


class CoreState:
    running = "RUNNING"
    starting = "STARTING"


class _Bus:
    def __init__(self, hass):
        self._hass = hass
        self.listeners = {}

    def async_fire(self, event, data=None):
        for listener in self.listeners.get(event, []):
            self._hass.pending.append(listener(event))

    def async_listen(self, event, listener):
        self.listeners.setdefault(event, []).append(listener)

    def async_listen_once(self, event, listener):
        self.async_listen(event, listener)


class HomeAssistant:
    def __init__(self, config_dir):
        self.config_dir = config_dir
        self.pending = []
        self.bus = _Bus(self)
        self.data = {}
        self.state = CoreState.running

    async def async_add_executor_job(self, func, *args):
        return func(*args)

    async def async_block_till_done(self):
        while self.pending:
            item = self.pending.pop(0)
            if asyncio.iscoroutine(item):
                await item

    async def async_stop(self):
        await self.async_block_till_done()
