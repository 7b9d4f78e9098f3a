"""The PostgreSQL corpus: reading statements.sql, running its entries through a PostgreSQL
connection the way a driver does, and comparing the answers with PostgreSQL's recording.

Shared by record-expected (against a real PostgreSQL 15) and run-corpus (against
`quillhaven-cli serve`), so both sides run every entry exactly the same way."""

import hashlib
import re
import select
import time

import psycopg
from psycopg import pq

STATEMENT_SECONDS = 20

# An entry that may change data runs inside BEGIN ... ROLLBACK so that no later entry sees
# its changes.
CHANGES = re.compile(r"\b(insert|update|delete|create|drop|alter|truncate|nextval|setval)\b",
                     re.IGNORECASE)


class Entry:
    def __init__(self, category, text):
        self.category = category
        self.text = text
        self.statements = split_statements(text)
        digest = hashlib.sha1(text.encode()).hexdigest()[:6]
        # Named by content, so that adding or moving entries keeps every other name.
        self.id = f"{category}-{digest}"
        self.changes_data = bool(CHANGES.search(text))


def read_entries(path):
    """Entries of the statements file: `-- category: NAME` starts a category; every entry
    ends with a line ending in `;` (it may hold several statements, run in order); other
    `--` lines and blank lines are comments."""
    entries, category, pending = [], None, []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            stripped = line.strip()
            if not pending and (not stripped or stripped.startswith("--")):
                found = re.match(r"--\s*category:\s*(\S+)", stripped)
                if found:
                    category = found.group(1)
                continue
            if category is None:
                raise ValueError(f"{path}:{number}: statement before the first category")
            pending.append(line)
            if stripped.endswith(";"):
                entries.append(Entry(category, "\n".join(pending).strip()))
                pending = []
    if pending:
        raise ValueError(f"{path}: the last entry does not end with ';'")
    seen = {}
    for e in entries:
        if e.id in seen:
            raise ValueError(f"{path}: the entry is there twice: {e.text}")
        seen[e.id] = e
    return entries


def split_statements(text):
    """Splits at semicolons outside literals, quoted names, dollar quotes and comments."""
    out, start, i, n = [], 0, 0, len(text)
    while i < n:
        c = text[i]
        if c == "'":
            escaped = i > 0 and text[i - 1] in "eE" and (i < 2 or not text[i - 2].isalnum())
            i += 1
            while i < n:
                if escaped and text[i] == "\\":
                    i += 2
                    continue
                if text[i] == "'":
                    if i + 1 < n and text[i + 1] == "'":
                        i += 2
                        continue
                    break
                i += 1
        elif c == '"':
            i = text.find('"', i + 1)
            i = n if i < 0 else i
        elif c == "$" and (m := re.match(r"\$([A-Za-z_][A-Za-z0-9_]*)?\$", text[i:])) and \
                (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            tag = m.group(0)
            end = text.find(tag, i + len(tag))
            i = n if end < 0 else end + len(tag) - 1
        elif text.startswith("--", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
        elif text.startswith("/*", i):
            depth, i = 1, i + 2
            while i < n and depth:
                if text.startswith("/*", i):
                    depth, i = depth + 1, i + 2
                elif text.startswith("*/", i):
                    depth, i = depth - 1, i + 2
                else:
                    i += 1
            continue
        elif c == ";":
            if text[start:i].strip():
                out.append(text[start:i].strip())
            start = i + 1
        i += 1
    if text[start:].strip():
        out.append(text[start:].strip())
    return out


class ConnectionLost(Exception):
    pass


def connect(port, user, dbname):
    conn = psycopg.connect(host="127.0.0.1", port=port, user=user, dbname=dbname,
                           connect_timeout=10, autocommit=True)
    return conn


def execute(pgconn, sql, seconds=STATEMENT_SECONDS):
    """One statement through the extended protocol (Parse, Bind, Describe, Execute, Sync),
    text results, as drivers send it; the answer as plain data."""
    pgconn.send_query_params(sql.encode(), None, result_format=pq.Format.TEXT)
    deadline = time.monotonic() + seconds
    results = []
    while True:
        while pgconn.is_busy():
            left = deadline - time.monotonic()
            ready = select.select([pgconn.socket], [], [], max(left, 0))[0] if left > 0 else []
            if not ready:
                pgconn.get_cancel().cancel()
                raise ConnectionLost(f"no answer within {seconds} s")
            pgconn.consume_input()
        res = pgconn.get_result()
        if res is None:
            break
        results.append(res)
    if pgconn.status != pq.ConnStatus.OK:
        raise ConnectionLost(pgconn.error_message.decode(errors="replace").strip())
    if not results:
        raise ConnectionLost("no result")
    return describe_result(results[-1])


def text_of(value):
    return None if value is None else value.decode("utf-8", errors="backslashreplace")


def describe_result(res):
    if res.status in (pq.ExecStatus.TUPLES_OK, pq.ExecStatus.COMMAND_OK):
        columns = [[text_of(res.fname(i)), res.ftype(i)] for i in range(res.nfields)]
        rows = [[text_of(res.get_value(r, c)) for c in range(res.nfields)]
                for r in range(res.ntuples)]
        return {"columns": columns, "rows": rows, "tag": text_of(res.command_status)}
    if res.status == pq.ExecStatus.EMPTY_QUERY:
        return {"columns": [], "rows": [], "tag": ""}
    return {"error": text_of(res.error_field(pq.DiagnosticField.SQLSTATE)),
            "message": text_of(res.error_field(pq.DiagnosticField.MESSAGE_PRIMARY))}


def run_entry(pgconn, entry):
    """The answers of the entry's statements, up to and including the first error (a lost
    connection or a statement without an answer ends them with {"lost": why}), and whether
    the connection is back where it started: idle, outside a transaction. An entry that
    changes data is rolled back afterwards."""
    answers = []
    try:
        if entry.changes_data:
            begin = execute(pgconn, "BEGIN")
            if "error" in begin:
                return [begin], False
        for statement in entry.statements:
            answer = execute(pgconn, statement)
            answers.append(answer)
            if "error" in answer:
                break
        if entry.changes_data and "error" in execute(pgconn, "ROLLBACK"):
            return answers, False
    except ConnectionLost as e:
        answers.append({"lost": str(e)})
        return answers, False
    return answers, pgconn.transaction_status == pq.TransactionStatus.IDLE


def same_answer(expected, actual):
    if "lost" in actual:
        return False
    if "error" in expected or "error" in actual:
        return expected.get("error") == actual.get("error")
    return (expected["columns"] == actual["columns"] and expected["rows"] == actual["rows"]
            and expected["tag"] == actual["tag"])


def classify(expected, actual):
    """same: every answer as PostgreSQL's (an error with PostgreSQL's SQLSTATE included);
    error: the first answer that differs is an error with an SQLSTATE, a clear refusal;
    different: the first answer that differs is a result (or is missing)."""
    for i, want in enumerate(expected):
        if i >= len(actual):
            return "different", i
        if not same_answer(want, actual[i]):
            return ("error" if actual[i].get("error") else "different"), i
    if len(actual) > len(expected):
        return "different", len(expected)
    return "same", None


def differences(expected, actual):
    """What differs between two answers, for the report: "no answer", "succeeds where
    PostgreSQL fails", "names", "types", "rows", "tag"."""
    if actual is None or "lost" in actual:
        return ["no answer"]
    if "error" in expected:
        return ["succeeds where PostgreSQL fails"]
    kinds = []
    if [n for n, _ in expected["columns"]] != [n for n, _ in actual.get("columns", [])]:
        kinds.append("names")
    if [t for _, t in expected["columns"]] != [t for _, t in actual.get("columns", [])]:
        kinds.append("types")
    if expected["rows"] != actual.get("rows"):
        kinds.append("rows")
    if expected["tag"] != actual.get("tag"):
        kinds.append("tag")
    return kinds


def show(answer):
    if answer is None:
        return "(nothing)"
    if "lost" in answer:
        return f"NO ANSWER: {answer['lost']}"
    if "error" in answer:
        return f"ERROR {answer['error']}: {answer['message']}"
    columns = ", ".join(f"{name}:{oid}" for name, oid in answer["columns"])
    rows = answer["rows"][:8]
    more = f" ... ({len(answer['rows'])} rows)" if len(answer["rows"]) > 8 else ""
    return f"[{columns}] {rows}{more} {answer['tag']}"
