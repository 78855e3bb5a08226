// The DuckDB peer of the benchmark: the natural join of CSV files, left to right,
// written as CSV without a header, columns in the given order.
//
//   node duckdb_join.mjs [--all-varchar] [--set NAME=VALUE ...] OUTPUT COLUMNS R.csv S.csv [T.csv ...]
//   node duckdb_join.mjs --version
//
// COLUMNS is comma-separated (the result's attributes, in the order they are written).
// read_csv infers the column types as a user's query would; with --all-varchar every column
// is read as text instead, so that values are compared and written as the file has them
// (4.50 stays 4.50), as bench/csv.sh needs. DuckDB runs on all cores (its default).
// Each --set runs SET NAME = 'VALUE' before the query, e.g. --set memory_limit=512MiB
// --set temp_directory=DIR for bench/spill.sh; without any, DuckDB keeps its defaults.
// DuckDB refuses a NATURAL JOIN without common columns, so those steps are CROSS JOINs,
// which is what a natural join without common attributes is.
import { readFileSync, openSync, readSync, closeSync } from 'node:fs';
import { DuckDBInstance } from '@duckdb/node-api';

function header_names(path) {
  const fd = openSync(path, 'r');
  const buffer = Buffer.alloc(4096);
  const length = readSync(fd, buffer, 0, buffer.length, 0);
  closeSync(fd);
  return buffer.toString('utf8', 0, length).split('\n')[0].replace(/\r$/, '').split(',');
}

function sql_text(text) {
  return "'" + text.replaceAll("'", "''") + "'";
}

function sql_name(name) {
  return '"' + name.replaceAll('"', '""') + '"';
}

async function main(argv) {
  const instance = await DuckDBInstance.create(':memory:');
  const connection = await instance.connect();
  if (argv[0] === '--version') {
    const reader = await connection.runAndReadAll('SELECT version()');
    console.log(`DuckDB ${reader.getRows()[0][0]} (@duckdb/node-api ${package_version()})`);
    return;
  }
  const settings = [];
  let options = '';
  while (argv[0] === '--set' || argv[0] === '--all-varchar') {
    if (argv[0] === '--all-varchar') {
      options = ', all_varchar = true';
      argv = argv.slice(1);
      continue;
    }
    const setting = /^([A-Za-z_][A-Za-z0-9_]*)=(.*)$/s.exec(argv[1] ?? '');
    if (!setting) usage();
    settings.push(setting.slice(1));
    argv = argv.slice(2);
  }
  if (argv.length < 3) usage();
  const [output, columns, ...inputs] = argv;
  for (const [name, value] of settings) await connection.run(`SET ${name} = ${sql_text(value)}`);
  let seen = new Set(header_names(inputs[0]));
  let from = `read_csv(${sql_text(inputs[0])}${options}) AS r0`;
  inputs.slice(1).forEach((input, index) => {
    const names = header_names(input);
    const shared = names.some((name) => seen.has(name));
    from += `${shared ? ' NATURAL JOIN ' : ' CROSS JOIN '}read_csv(${sql_text(input)}${options}) AS r${index + 1}`;
    names.forEach((name) => seen.add(name));
  });
  const select = columns.split(',').map(sql_name).join(', ');
  await connection.run(`COPY (SELECT ${select} FROM ${from}) TO ${sql_text(output)} (FORMAT csv, HEADER false)`);
}

function usage() {
  console.error('usage: node duckdb_join.mjs [--all-varchar] [--set NAME=VALUE ...] OUTPUT COLUMNS R.csv S.csv [T.csv ...]');
  process.exit(2);
}

function package_version() {
  const url = new URL('node_modules/@duckdb/node-api/package.json', import.meta.url);
  return JSON.parse(readFileSync(url, 'utf8')).version;
}

await main(process.argv.slice(2));
