// Runs the shared scenario (expected.json) with Go's pgx (v4, Debian's package).
// usage: go run pgx_client.go PORT EXPECTED_JSON. Prints "scenario passed" or the first
// mismatch (exit 1).
package main

import (
	"context"
	"encoding/json"
	"errors"
	"fmt"
	"os"

	"github.com/jackc/pgconn"
	"github.com/jackc/pgx/v4"
)

var ctx = context.Background()

func check(what string, actual, expected interface{}) {
	a, _ := json.Marshal(actual)
	e, _ := json.Marshal(expected)
	if string(a) != string(e) {
		fmt.Printf("pgx: %s: got %s, expected %s\n", what, a, e)
		os.Exit(1)
	}
}

func fail(what string, err error) {
	fmt.Printf("pgx: %s: %v\n", what, err)
	os.Exit(1)
}

// JSON numbers arrive as float64; whole ones go to the server as integers.
func args(values ...interface{}) []interface{} {
	out := make([]interface{}, len(values))
	for k, v := range values {
		if f, ok := v.(float64); ok && f == float64(int64(f)) {
			out[k] = int64(f)
		} else {
			out[k] = v
		}
	}
	return out
}

func query(conn *pgx.Conn, sql string, values ...interface{}) ([][]interface{}, []string, []uint32) {
	rows, err := conn.Query(ctx, sql, args(values...)...)
	if err != nil {
		fail(sql, err)
	}
	defer rows.Close()
	var names []string
	var types []uint32
	for _, f := range rows.FieldDescriptions() {
		names = append(names, string(f.Name))
		types = append(types, f.DataTypeOID)
	}
	out := [][]interface{}{}
	for rows.Next() {
		v, err := rows.Values()
		if err != nil {
			fail(sql, err)
		}
		out = append(out, v)
	}
	if rows.Err() != nil {
		fail(sql, rows.Err())
	}
	return out, names, types
}

func main() {
	var E map[string]interface{}
	data, err := os.ReadFile(os.Args[2])
	if err != nil {
		fail("expected.json", err)
	}
	if err := json.Unmarshal(data, &E); err != nil {
		fail("expected.json", err)
	}
	conn, err := pgx.Connect(ctx, "postgres://tester@127.0.0.1:"+os.Args[1]+"/main?connect_timeout=5&sslmode=disable")
	if err != nil {
		fail("connect", err)
	}
	defer conn.Close(ctx)

	var names []interface{}
	var types []interface{}
	for _, c := range E["columns"].([]interface{}) {
		names = append(names, c.(map[string]interface{})["name"])
		types = append(types, c.(map[string]interface{})["oid"])
	}
	// pgx prepares each statement (Parse and Describe), then reads the rows in the binary
	// form of the described types.
	sel := E["select"].(string)
	for round := 0; round < int(E["rounds"].(float64)); round++ {
		for _, r := range E["rows"].([]interface{}) {
			row := r.([]interface{})
			got, n, t := query(conn, sel, row[0])
			check(fmt.Sprintf("row %v", row[0]), got, []interface{}{row})
			check("column names", n, names)
			check("column types", t, types)
		}
	}
	inserted := E["inserted"].([]interface{})
	tag, err := conn.Exec(ctx, E["insert"].(string), args(inserted...)...)
	if err != nil {
		fail("insert", err)
	}
	check("inserted rows", tag.RowsAffected(), 1)
	got, _, _ := query(conn, sel, inserted[0])
	check("inserted row", got, []interface{}{inserted})
	tag, err = conn.Exec(ctx, E["update"].(string), args(E["updateArgument"])...)
	if err != nil {
		fail("update", err)
	}
	check("updated rows", tag.RowsAffected(), E["updated"])
	tag, err = conn.Exec(ctx, E["delete"].(string), args(E["deleteArgument"])...)
	if err != nil {
		fail("delete", err)
	}
	check("deleted rows", tag.RowsAffected(), E["deleted"])
	got, n, _ := query(conn, E["empty"].(string), E["emptyArgument"])
	check("empty result", got, [][]interface{}{})
	check("empty result columns", n, E["emptyColumns"])
	_, err = conn.Exec(ctx, E["duplicate"].(string), args(E["duplicateArguments"].([]interface{})...)...)
	var pgErr *pgconn.PgError
	if errors.As(err, &pgErr) {
		check("duplicate key", pgErr.Code, E["duplicateState"])
	} else {
		check("duplicate key", fmt.Sprint(err), E["duplicateState"])
	}
	var count int64
	if err := conn.QueryRow(ctx, E["count"].(string)).Scan(&count); err != nil {
		fail("count", err)
	}
	check("final count", count, E["finalCount"])
	fmt.Println("scenario passed")
}
