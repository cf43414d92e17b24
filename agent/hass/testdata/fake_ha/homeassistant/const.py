EVENT_HOMEASSISTANT_FINAL_WRITE = "homeassistant_final_write"
EVENT_HOMEASSISTANT_STARTED = "homeassistant_started"
