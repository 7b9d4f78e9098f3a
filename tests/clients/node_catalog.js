// Lists the catalog schema of expected.json with node-postgres and prints what it learnt as
// JSON (the same program run against PostgreSQL 15 gave catalog-expected.json).
// usage: node node_catalog.js PORT
const { Client } = require('pg');

async function main() {
  const client = new Client({
    host: '127.0.0.1', port: Number(process.argv[2]), user: 'tester', database: 'main',
    connectionTimeoutMillis: 5000,
  });
  await client.connect();
  const out = {};
  let r = await client.query(
    'SELECT column_name, data_type, is_nullable FROM information_schema.columns ' +
    "WHERE table_schema = 'public' AND table_name = $1 ORDER BY ordinal_position", ['authors']);
  out.columns = r.rows.map((row) => [row.column_name, row.data_type, row.is_nullable]);
  r = await client.query(
    'SELECT c.relname, a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod) AS type, ' +
    'a.attnotnull FROM pg_catalog.pg_class c JOIN pg_catalog.pg_attribute a ' +
    'ON a.attrelid = c.oid WHERE c.relname = $1 AND a.attnum > 0 AND NOT a.attisdropped ' +
    'ORDER BY a.attnum', ['books']);
  out.attributes = r.rows.map((row) => [row.relname, row.attname, row.type, row.attnotnull]);
  out.attributeTypes = r.fields.map((f) => [f.name, f.dataTypeID]);
  r = await client.query(
    'SELECT conname, contype, pg_catalog.pg_get_constraintdef(oid, true) AS def ' +
    'FROM pg_catalog.pg_constraint WHERE conrelid = $1::regclass ORDER BY conname', ['books']);
  out.constraints = r.rows.map((row) => [row.conname, row.contype, row.def]);
  await client.end();
  console.log(JSON.stringify(out, null, 1));
}

main().catch((e) => {
  console.log('node-postgres: ' + e.message);
  process.exit(1);
});
