// What one node schema tool makes of the catalog schema of expected.json, as JSON.
// usage: node schema_tools.js sequelize|typeorm|drizzle|kysely|pg-structure|postgraphile PORT
// The tools come from tests/clients/tools/package.json, installed by scripts/install-deps under
// QUILLHAVEN_NODE_TOOLS (default /var/cache/quillhaven/npm-tools). The same program run against
// PostgreSQL 15 gave the tool's entry in catalog-expected.json.
// A tool's deprecation notices would mix into the JSON it prints.
process.noDeprecation = true;
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');

const [tool, port] = [process.argv[2], Number(process.argv[3])];
const toolsDir = process.env.QUILLHAVEN_NODE_TOOLS || '/var/cache/quillhaven/npm-tools';
const modules = path.join(toolsDir, 'node_modules');
const need = (name) => require(path.join(modules, name));
const url = `postgres://tester@127.0.0.1:${port}/main`;

// Generated files carry the date or the command line in comments; only the code is compared.
function codeLines(text) {
  return text.split('\n').filter((line) => {
    const t = line.trim();
    return t && !t.startsWith('//') && !t.startsWith('/*') && !t.startsWith('*');
  });
}

// Runs a command line tool with a deadline; its output is part of the failure when it fails.
function runTool(bin, args, cwd) {
  try {
    return execFileSync(path.join(modules, '.bin', bin), args, {
      cwd, encoding: 'utf8', timeout: 90000, stdio: ['ignore', 'pipe', 'pipe'],
    });
  } catch (e) {
    throw new Error(`${bin} failed: ${e.stdout || ''}${e.stderr || ''}`);
  }
}

async function sequelize() {
  const { Sequelize } = need('sequelize');
  const db = new Sequelize(url, { logging: false, dialectModulePath: path.join(modules, 'pg') });
  const qi = db.getQueryInterface();
  const out = {};
  out.tables = (await qi.showAllTables()).map((t) => (typeof t === 'string' ? t : t.tableName))
    .sort();
  for (const table of ['authors', 'books']) {
    out[`describe ${table}`] = await qi.describeTable(table);
  }
  out['books foreign keys'] = await qi.getForeignKeyReferencesForTable('books');
  out['books indexes'] = (await qi.showIndex('books')).map((i) => ({
    name: i.name, primary: i.primary, unique: i.unique,
    fields: i.fields.map((f) => f.attribute),
  }));
  await db.close();
  return out;
}

async function typeorm() {
  need('reflect-metadata');
  const { DataSource } = need('typeorm');
  const source = new DataSource({ type: 'postgres', url, logging: false });
  await source.initialize();
  const runner = source.createQueryRunner();
  const tables = await runner.getTables(['authors', 'books']);
  const out = {};
  for (const t of tables.sort((a, b) => a.name.localeCompare(b.name))) {
    out[t.name] = {
      columns: t.columns.map((c) => ({
        name: c.name, type: c.type, length: c.length, precision: c.precision, scale: c.scale,
        nullable: c.isNullable, primary: c.isPrimary, generated: c.isGenerated,
        generationStrategy: c.generationStrategy, default: c.default, unique: c.isUnique,
      })),
      indices: t.indices.map((i) => ({
        name: i.name, unique: i.isUnique, columns: i.columnNames,
      })).sort((a, b) => a.name.localeCompare(b.name)),
      foreignKeys: t.foreignKeys.map((f) => ({
        name: f.name, columns: f.columnNames, referenced: f.referencedTableName,
        referencedColumns: f.referencedColumnNames, onDelete: f.onDelete, onUpdate: f.onUpdate,
      })),
      uniques: t.uniques.map((u) => ({ name: u.name, columns: u.columnNames })),
    };
  }
  out.views = (await runner.getViews(['cheap_books'])).map((v) => v.name);
  await runner.release();
  await source.destroy();
  return out;
}

function drizzle() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'drizzle-'));
  try {
    fs.writeFileSync(path.join(dir, 'drizzle.config.json'), JSON.stringify({
      dialect: 'postgresql', out: './out', dbCredentials: { url },
    }));
    runTool('drizzle-kit', ['pull', '--config', 'drizzle.config.json'], dir);
    const out = {};
    for (const file of ['schema.ts', 'relations.ts']) {
      out[file] = codeLines(fs.readFileSync(path.join(dir, 'out', file), 'utf8'));
    }
    return out;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function kysely() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kysely-'));
  try {
    const file = path.join(dir, 'db.d.ts');
    runTool('kysely-codegen', ['--dialect', 'postgres', '--url', url, '--out-file', file,
      '--include-pattern', 'public.*'], dir);
    return { 'db.d.ts': codeLines(fs.readFileSync(file, 'utf8')) };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

async function pgStructure() {
  const pgStructure = need('pg-structure').default;
  const db = await pgStructure(
    { host: '127.0.0.1', port, user: 'tester', database: 'main' }, { includeSchemas: ['public'] });
  const schema = db.get('public');
  const out = {};
  for (const table of schema.tables) {
    out[table.name] = {
      columns: table.columns.map((c) => ({
        name: c.name, type: c.type.name, length: c.length, precision: c.precision,
        scale: c.scale, notNull: c.notNull, default: c.default, primary: c.isPrimaryKey,
        foreign: c.isForeignKey,
      })),
      indexes: table.indexes.map((i) => ({
        name: i.name, unique: i.isUnique, primary: i.isPrimaryKey,
        columns: i.columns.map((c) => c.name),
      })),
      foreignKeys: table.foreignKeys.map((f) => ({
        name: f.name, columns: f.columns.map((c) => c.name), referenced: f.referencedTable.name,
      })),
    };
  }
  out.views = schema.views.map((v) => ({ name: v.name, columns: v.columns.map((c) => c.name) }));
  return out;
}

async function postgraphile() {
  const { createPostGraphileSchema } = need('postgraphile');
  const { printSchema } = need('graphql');
  const { Pool } = need('pg');
  const pool = new Pool({ connectionString: url, max: 1 });
  try {
    const schema = await createPostGraphileSchema(pool, ['public']);
    return { schema: printSchema(schema).split('\n').filter((line) => line.trim()) };
  } finally {
    await pool.end();
  }
}

const tools = {
  sequelize, typeorm, drizzle, kysely, 'pg-structure': pgStructure, postgraphile,
};

(async () => {
  try {
    console.log(JSON.stringify(await tools[tool](), null, 1));
  } catch (e) {
    console.log(`${tool}: ${e.stack || e.message}`);
    process.exit(1);
  }
})();
