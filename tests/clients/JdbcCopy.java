// COPY through pgjdbc's CopyManager: rows out as CSV, rows in, and a bad row's error.
// usage: java -cp postgresql.jar:. JdbcCopy PORT
// The table items(id, name, price, qty, active, data) holds the three rows CopyTest puts in.
// Prints "copy passed" or the first mismatch (exit 1).

import java.io.StringReader;
import java.io.StringWriter;
import java.sql.*;
import org.postgresql.PGConnection;
import org.postgresql.copy.CopyManager;
import org.postgresql.util.PSQLException;

public class JdbcCopy {
    static void check(String what, Object actual, Object expected) {
        if (!actual.equals(expected)) {
            System.out.println("pgjdbc: " + what + ": got " + actual + ", expected " + expected);
            System.exit(1);
        }
    }

    static String names(Connection conn) throws SQLException {
        StringBuilder b = new StringBuilder();
        try (Statement s = conn.createStatement();
             ResultSet r = s.executeQuery("SELECT id, name FROM items ORDER BY id")) {
            while (r.next()) b.append(r.getLong(1)).append('=').append(r.getString(2)).append(';');
        }
        return b.toString();
    }

    public static void main(String[] args) throws Exception {
        String url = "jdbc:postgresql://127.0.0.1:" + args[0] + "/main?user=tester&connectTimeout=5";
        try (Connection conn = DriverManager.getConnection(url)) {
            CopyManager copy = conn.unwrap(PGConnection.class).getCopyAPI();
            StringWriter out = new StringWriter();
            long sent = copy.copyOut("COPY items (id, name, price) TO STDOUT (FORMAT csv, HEADER)", out);
            check("rows out", sent, 3L);
            check("csv out", out.toString(),
                  "id,name,price\n1,plain,1.5\n2,\"tab\tand\nnewline \\ back\",\n"
                      + "3,\"comma, \"\"quoted\"\"\",10\n");

            String before = names(conn);
            long in = copy.copyIn("COPY items (id, name, qty) FROM STDIN (FORMAT csv)",
                                  new StringReader("4,\"jdbc, in\",5\n5,\"\",\n"));
            check("rows in", in, 2L);
            check("after copy in", names(conn), before + "4=jdbc, in;5=;");
            try (Statement s = conn.createStatement()) {
                s.execute("DELETE FROM items WHERE id > 3");
            }

            try {
                copy.copyIn("COPY items (id, name, qty) FROM STDIN (FORMAT csv)",
                            new StringReader("6,a,1\n7,b,x\n"));
                check("bad value", "no error", "an error");
            } catch (PSQLException e) {
                check("bad value state", e.getSQLState(), "22P02");
                check("bad value context", e.getServerErrorMessage().getWhere(),
                      "COPY items, line 2, column qty: \"x\"");
            }
            check("after the bad value", names(conn), before);
        }
        System.out.println("copy passed");
    }
}
