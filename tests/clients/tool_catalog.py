"""What one schema tool makes of the catalog schema of expected.json, as JSON.

usage: tool_catalog.py django|pwiz|pygresql|odbc|dbeaver PORT
Prints one JSON document on standard output. The same program run against PostgreSQL 15 gave
the tool's entry in catalog-expected.json.
"""
import io
import json
import subprocess
import sys

tool, port = sys.argv[1], int(sys.argv[2])
HOST, USER, DB = "127.0.0.1", "tester", "main"


def source_lines(text):
    # Generated model code; its comment lines name the command line (the port) and the date.
    return [line for line in text.splitlines() if line.strip() and not line.startswith("#")]


def django_listing():
    import django
    from django.conf import settings

    settings.configure(
        DATABASES={
            "default": {
                "ENGINE": "django.db.backends.postgresql",
                "HOST": HOST,
                "PORT": port,
                "USER": USER,
                "NAME": DB,
            }
        },
        INSTALLED_APPS=[],
    )
    django.setup()
    from django.core.management import call_command
    from django.db import connection

    out = io.StringIO()
    call_command("inspectdb", "--include-views", stdout=out)
    with connection.cursor() as cursor:
        introspection = connection.introspection
        constraints = introspection.get_constraints(cursor, "books")
        sequences = introspection.get_sequences(cursor, "books")
    return {
        "inspectdb": source_lines(out.getvalue()),
        "books constraints": {
            name: {k: v for k, v in c.items() if k != "definition"}
            for name, c in sorted(constraints.items())
        },
        "books sequences": sequences,
    }


def pwiz_listing():
    run = subprocess.run(
        ["/usr/bin/python3", "-m", "pwiz", "-e", "postgresql", "-H", HOST, "-p", str(port),
         "-u", USER, "-v", "-o", DB],
        capture_output=True, text=True, timeout=60,
    )
    # The generated connection line names the port.
    models = [line.replace(str(port), "PORT") for line in source_lines(run.stdout)]
    return {"models": models, "errors": run.stderr.splitlines()}


def pygresql_listing():
    import pg

    db = pg.DB(dbname=DB, host=HOST, port=port, user=USER)
    out = {
        "tables": db.get_tables(),
        "views": db.get_relations("v"),
        "databases": [d for d in db.get_databases() if d == DB],
    }
    for table in ("authors", "books"):
        out[table] = {
            "attnames": dict(db.get_attnames(table)),
            "pkey": db.pkey(table),
        }
    out["books row"] = db.get("books", 1)
    db.close()
    return out


def odbc_listing():
    import pyodbc

    conn = pyodbc.connect(
        f"DRIVER={{PostgreSQL Unicode}};SERVER={HOST};PORT={port};UID={USER};DATABASE={DB}",
        timeout=10,
    )
    cursor = conn.cursor()

    def rows(result, *fields):
        return [[getattr(r, f) for f in fields] for r in result.fetchall()]

    out = {
        "tables": sorted(
            rows(cursor.tables(schema="public"), "table_name", "table_type")
        ),
        "columns": rows(
            cursor.columns(table="books", schema="public"),
            "column_name", "type_name", "column_size", "decimal_digits", "nullable",
            "ordinal_position",
        ),
        "primary keys": rows(
            cursor.primaryKeys("books", schema="public"), "column_name", "key_seq", "pk_name"
        ),
        "statistics": sorted(
            rows(
                cursor.statistics("authors", schema="public"),
                "index_name", "non_unique", "column_name", "ordinal_position",
            ),
            key=str,
        ),
        "foreign keys": rows(
            cursor.foreignKeys(foreignTable="books", foreignSchema="public"),
            "pktable_name", "pkcolumn_name", "fktable_name", "fkcolumn_name", "key_seq",
            "update_rule", "delete_rule", "fk_name", "pk_name", "deferrability",
        ),
    }
    conn.close()
    return out


# What DBeaver sends to list a table's columns, constraints and indexes (its PostgreSQL
# driver's own queries, with their parameters bound by the server, as pgjdbc does).
DBEAVER_COLUMNS = """SELECT c.relname,a.*,pg_catalog.pg_get_expr(ad.adbin, ad.adrelid) as def_value,dsc.description
FROM pg_catalog.pg_attribute a
INNER JOIN pg_catalog.pg_class c ON (a.attrelid=c.oid)
LEFT OUTER JOIN pg_catalog.pg_attrdef ad ON (a.attrelid=ad.adrelid AND a.attnum = ad.adnum)
LEFT OUTER JOIN pg_catalog.pg_description dsc ON (c.oid=dsc.objoid AND a.attnum = dsc.objsubid)
WHERE NOT a.attisdropped AND c.oid=%s ORDER BY a.attnum"""
DBEAVER_CONSTRAINTS = """SELECT c.oid,c.*,t.relname as tabrelname
FROM pg_catalog.pg_constraint c
INNER JOIN pg_catalog.pg_class t ON t.oid=c.conrelid
WHERE c.conrelid=%s
ORDER BY c.oid"""
DBEAVER_INDEXES = """SELECT i.*,i.indkey::int[] as keys,c.relname,c.relnamespace,tc.relname as tabrelname,dsc.description
FROM pg_catalog.pg_index i
INNER JOIN pg_catalog.pg_class c ON c.oid=i.indexrelid
INNER JOIN pg_catalog.pg_class tc ON tc.oid=i.indrelid
LEFT OUTER JOIN pg_catalog.pg_description dsc ON i.indexrelid=dsc.objoid
WHERE  c.relnamespace=%s ORDER BY c.relname"""


def dbeaver_listing():
    import psycopg

    conn = psycopg.connect(host=HOST, port=port, user=USER, dbname=DB, autocommit=True)

    def fields(sql, params, *names):
        cur = conn.execute(sql, params)
        columns = [d.name for d in cur.description]
        return [[r[columns.index(n)] for n in names] for r in cur]

    books = conn.execute("SELECT oid FROM pg_catalog.pg_class WHERE relname = 'books'").fetchone()[0]
    public = conn.execute(
        "SELECT oid FROM pg_catalog.pg_namespace WHERE nspname = 'public'"
    ).fetchone()[0]
    out = {
        # The table's own columns (DBeaver leaves out the system ones by their number).
        "columns": [
            row[:-1]
            for row in fields(DBEAVER_COLUMNS, (books,), "relname", "attname", "attnotnull",
                              "def_value", "description", "attnum")
            if row[-1] > 0
        ],
        "constraints": sorted(
            fields(DBEAVER_CONSTRAINTS, (books,), "conname", "contype", "conkey", "confkey",
                   "tabrelname")
        ),
        "indexes": fields(DBEAVER_INDEXES, (public,), "relname", "tabrelname", "keys",
                          "indisunique", "indisprimary"),
    }
    conn.close()
    return out


listings = {
    "dbeaver": dbeaver_listing,
    "django": django_listing,
    "pwiz": pwiz_listing,
    "pygresql": pygresql_listing,
    "odbc": odbc_listing,
}
print(json.dumps(listings[tool](), indent=1, default=str, ensure_ascii=False))
