// Lists the catalog schema of expected.json through pgjdbc's DatabaseMetaData and prints what
// it learnt as JSON (the same program run against PostgreSQL 15 gave catalog-expected.json).
// usage: java JdbcCatalog PORT

import java.sql.Connection;
import java.sql.DatabaseMetaData;
import java.sql.DriverManager;
import java.sql.ResultSet;
import java.util.ArrayList;
import java.util.List;

public class JdbcCatalog {
    static String quote(String s) {
        if (s == null) return "null";
        StringBuilder b = new StringBuilder("\"");
        for (char c : s.toCharArray()) {
            if (c == '"' || c == '\\') b.append('\\');
            b.append(c);
        }
        return b.append('"').toString();
    }

    // The named columns of every row, as a JSON array of arrays (all values as text).
    static String rows(ResultSet r, String... columns) throws Exception {
        List<String> out = new ArrayList<>();
        while (r.next()) {
            List<String> row = new ArrayList<>();
            for (String c : columns) row.add(quote(r.getString(c)));
            out.add("[" + String.join(", ", row) + "]");
        }
        r.close();
        return "[\n  " + String.join(",\n  ", out) + "\n ]";
    }

    public static void main(String[] args) throws Exception {
        String url = "jdbc:postgresql://127.0.0.1:" + args[0] + "/main?connectTimeout=5";
        try (Connection conn = DriverManager.getConnection(url, "tester", "")) {
            DatabaseMetaData m = conn.getMetaData();
            List<String> parts = new ArrayList<>();
            parts.add("\"tables\": " + rows(m.getTables(null, "public", "%",
                                                        new String[] {"TABLE", "VIEW"}),
                                             "TABLE_NAME", "TABLE_TYPE"));
            parts.add("\"columns\": " + rows(m.getColumns(null, "public", "books", "%"),
                                              "COLUMN_NAME", "DATA_TYPE", "TYPE_NAME",
                                              "COLUMN_SIZE", "DECIMAL_DIGITS", "NULLABLE",
                                              "ORDINAL_POSITION"));
            parts.add("\"primary keys\": " + rows(m.getPrimaryKeys(null, "public", "books"),
                                                   "COLUMN_NAME", "KEY_SEQ", "PK_NAME"));
            parts.add("\"indexes\": " + rows(m.getIndexInfo(null, "public", "books", false,
                                                             false),
                                              "INDEX_NAME", "NON_UNIQUE", "COLUMN_NAME",
                                              "ORDINAL_POSITION"));
            parts.add("\"imported keys\": " + rows(m.getImportedKeys(null, "public", "books"),
                                                    "PKTABLE_NAME", "PKCOLUMN_NAME",
                                                    "FKCOLUMN_NAME", "KEY_SEQ", "FK_NAME",
                                                    "PK_NAME"));
            System.out.println("{\n" + String.join(",\n", parts) + "\n}");
        }
    }
}
