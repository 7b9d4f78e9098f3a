"""Lists and describes the catalog schema of expected.json with one client, as JSON.

usage: catalog_client.py sqlalchemy|psycopg|pgcli PORT
Prints one JSON document on standard output: what the client learnt about the database.
The same program run against PostgreSQL 15 gave catalog-expected.json.
"""
import json
import sys

client, port = sys.argv[1], int(sys.argv[2])
HOST, USER, DB = "127.0.0.1", "tester", "main"


def sqlalchemy_listing():
    import sqlalchemy as sa

    engine = sa.create_engine(f"postgresql+psycopg2://{USER}@{HOST}:{port}/{DB}")
    inspector = sa.inspect(engine)
    out = {"tables": inspector.get_table_names(), "views": inspector.get_view_names()}
    for table in out["tables"] + out["views"]:
        out[table] = {
            "columns": [
                {
                    "name": c["name"],
                    "type": str(c["type"]),
                    "nullable": c["nullable"],
                    "default": c["default"],
                }
                for c in inspector.get_columns(table)
            ]
        }
    for table in out["tables"]:
        pk = inspector.get_pk_constraint(table)
        out[table]["primary key"] = {"name": pk["name"], "columns": pk["constrained_columns"]}
        out[table]["foreign keys"] = [
            {
                "name": fk["name"],
                "columns": fk["constrained_columns"],
                "referred table": fk["referred_table"],
                "referred columns": fk["referred_columns"],
            }
            for fk in inspector.get_foreign_keys(table)
        ]
        out[table]["indexes"] = sorted(
            (
                {"name": i["name"], "columns": i["column_names"], "unique": i["unique"]}
                for i in inspector.get_indexes(table)
            ),
            key=lambda i: i["name"],
        )
    # Core: reflected tables, a join with a filter and an order, and a count.
    meta = sa.MetaData()
    books = sa.Table("books", meta, autoload_with=engine)
    authors = sa.Table("authors", meta, autoload_with=engine)
    query = (
        sa.select(books.c.title, authors.c.name)
        .select_from(books.join(authors))
        .where(books.c.price < 20)
        .order_by(books.c.title)
    )
    with engine.connect() as conn:
        out["core join"] = [list(r) for r in conn.execute(query)]
        out["core count"] = conn.execute(sa.select(sa.func.count()).select_from(books)).scalar()
    return out


def psycopg_listing():
    import psycopg

    conn = psycopg.connect(host=HOST, port=port, user=USER, dbname=DB, autocommit=True)
    out = {}
    cur = conn.execute(
        "SELECT table_name, table_type FROM information_schema.tables "
        "WHERE table_schema = %s ORDER BY table_name",
        ("public",),
    )
    out["tables"] = [list(r) for r in cur]
    cur = conn.execute(
        "SELECT column_name, data_type, is_nullable, character_maximum_length, "
        "numeric_precision, numeric_scale FROM information_schema.columns "
        "WHERE table_name = %s ORDER BY ordinal_position",
        ("books",),
    )
    out["columns"] = [list(r) for r in cur]
    out["column description"] = [[d.name, d.type_code] for d in cur.description]
    cur = conn.execute(
        "SELECT tc.constraint_name, tc.constraint_type, kcu.column_name "
        "FROM information_schema.table_constraints tc "
        "JOIN information_schema.key_column_usage kcu "
        "ON kcu.constraint_name = tc.constraint_name AND kcu.table_name = tc.table_name "
        "WHERE tc.table_name = %s ORDER BY tc.constraint_name, kcu.ordinal_position",
        ("books",),
    )
    out["constraints"] = [list(r) for r in cur]
    # psycopg's own type lookup for a name, as its adapters do.
    from psycopg.types import TypeInfo

    info = TypeInfo.fetch(conn, "numeric")
    out["type info"] = [info.name, info.oid, info.array_oid]
    conn.close()
    return out


def pgcli_listing():
    from prompt_toolkit.document import Document
    from pgcli.completion_refresher import CompletionRefresher
    from pgcli.pgcompleter import PGCompleter
    from pgcli.pgexecute import PGExecute

    executor = PGExecute(DB, USER, None, HOST, port)
    completer = PGCompleter(smart_completion=True)
    for name, refresh in CompletionRefresher.refreshers.items():
        if name != "casing":
            refresh(completer, executor)

    def complete(text):
        return sorted(
            {c.text for c in completer.get_completions(Document(text, len(text)), None)}
        )

    ours = {"authors", "books", "cheap_books"}
    columns = {"id", "author_id", "title", "price", "published", "name", "born"}
    return {
        "relations": [t for t in complete("SELECT * FROM ") if t in ours],
        "columns of books": [c for c in complete("SELECT * FROM books WHERE ") if c in columns],
        "join condition": [
            c for c in complete("SELECT * FROM books b JOIN authors a ON ") if "=" in c
        ],
    }


listings = {"sqlalchemy": sqlalchemy_listing, "psycopg": psycopg_listing, "pgcli": pgcli_listing}
print(json.dumps(listings[client](), indent=1, default=str, ensure_ascii=False))
