GROUP_ID_ADMIN = "system-admin"
GROUP_ID_USER = "system-users"
