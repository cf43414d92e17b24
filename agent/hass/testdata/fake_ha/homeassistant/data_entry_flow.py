"""The flow result types the integration compares with."""


class FlowResultType:
    CREATE_ENTRY = "create_entry"
    FORM = "form"
    ABORT = "abort"
