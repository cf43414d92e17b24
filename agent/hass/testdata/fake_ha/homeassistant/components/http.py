class HomeAssistantView:
    """Answers as (status, body) pairs so that the tests read them directly."""

    def json(self, result, status_code=200):
        return status_code, result

    def json_message(self, message, status_code=200, message_code=None):
        body = {"message": message}
        if message_code is not None:
            body["code"] = message_code
        return status_code, body
