// Runs DIR/run-duckdb.sql, as natjoin --export wrote it, with DuckDB's node API: the whole
// file in one run call, from DIR, so that it writes DIR/result.csv.
//
//   node bench/run_sql_export.mjs DIR
//
// Used by tests/export_test.sh; it lives beside bench/node_modules, where the package is.
import { readFileSync } from 'node:fs';
import { DuckDBInstance } from '@duckdb/node-api';

const directory = process.argv[2];
if (!directory) {
  console.error('usage: node bench/run_sql_export.mjs DIR');
  process.exit(2);
}
process.chdir(directory);
const instance = await DuckDBInstance.create(':memory:');
const connection = await instance.connect();
await connection.run(readFileSync('run-duckdb.sql', 'utf8'));
