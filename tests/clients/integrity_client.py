# Integrity errors through psycopg with bound parameters: SQLSTATE, message and the fields
# PostgreSQL sends (detail, schema, table, column, constraint), compared with what PostgreSQL
# 15 answered for the same statements on the same rows (IntegrityErrorsTest's schema).
# Prints each mismatch, then "integrity passed" when there is none.
# Usage: integrity_client.py PORT [postgres]  (postgres: only the cases recorded from it)
import sys

import psycopg

port = int(sys.argv[1])
against_postgres = len(sys.argv) > 2 and sys.argv[2] == 'postgres'
failures = []
conn = psycopg.connect(host='127.0.0.1', port=port, user='tester', dbname='main',
                       connect_timeout=5, autocommit=True)


def fields(sql, params=None):
    try:
        conn.execute(sql, params)
    except psycopg.Error as e:
        d = e.diag
        return (e.sqlstate, d.message_primary, d.message_detail, d.schema_name, d.table_name,
                d.column_name, d.constraint_name)
    return None


# PostgreSQL 15's answers.
recorded = [
    ('INSERT INTO items VALUES (%s, %s, %s, %s, %s)', (1, 'z', 2, 1, None),
     ('23505', 'duplicate key value violates unique constraint "items_pkey"',
      'Key (id)=(1) already exists.', 'public', 'items', None, 'items_pkey')),
    ('INSERT INTO items (id, name, qty) VALUES (%s, %s, %s)', (3, 'q', -4),
     ('23514', 'new row for relation "items" violates check constraint "items_qty_check"',
      'Failing row contains (3, q, -4, null, null).', 'public', 'items', None,
      'items_qty_check')),
    ('INSERT INTO items (id, name, note) VALUES (%s, %s, %s)', (4, None, 'x y'),
     ('23502', 'null value in column "name" of relation "items" violates not-null constraint',
      'Failing row contains (4, null, null, null, x y).', 'public', 'items', 'name', None)),
    ('UPDATE items SET pid = %s WHERE id = %s', (9, 1),
     ('23503', 'insert or update on table "items" violates foreign key constraint '
      '"items_pid_fkey"', 'Key (pid)=(9) is not present in table "p".', 'public', 'items',
      None, 'items_pid_fkey')),
    ('INSERT INTO pairs VALUES (%s, %s)', (1, 'y'),
     ('23505', 'duplicate key value violates unique constraint "pairs_a_b_key"',
      'Key (a, b)=(1, y) already exists.', 'public', 'pairs', None, 'pairs_a_b_key')),
]

# Where the statement does not tell the row, PostgreSQL's DETAIL is left out rather than
# guessed; the rest is as PostgreSQL words it.
without_row = [
    ('UPDATE items SET name = NULL WHERE id = %s', (1,),
     ('23502', 'null value in column "name" of relation "items" violates not-null constraint',
      None, 'public', 'items', 'name', None)),
    ('DELETE FROM p WHERE id = %s', (1,),
     ('23503', 'update or delete on table "p" violates foreign key constraint "items_pid_fkey" '
      'on table "items"', None, 'public', 'items', None, 'items_pid_fkey')),
    ('UPDATE items SET qty = qty - %s', (5,),
     ('23514', 'new row for relation "items" violates check constraint "items_qty_check"',
      None, 'public', 'items', None, 'items_qty_check')),
]

for sql, params, wanted in recorded + ([] if against_postgres else without_row):
    got = fields(sql, params)
    if got != wanted:
        failures.append(f'{sql} {params}: got {got!r}, expected {wanted!r}')

# Inside a transaction block: the same words, read where the failed statement ran.
block = psycopg.connect(host='127.0.0.1', port=port, user='tester', dbname='main',
                        connect_timeout=5)
block.execute('UPDATE items SET qty = 2 WHERE id = 1')
try:
    block.execute('INSERT INTO items (id, name) VALUES (%s, %s)', (1, 'w'))
    failures.append('duplicate inside a transaction: no error')
except psycopg.Error as e:
    got = (e.sqlstate, e.diag.constraint_name, e.diag.message_detail)
    if got != ('23505', 'items_pkey', 'Key (id)=(1) already exists.'):
        failures.append(f'duplicate inside a transaction: got {got!r}')
block.rollback()
block.close()

# Nothing of the refused statements was written.
rows = conn.execute('SELECT id, name, qty, pid FROM items ORDER BY id').fetchall()
if rows != [(1, 'a', 1, 1)]:
    failures.append(f'rows afterwards: {rows!r}')

for failure in failures:
    print(failure)
if not failures:
    print('integrity passed')
