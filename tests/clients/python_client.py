"""Runs the shared scenario (expected.json) with psycopg 3 or psycopg2.

usage: python_client.py psycopg|psycopg2 PORT
Prints "scenario passed" or the first mismatch (exit 1).
"""
import json
import os
import re
import sys

driver, port = sys.argv[1], int(sys.argv[2])
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "expected.json")) as f:
    E = json.load(f)


def sql(text):
    return re.sub(r"\$\d+", "%s", text)


def check(what, actual, expected):
    if actual != expected:
        print(f"{driver}: {what}: got {actual!r}, expected {expected!r}")
        sys.exit(1)


if driver == "psycopg":
    import psycopg
    # The default prepare_threshold: from the 6th run on, statements are prepared by name.
    conn = psycopg.connect(host="127.0.0.1", port=port, user="tester", dbname="main",
                           connect_timeout=5, autocommit=True)
    errors = psycopg.errors
    state_of = lambda e: e.sqlstate
else:
    import psycopg2
    import psycopg2.errors as errors
    conn = psycopg2.connect(host="127.0.0.1", port=port, user="tester", dbname="main",
                            connect_timeout=5)
    conn.autocommit = True
    state_of = lambda e: e.pgcode

cur = conn.cursor()
for round in range(E["rounds"]):
    for row in E["rows"]:
        cur.execute(sql(E["select"]), (row[0],))
        check("row %d" % row[0], [list(r) for r in cur.fetchall()], [row])
        check("column names", [d[0] for d in cur.description], [c["name"] for c in E["columns"]])
        check("column types", [d[1] for d in cur.description], [c["oid"] for c in E["columns"]])

cur.execute(sql(E["insert"]), E["inserted"])
check("inserted rows", cur.rowcount, 1)
cur.execute(sql(E["select"]), (E["inserted"][0],))
check("inserted row", [list(r) for r in cur.fetchall()], [E["inserted"]])
cur.execute(sql(E["update"]), (E["updateArgument"],))
check("updated rows", cur.rowcount, E["updated"])
cur.execute(sql(E["delete"]), (E["deleteArgument"],))
check("deleted rows", cur.rowcount, E["deleted"])
cur.execute(sql(E["empty"]), (E["emptyArgument"],))
check("empty result", cur.fetchall(), [])
check("empty result columns", [d[0] for d in cur.description], E["emptyColumns"])
try:
    cur.execute(sql(E["duplicate"]), E["duplicateArguments"])
    check("duplicate key", "no error", E["duplicateState"])
except errors.Error as e:
    check("duplicate key", state_of(e), E["duplicateState"])
cur.execute(E["count"])
check("final count", cur.fetchone()[0], E["finalCount"])
conn.close()
print("scenario passed")
