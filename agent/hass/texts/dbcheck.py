# The recorder database check, run by Home Assistant's own python3 inside a throw-away container
# that sees the copy read-only at /db. It never writes: the database is opened read-only and
# immutable, so no journal, lock or WAL file is made or read beside it. The answer is one JSON
# line; an operational error (the file cannot be opened or read) is "error", never "corrupt".
import json
import sqlite3
import sys

DB = "/db/home-assistant_v2.db"


def main(mode):
    answer = {}
    try:
        conn = sqlite3.connect(f"file:{DB}?mode=ro&immutable=1", uri=True)
        try:
            if mode == "full":
                try:
                    rows = [str(row[0]) for row in conn.execute("PRAGMA quick_check(5)")]
                    answer["check"] = "ok" if rows == ["ok"] else "corrupt"
                    answer["detail"] = "; ".join(rows)[:300]
                except sqlite3.OperationalError:
                    raise
                except sqlite3.Error as e:
                    answer["check"] = "corrupt"
                    answer["detail"] = str(e)[:300]
            if answer.get("check") != "corrupt":
                try:
                    row = conn.execute("SELECT MAX(schema_version) FROM schema_changes").fetchone()
                    answer["schema"] = row[0]
                except sqlite3.Error as e:
                    answer["schema_error"] = str(e)
        finally:
            conn.close()
    except sqlite3.OperationalError as e:
        answer["error"] = str(e)
    print(json.dumps(answer))


main(sys.argv[1] if len(sys.argv) > 1 else "full")
