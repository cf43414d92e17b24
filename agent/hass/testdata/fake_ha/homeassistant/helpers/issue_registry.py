import enum


class IssueSeverity(enum.Enum):
    CRITICAL = "critical"
    WARNING = "warning"


class _Registry:
    def __init__(self):
        self.issues = {}


def async_get(hass):
    return hass.data.setdefault("issue_registry", _Registry())


def async_create_issue(hass, domain, repair_id, **fields):
    async_get(hass).issues[(domain, repair_id)] = fields


def async_delete_issue(hass, domain, repair_id):
    async_get(hass).issues.pop((domain, repair_id), None)
