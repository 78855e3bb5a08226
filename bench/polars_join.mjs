// The Polars peer of the benchmark: the natural join of CSV files, left to right,
// written as CSV without a header, columns in the given order.
//
//   node polars_join.mjs OUTPUT COLUMNS R.csv S.csv [T.csv ...]
//   node polars_join.mjs --version
//
// COLUMNS is comma-separated (the result's attributes in name order). Every column is read
// as text (inferSchemaLength 0), as pandas_join.py does, and an empty field stays an empty
// string rather than a null, which would never join. Each step is an inner join on the
// common columns (a cross join where there are none). The whole query stays lazy and is
// sunk straight into the CSV file, its fastest form; Polars runs on all cores (its default).
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const pl = require('nodejs-polars');

function scan(path) {
  return pl.scanCSV(path, { hasHeader: true, inferSchemaLength: 0, missingUtf8IsEmptyString: true });
}

async function main(argv) {
  if (argv[0] === '--version') {
    console.log(`Polars (nodejs-polars ${package_version('nodejs-polars')}, ` +
      `nodejs-polars-linux-x64-gnu ${package_version('nodejs-polars-linux-x64-gnu')})`);
    return;
  }
  if (argv.length < 3) {
    console.error('usage: node polars_join.mjs OUTPUT COLUMNS R.csv S.csv [T.csv ...]');
    process.exit(2);
  }
  const [output, columns, ...inputs] = argv;
  let result = scan(inputs[0]);
  const seen = new Set(result.columns);
  for (const input of inputs.slice(1)) {
    const right = scan(input);
    const names = right.columns;
    const common = names.filter((name) => seen.has(name));
    result = common.length > 0
      ? result.join(right, { on: common, how: 'inner' })
      : result.join(right, { how: 'cross' });
    names.forEach((name) => seen.add(name));
  }
  // sinkCSV only describes the write; collect() runs the query, and its promise settles
  // once the file is written and closed.
  await result.select(columns.split(',')).sinkCSV(output, { includeHeader: false }).collect();
}

function package_version(name) {
  const url = new URL(`node_modules/${name}/package.json`, import.meta.url);
  return JSON.parse(readFileSync(url, 'utf8')).version;
}

await main(process.argv.slice(2));
