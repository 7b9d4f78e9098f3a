#pragma once

// A table of values far larger than one read of a shell's answer or one batch of rows, and
// psycopg checks of how `serve` hands them out: the same bytes as the file holds, or, past
// a limit, SQLSTATE 54000 with the session going on.

#include "ServeProcess.h"

#include <string>

namespace testsupport {

// Row 1: text of about 10 MB holding quotes, CR LF and non-ASCII letters (which the shell
// escapes or prints as they are), and a 5 MB blob of random bytes; row 2: small values.
inline const std::string largeValuesSchema =
    "CREATE TABLE big (id INTEGER PRIMARY KEY, t TEXT, b BLOB);"
    "INSERT INTO big VALUES (1, replace(printf('%.*c', 14000000, 'x'), 'xxxxxxxxxxxxxxx', "
    "'it''s' || char(13, 10) || 'été'), randomblob(5242880)), (2, 'small', x'00');";

// Reads the table (the large row last, where a batch cut just before the end of the answer
// once lost it) through the server on port and straight from the file at dbPath; prints
// the rows' count, whether every value is the same, and whether the large text passes 10 MB.
inline CommandResult readLargeValues(unsigned short port, const std::string& scriptPath,
                                     const std::string& dbPath) {
    return psycopg(port, scriptPath,
                   "    import sqlite3\n"
                   "    sql = 'SELECT id, t, b FROM big ORDER BY id DESC'\n"
                   "    want = sqlite3.connect('file:" +
                       dbPath +
                       "?mode=ro', uri=True).execute(sql).fetchall()\n"
                       "    got = c.execute(sql).fetchall()\n"
                       "    same = len(got) == len(want) and all(g[0] == w[0] and g[1] == w[1] "
                       "and bytes(g[2]) == w[2] for g, w in zip(got, want))\n"
                       "    print(len(got), same, len(got[-1][1].encode()) > 10_000_000)\n");
}

// Reads the large row, then one small one on the same connection; prints the first's
// SQLSTATE and message when it fails, then the second's id.
inline CommandResult readPastALimit(unsigned short port, const std::string& scriptPath) {
    return psycopg(port, scriptPath,
                   "    c.autocommit = True\n"
                   "    try:\n"
                   "        c.execute('SELECT id, t FROM big ORDER BY id DESC').fetchall()\n"
                   "    except psycopg.Error as e:\n"
                   "        print(e.sqlstate, e)\n"
                   "    print(c.execute('SELECT id FROM big WHERE id = 2').fetchone()[0])\n");
}

} // namespace testsupport
