// Runs the shared scenario (expected.json) with node-postgres.
// usage: node node_client.js PORT. Prints "scenario passed" or the first mismatch (exit 1).
const { Client } = require('pg');
const E = require('./expected.json');

function check(what, actual, expected) {
  const a = JSON.stringify(actual), e = JSON.stringify(expected);
  if (a !== e) {
    console.log(`node-postgres: ${what}: got ${a}, expected ${e}`);
    process.exit(1);
  }
}

// node-postgres hands int8 over as a string, so that no digit of a large one is lost.
function asDriverGives(row) {
  return row.map((v, i) => (E.columns[i].type === 'int8' ? String(v) : v));
}

(async () => {
  const client = new Client({ host: '127.0.0.1', port: Number(process.argv[2]), user: 'tester',
                              database: 'main', connectionTimeoutMillis: 5000 });
  await client.connect();
  for (let round = 0; round < E.rounds; ++round) {
    for (const row of E.rows) {
      // A named statement: prepared once, then bound and executed by name.
      const r = await client.query({ name: 'select', text: E.select, values: [row[0]], rowMode: 'array' });
      check(`row ${row[0]}`, r.rows, [asDriverGives(row)]);
      check('column names', r.fields.map((f) => f.name), E.columns.map((c) => c.name));
      check('column types', r.fields.map((f) => f.dataTypeID), E.columns.map((c) => c.oid));
    }
  }
  let r = await client.query(E.insert, E.inserted);
  check('inserted rows', r.rowCount, 1);
  r = await client.query({ text: E.select, values: [E.inserted[0]], rowMode: 'array' });
  check('inserted row', r.rows, [asDriverGives(E.inserted)]);
  r = await client.query(E.update, [E.updateArgument]);
  check('updated rows', r.rowCount, E.updated);
  r = await client.query(E.delete, [E.deleteArgument]);
  check('deleted rows', r.rowCount, E.deleted);
  r = await client.query(E.empty, [E.emptyArgument]);
  check('empty result', r.rows, []);
  check('empty result columns', r.fields.map((f) => f.name), E.emptyColumns);
  try {
    await client.query(E.duplicate, E.duplicateArguments);
    check('duplicate key', 'no error', E.duplicateState);
  } catch (e) {
    check('duplicate key', e.code, E.duplicateState);
  }
  r = await client.query({ text: E.count, rowMode: 'array' });
  check('final count', String(r.rows[0][0]), String(E.finalCount));
  await client.end();
  console.log('scenario passed');
})().catch((e) => {
  console.log(`node-postgres: ${e.message}`);
  process.exit(1);
});
