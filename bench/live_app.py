"""An application that owns a SQLite file, and PostgreSQL clients sharing it through `serve`.

The application (its own process, Python's sqlite3 with a 5 s busy timeout, as a web
application would open it) inserts a row every 5 ms. Meanwhile clients (psycopg) read,
write in short transactions, hold read transactions, and, in the second half, one client
holds a write transaction for longer than the application's busy timeout. Prints the
application's inserts, its failed ones (all, and outside the windows where a client held a
write transaction), its longest wait, and the client statements that stalled.

usage: live_app.py CLI PORT DATABASE JOURNAL_MODE SECONDS [TARGET [SERVE_OPTION...]]
TARGET is what `serve` is given for the file (an ssh:// address of it, say; the file itself
when absent). With a TARGET the file and its journals are shared with another user: they
are made writable by every user.
"""

import json
import multiprocessing
import os
import sqlite3
import subprocess
import sys
import threading
import time

import psycopg

STALL = 1.0  # a client statement slower than this stalled


def application(path, until, out):
    db = sqlite3.connect(path, timeout=5, isolation_level=None)
    inserts = failed = 0
    longest = 0.0
    failures = []
    while time.time() < until:
        start = time.time()
        try:
            db.execute("INSERT INTO events (source, at, payload) VALUES ('app', ?, ?)",
                       (start, "x" * 100))
            inserts += 1
        except sqlite3.OperationalError as e:
            failed += 1
            failures.append((start, str(e)))
        took = time.time() - start
        longest = max(longest, took)
        time.sleep(max(0.0, 0.005 - took))
    out.put({"inserts": inserts, "failed": failed, "longest": longest, "failures": failures})


class Clients:
    def __init__(self, port):
        self.port = port
        self.lock = threading.Lock()
        self.statements = 0
        self.stalls = []  # (start, seconds, what)
        self.errors = []
        self.holds = []  # (start, end) of held write transactions

    def connect(self):
        return psycopg.connect(host="127.0.0.1", port=self.port, user="bench", dbname="bench",
                               autocommit=True, connect_timeout=10)

    def timed(self, conn, sql, what):
        start = time.time()
        try:
            conn.execute(sql).fetchall() if sql.lstrip().upper().startswith("SELECT") \
                else conn.execute(sql)
        except psycopg.Error as e:
            with self.lock:
                self.errors.append((start, what, str(e).strip().splitlines()[0]))
            try:
                conn.execute("ROLLBACK")
            except psycopg.Error:
                pass
        took = time.time() - start
        with self.lock:
            self.statements += 1
            if took > STALL:
                self.stalls.append((start, took, what))

    def reader(self, until):
        conn = self.connect()
        while time.time() < until:
            self.timed(conn, "SELECT count(*), max(id) FROM events", "read")
            self.timed(conn, "SELECT * FROM events ORDER BY id DESC LIMIT 20", "read")
            time.sleep(0.02)

    def writer(self, until):
        conn = self.connect()
        while time.time() < until:
            self.timed(conn, "INSERT INTO events (source, at, payload) VALUES ('client', 0, 'w')",
                       "write")
            self.timed(conn, "BEGIN", "begin")
            self.timed(conn, "SELECT max(id) FROM events", "read in write transaction")
            self.timed(conn, "UPDATE events SET payload = 'u' WHERE id = (SELECT min(id) FROM "
                             "events)", "write in transaction")
            self.timed(conn, "COMMIT", "commit")
            time.sleep(0.05)

    def read_transaction(self, until):
        conn = self.connect()
        while time.time() < until:
            self.timed(conn, "BEGIN", "begin")
            self.timed(conn, "SELECT count(*) FROM events", "read in read transaction")
            time.sleep(0.3)  # the client thinks between statements
            self.timed(conn, "SELECT max(at) FROM events", "read in read transaction")
            self.timed(conn, "COMMIT", "commit")
            time.sleep(0.1)

    def holder(self, start_at, hold, until):
        conn = self.connect()
        time.sleep(max(0.0, start_at - time.time()))
        while time.time() + hold + 1 < until:
            self.timed(conn, "BEGIN", "begin")
            began = time.time()
            self.timed(conn, "INSERT INTO events (source, at, payload) VALUES ('holder', 0, 'h')",
                       "write in held transaction")
            time.sleep(hold)
            self.timed(conn, "COMMIT", "commit")
            with self.lock:
                self.holds.append((began, time.time()))
            time.sleep(3)


def main():
    cli, port, path, mode, seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], \
        float(sys.argv[5])
    target = sys.argv[6] if len(sys.argv) > 6 else path
    options = sys.argv[7:]
    setup = sqlite3.connect(path)
    setup.execute(f"PRAGMA journal_mode = {mode}")
    setup.execute("CREATE TABLE IF NOT EXISTS events (id INTEGER PRIMARY KEY, source TEXT, "
                  "at REAL, payload TEXT)")
    setup.commit()
    setup.close()
    if len(sys.argv) > 6:
        # SQLite gives its journals the file's permissions: the remote shell's user writes
        # them too.
        os.chmod(path, 0o666)

    log = open(path + ".serve.log", "w")
    serve = subprocess.Popen([cli, "serve", "--port", str(port), *options, target], stdout=log,
                             stderr=subprocess.STDOUT,
                             env=dict(os.environ, QUILLHAVEN_LOG_LEVEL="error"))
    try:
        for _ in range(300):
            if "Connect with" in open(path + ".serve.log").read():
                break
            time.sleep(0.1)
        clients = Clients(port)
        start = time.time()
        until = start + seconds
        out = multiprocessing.Queue()
        app = multiprocessing.Process(target=application, args=(path, until, out))
        app.start()
        threads = [threading.Thread(target=clients.reader, args=(until,)) for _ in range(3)]
        threads += [threading.Thread(target=clients.writer, args=(until,)) for _ in range(2)]
        threads += [threading.Thread(target=clients.read_transaction, args=(until,))]
        # The second half: a client holds a write transaction past the application's busy
        # timeout, then commits, and again after a pause.
        threads += [threading.Thread(target=clients.holder, args=(start + seconds / 2, 7, until))]
        for t in threads:
            t.start()
        result = out.get()
        app.join()
        for t in threads:
            t.join()
    finally:
        serve.terminate()
        serve.wait()

    def held(at, slack=0.0):
        return any(b - slack <= at <= e + slack for b, e in clients.holds)

    # An insert that failed waited its busy timeout first: it began up to 5 s before the
    # failure was seen, so one that began while a hold was on counts as the hold's.
    outside = [f for f in result["failures"] if not held(f[0], 0.5)]
    stalls_outside = [s for s in clients.stalls if not held(s[0], 0.5) and
                      not held(s[0] + s[1], 0.5)]
    print(json.dumps({
        "mode": mode,
        "app_inserts": result["inserts"],
        "app_failed": result["failed"],
        "app_failed_outside_held_writes": len(outside),
        "app_longest_wait_ms": round(result["longest"] * 1000),
        "held_write_transactions": len(clients.holds),
        "client_statements": clients.statements,
        "client_stalls": len(clients.stalls),
        "client_stalls_outside_held_writes": len(stalls_outside),
        "longest_client_stall_ms": round(max([s[1] for s in clients.stalls], default=0) * 1000),
        "client_errors": len(clients.errors),
        "client_error_samples": sorted({e[2] for e in clients.errors})[:5],
        "stall_samples": [(s[2], round(s[1], 2)) for s in stalls_outside[:5]],
    }))


if __name__ == "__main__":
    main()
