"""COPY through psycopg 3's cursor.copy: rows out in text and binary, rows in with write_row
(text and binary), a bad row that names its line, and a copy the client abandons.

usage: copy_client.py PORT
The table items(id, name, price, qty, active, data) holds the three rows CopyTest puts in.
Prints "copy passed" or the first mismatch (exit 1).
"""
import sys
from decimal import Decimal

import psycopg

port = int(sys.argv[1])
conn = psycopg.connect(host="127.0.0.1", port=port, user="tester", dbname="main",
                       connect_timeout=5, autocommit=True)
cur = conn.cursor()


def check(what, actual, expected):
    if actual != expected:
        print(f"psycopg: {what}: got {actual!r}, expected {expected!r}")
        sys.exit(1)


def rows(sql="SELECT id, name, price, qty, active, data FROM items ORDER BY id"):
    return cur.execute(sql).fetchall()


# Out, in PostgreSQL 15's own bytes for these rows.
with cur.copy("COPY items TO STDOUT") as copy:
    text = b"".join(bytes(b) for b in copy)
check("text out", text,
      b"1\tplain\t1.5\t2\tt\t\\\\x0001ff\n"
      b"2\ttab\\tand\\nnewline \\\\ back\t\\N\t\\N\tf\t\\N\n"
      b"3\tcomma, \"quoted\"\t10\t0\t\\N\t\\\\x\n")
check("text out tag", cur.rowcount, 3)

# Out in binary, read back by type.
with cur.copy("COPY (SELECT name, active, data FROM items ORDER BY id) TO STDOUT (FORMAT binary)") as copy:
    copy.set_types(["text", "bool", "bytea"])
    binary = [row for row in copy.rows()]
check("binary out", binary, [("plain", True, b"\x00\x01\xff"),
                             ("tab\tand\nnewline \\ back", False, None),
                             ('comma, "quoted"', None, b"")])

before = rows()
# In, as text rows psycopg writes itself.
with cur.copy("COPY items (id, name, price, qty, active, data) FROM STDIN") as copy:
    copy.write_row((4, "new\tline\nand \\", Decimal("2.25"), 7, True, b"\x00\x01"))
    copy.write_row((5, "null cells", None, None, None, None))
check("text in tag", cur.rowcount, 2)
check("text in", rows()[3:], [(4, "new\tline\nand \\", Decimal("2.25"), 7, True, b"\x00\x01"),
                              (5, "null cells", None, None, None, None)])

# In, binary.
with cur.copy("COPY items (id, name, active, data) FROM STDIN (FORMAT binary)") as copy:
    copy.set_types(["int4", "text", "bool", "bytea"])
    copy.write_row((6, "binary é", False, b"\xff"))
check("binary in", rows()[5:], [(6, "binary é", None, None, False, b"\xff")])
cur.execute("DELETE FROM items WHERE id > 3")

# A duplicate on the third line: nothing is written and the error says where.
try:
    with cur.copy("COPY items (id, name) FROM STDIN") as copy:
        for row in [(7, "a"), (8, "b"), (1, "duplicate"), (9, "c")]:
            copy.write_row(row)
    check("duplicate", "no error", "an error")
except psycopg.errors.UniqueViolation as e:
    check("duplicate context", e.diag.context, "COPY items, line 3")
check("after the duplicate", rows(), before)

# The client gives up half way: CopyFail, and nothing of it stays.
try:
    with cur.copy("COPY items (id, name) FROM STDIN") as copy:
        copy.write_row((10, "abandoned"))
        raise RuntimeError("stop here")
except RuntimeError:
    pass
except psycopg.errors.QueryCanceled as e:
    check("CopyFail message", str(e).startswith("COPY from stdin failed:"), True)
check("after CopyFail", rows(), before)
check("still usable", cur.execute("SELECT count(*) FROM items").fetchone()[0], 3)
print("copy passed")
