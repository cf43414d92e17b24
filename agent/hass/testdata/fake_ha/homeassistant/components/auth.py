def create_auth_code(hass, client_id, credential):
    return f"code-for-{client_id}-{credential}"
