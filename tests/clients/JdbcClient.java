// Runs the shared scenario (expected.json) with pgjdbc.
// usage: java -cp postgresql.jar:. JdbcClient PORT EXPECTED_JSON
// Prints "scenario passed" or the first mismatch (exit 1).

import java.nio.file.Files;
import java.nio.file.Path;
import java.sql.*;
import java.util.*;

public class JdbcClient {
    // Just enough JSON for the table: objects, arrays, strings, numbers.
    static final class Json {
        private final String s;
        private int i;
        Json(String s) { this.s = s; }
        Object value() {
            skip();
            char c = s.charAt(i);
            if (c == '{') {
                Map<String, Object> m = new LinkedHashMap<>();
                i++;
                for (skip(); s.charAt(i) != '}'; skip()) {
                    String k = (String) value();
                    skip(); i++; // ':'
                    m.put(k, value());
                    skip();
                    if (s.charAt(i) == ',') i++;
                }
                i++;
                return m;
            }
            if (c == '[') {
                List<Object> l = new ArrayList<>();
                i++;
                for (skip(); s.charAt(i) != ']'; skip()) {
                    l.add(value());
                    skip();
                    if (s.charAt(i) == ',') i++;
                }
                i++;
                return l;
            }
            if (c == '"') {
                StringBuilder b = new StringBuilder();
                for (i++; s.charAt(i) != '"'; i++) {
                    if (s.charAt(i) == '\\') i++;
                    b.append(s.charAt(i));
                }
                i++;
                return b.toString();
            }
            int start = i;
            while (i < s.length() && "+-0123456789.eE".indexOf(s.charAt(i)) >= 0) i++;
            String n = s.substring(start, i);
            return n.matches("-?\\d+") ? (Object) Long.valueOf(n) : (Object) Double.valueOf(n);
        }
        private void skip() { while (Character.isWhitespace(s.charAt(i))) i++; }
    }

    static void check(String what, Object actual, Object expected) {
        if (!Objects.equals(actual, expected)) {
            System.out.println("pgjdbc: " + what + ": got " + actual + ", expected " + expected);
            System.exit(1);
        }
    }

    static String sql(Object text) { return ((String) text).replaceAll("\\$\\d+", "?"); }

    static void bind(PreparedStatement p, Object... values) throws SQLException {
        for (int k = 0; k < values.length; k++) p.setObject(k + 1, values[k]);
    }

    // int4 columns give Integer, int8 ones Long; the table's numbers are Long.
    static Object whole(Object value) {
        return value instanceof Integer || value instanceof Short ? (Object) ((Number) value).longValue() : value;
    }

    static List<Object> row(ResultSet r) throws SQLException {
        List<Object> out = new ArrayList<>();
        for (int c = 1; c <= r.getMetaData().getColumnCount(); c++) out.add(whole(r.getObject(c)));
        return out;
    }

    @SuppressWarnings("unchecked")
    public static void main(String[] args) throws Exception {
        Map<String, Object> e = (Map<String, Object>) new Json(Files.readString(Path.of(args[1]))).value();
        List<Map<String, Object>> columns = (List<Map<String, Object>>) e.get("columns");
        String url = "jdbc:postgresql://127.0.0.1:" + args[0] + "/main?connectTimeout=5";
        try (Connection c = DriverManager.getConnection(url, "tester", "")) {
            // The driver prepares by name from the 5th execution on, and from then on
            // relies on the description it was given.
            try (PreparedStatement p = c.prepareStatement(sql(e.get("select")))) {
                for (long round = 0; round < (Long) e.get("rounds"); round++) {
                    for (Object o : (List<Object>) e.get("rows")) {
                        List<Object> expected = (List<Object>) o;
                        bind(p, expected.get(0));
                        try (ResultSet r = p.executeQuery()) {
                            check("row " + expected.get(0), r.next(), true);
                            check("row " + expected.get(0), row(r), expected);
                            check("rows after " + expected.get(0), r.next(), false);
                            ResultSetMetaData m = r.getMetaData();
                            for (int k = 0; k < columns.size(); k++) {
                                check("column name", m.getColumnName(k + 1), columns.get(k).get("name"));
                                check("column type", m.getColumnTypeName(k + 1), columns.get(k).get("type"));
                            }
                        }
                    }
                }
            }
            List<Object> inserted = (List<Object>) e.get("inserted");
            try (PreparedStatement p =
                     c.prepareStatement(sql(e.get("insert")), Statement.RETURN_GENERATED_KEYS)) {
                bind(p, inserted.toArray());
                p.addBatch();
                check("inserted rows", Arrays.toString(p.executeBatch()), "[1]");
                try (ResultSet keys = p.getGeneratedKeys()) {
                    check("generated key", keys.next() ? whole(keys.getObject("id")) : null, inserted.get(0));
                }
            }
            try (PreparedStatement p = c.prepareStatement(sql(e.get("select")))) {
                bind(p, inserted.get(0));
                try (ResultSet r = p.executeQuery()) {
                    check("inserted row", r.next() ? row(r) : null, inserted);
                }
            }
            try (PreparedStatement p = c.prepareStatement(sql(e.get("update")))) {
                bind(p, e.get("updateArgument"));
                check("updated rows", (long) p.executeUpdate(), e.get("updated"));
            }
            try (PreparedStatement p = c.prepareStatement(sql(e.get("delete")))) {
                bind(p, e.get("deleteArgument"));
                check("deleted rows", (long) p.executeUpdate(), e.get("deleted"));
            }
            try (PreparedStatement p = c.prepareStatement(sql(e.get("empty")))) {
                bind(p, e.get("emptyArgument"));
                try (ResultSet r = p.executeQuery()) {
                    check("empty result", r.next(), false);
                    List<Object> names = new ArrayList<>();
                    for (int k = 1; k <= r.getMetaData().getColumnCount(); k++)
                        names.add(r.getMetaData().getColumnName(k));
                    check("empty result columns", names, e.get("emptyColumns"));
                }
            }
            try (PreparedStatement p = c.prepareStatement(sql(e.get("duplicate")))) {
                bind(p, ((List<Object>) e.get("duplicateArguments")).toArray());
                p.executeUpdate();
                check("duplicate key", "no error", e.get("duplicateState"));
            } catch (SQLException x) {
                check("duplicate key", x.getSQLState(), e.get("duplicateState"));
            }
            try (Statement s = c.createStatement(); ResultSet r = s.executeQuery((String) e.get("count"))) {
                r.next();
                check("final count", whole(r.getObject(1)), e.get("finalCount"));
            }
        }
        System.out.println("scenario passed");
    }
}
