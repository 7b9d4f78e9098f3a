# Sessions through psycopg: startup settings, SET/SHOW, settings that take effect, one backend
# per client, LISTEN/NOTIFY. Prints each mismatch, then "sessions passed" when there is none.
# Usage: sessions_client.py PORT
import sys
import threading
import time

import psycopg

port = int(sys.argv[1])
failures = []


def connect(**extra):
    return psycopg.connect(host='127.0.0.1', port=port, user='tester', dbname='main',
                           connect_timeout=5, autocommit=True, **extra)


def check(name, got, wanted):
    if got != wanted:
        failures.append(f'{name}: got {got!r}, expected {wanted!r}')


def value(conn, sql, params=None):
    cur = conn.cursor()
    cur.execute(sql, params)
    return cur.fetchone()[0]


def error(conn, sql):
    try:
        conn.execute(sql)
    except psycopg.Error as e:
        return (e.sqlstate, e.diag.message_primary)
    return None


conn = connect(application_name='startup app',
               options='-c statement_timeout=3000 -c default_transaction_isolation=serializable'
                       ' -c search_path=foo')
# What the startup packet asked for, and what PostgreSQL 15 reports unasked.
for name, wanted in [('SHOW application_name', 'startup app'),
                     ('SHOW statement_timeout', '3s'),
                     ('SHOW default_transaction_isolation', 'serializable'),
                     ('SHOW search_path', 'foo'),
                     ('SHOW server_version_num', '150018'),
                     ('SHOW max_prepared_transactions', '0'),
                     ('SHOW password_encryption', 'scram-sha-256'),
                     ("SELECT current_setting('statement_timeout')", '3s')]:
    check(name, value(conn, name), wanted)
for name, wanted in [('application_name', 'startup app'), ('IntervalStyle', 'postgres'),
                     ('is_superuser', 'on'), ('integer_datetimes', 'on'),
                     ('session_authorization', 'tester'), ('in_hot_standby', 'off'),
                     ('default_transaction_read_only', 'off')]:
    check('ParameterStatus ' + name, conn.info.parameter_status(name), wanted)
cur = conn.execute('SHOW TimeZone')
check('SHOW tag', cur.statusmessage, 'SHOW')

# SET and its spellings, ParameterStatus on change, RESET back to the startup value.
steps = [
    ("SET application_name = 'renamed'", 'SHOW application_name', 'renamed'),
    ('SET statement_timeout TO 60000', 'SHOW statement_timeout', '1min'),
    ("SELECT set_config('statement_timeout', '250', false)", 'SHOW statement_timeout', '250ms'),
    ('RESET statement_timeout', 'SHOW statement_timeout', '3s'),
    ('SET DateStyle = german', 'SHOW DateStyle', 'German, MDY'),
    ('SET SESSION CHARACTERISTICS AS TRANSACTION ISOLATION LEVEL REPEATABLE READ',
     'SHOW default_transaction_isolation', 'repeatable read'),
    ('SET search_path TO bar, public', 'SHOW search_path', 'bar, public'),
    ('RESET ALL', 'SHOW application_name', 'startup app'),
]
for statement, show, wanted in steps:
    conn.execute(statement)
    check(statement, value(conn, show), wanted)
conn.execute("SET application_name = 'told'")
check('ParameterStatus after SET', conn.info.parameter_status('application_name'), 'told')
check('unknown setting', error(conn, 'SET no_such_setting = 1'),
      ('42704', 'unrecognized configuration parameter "no_such_setting"'))
check('bad boolean', error(conn, 'SET default_transaction_read_only = maybe'),
      ('22023', 'parameter "default_transaction_read_only" requires a Boolean value'))

# SET LOCAL ends with its transaction; a rolled back SET goes with it.
conn.execute('BEGIN')
conn.execute('SET LOCAL search_path TO inner_path')
check('SET LOCAL inside', value(conn, 'SHOW search_path'), 'inner_path')
conn.execute('COMMIT')
check('SET LOCAL after commit', value(conn, 'SHOW search_path'), 'foo')
conn.execute('BEGIN')
conn.execute("SET search_path TO rolled")
conn.execute('ROLLBACK')
check('SET after rollback', value(conn, 'SHOW search_path'), 'foo')

# Read-only transactions, by default and by SET TRANSACTION.
conn.execute('DROP TABLE IF EXISTS session_items')
conn.execute('CREATE TABLE session_items(id INTEGER)')
readonly = ('25006', 'cannot execute INSERT in a read-only transaction')
conn.execute('SET default_transaction_read_only TO on')
check('default read only', error(conn, 'INSERT INTO session_items VALUES (1)'), readonly)
conn.execute('SET default_transaction_read_only TO off')
conn.execute('BEGIN')
conn.execute('SET TRANSACTION READ ONLY')
check('transaction read only', error(conn, 'INSERT INTO session_items VALUES (2)'), readonly)
conn.execute('ROLLBACK')
conn.execute('INSERT INTO session_items VALUES (3)')
check('writes again', value(conn, 'SELECT count(*) FROM session_items'), 1)

# statement_timeout stops a long statement.
conn.execute('SET statement_timeout = 300')
started = time.monotonic()
check('statement timeout',
      error(conn, 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c '
                  'WHERE x < 300000000) SELECT count(*) FROM c'),
      ('57014', 'canceling statement due to statement timeout'))
check('stopped in time', time.monotonic() - started < 5, True)
conn.execute('RESET statement_timeout')
check('usable after the timeout', value(conn, 'SELECT 1'), 1)

# One backend per client.
other = connect()
check('pg_backend_pid', value(conn, 'SELECT pg_backend_pid()'), conn.info.backend_pid)
check('pids differ', conn.info.backend_pid != other.info.backend_pid, True)
other.execute("SET application_name = 'watched'")
other.execute('SELECT 42')
row = conn.execute('SELECT application_name, state, query, usename, datname FROM pg_stat_activity '
                   'WHERE pid = %s', (other.info.backend_pid,)).fetchone()
check('pg_stat_activity of another', row, ('watched', 'idle', 'SELECT 42', 'tester', 'main'))
check('pg_stat_activity of itself',
      value(conn, 'SELECT state FROM pg_stat_activity WHERE pid = pg_backend_pid()'), 'active')
check('cancel of no session', value(conn, 'SELECT pg_cancel_backend(999999)'), False)
check('terminate another', value(conn, f'SELECT pg_terminate_backend({other.info.backend_pid})'),
      True)
time.sleep(0.3)
try:
    other.execute('SELECT 1')
    failures.append('terminated session still answers')
except psycopg.OperationalError as e:
    check('terminated message', 'terminating connection due to administrator command' in str(e),
          True)
pooled = connect(application_name='pooled')
killed = conn.execute('SELECT pid, (SELECT pg_terminate_backend(pid)) AS killed '
                      "FROM pg_stat_activity WHERE application_name = 'pooled'").fetchall()
check('terminate from pg_stat_activity', killed, [(pooled.info.backend_pid, True)])
victim = connect()
try:
    victim.execute('SELECT pg_terminate_backend(pg_backend_pid())')
    failures.append('self-terminate returned')
except psycopg.OperationalError as e:
    check('self-terminate message',
          'terminating connection due to administrator command' in str(e), True)

# LISTEN / NOTIFY: delivered to an idle listener, after commit only, pg_notify too.
listener = connect()
listener.execute('LISTEN news')
received = []


def listen():
    for n in listener.notifies():
        received.append((n.channel, n.payload, n.pid))
        if len(received) == 3:
            break


# A daemon: a notification that never comes fails the check below instead of hanging.
thread = threading.Thread(target=listen, daemon=True)
thread.start()
time.sleep(0.2)
conn.execute("NOTIFY news, 'first'")
conn.execute('BEGIN')
conn.execute("NOTIFY news, 'after commit'")
time.sleep(0.3)
check('nothing before commit', len(received), 1)
conn.execute('COMMIT')
conn.execute('BEGIN')
conn.execute("NOTIFY news, 'rolled back'")
conn.execute('ROLLBACK')
conn.execute("SELECT pg_notify('news', 'by function')")
thread.join(timeout=5)
pid = conn.info.backend_pid
check('notifications', received,
      [('news', 'first', pid), ('news', 'after commit', pid), ('news', 'by function', pid)])
check('payload too long', error(conn, "NOTIFY news, '" + 'x' * 8000 + "'"),
      ('22023', 'payload string too long'))

for failure in failures:
    print('FAIL ' + failure)
if not failures:
    print('sessions passed')
