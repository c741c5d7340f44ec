// Size of each page module of the build, raw and as gzip and Brotli would carry it (the
// executable stores the pages Brotli-compressed). Prints a table, and JSON with --json.
import { readdirSync, readFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { brotliCompressSync, constants, gzipSync } from "node:zlib";

const assets = fileURLToPath(new URL("../dist/assets", import.meta.url));
if (!existsSync(assets)) {
  console.error("ui/dist est absent : lance d'abord « npm run build ».");
  process.exit(1);
}

const rows = readdirSync(assets)
  .filter((file) => /\.(js|css)$/.test(file))
  .map((file) => {
    const bytes = readFileSync(join(assets, file));
    return {
      chunk: file.replace(/-[\w-]{8}\.(js|css)$/, ".$1"),
      raw: bytes.length,
      gzip: gzipSync(bytes, { level: 9 }).length,
      brotli: brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length,
    };
  })
  .sort((a, b) => b.raw - a.raw);

if (process.argv.includes("--json")) {
  console.log(JSON.stringify(rows));
} else {
  const pad = (value, width) => String(value).padStart(width);
  console.log(`${"module".padEnd(20)}${pad("octets", 10)}${pad("gzip", 10)}${pad("brotli", 10)}`);
  for (const row of rows) console.log(`${row.chunk.padEnd(20)}${pad(row.raw, 10)}${pad(row.gzip, 10)}${pad(row.brotli, 10)}`);
  const total = (key) => rows.reduce((sum, row) => sum + row[key], 0);
  console.log(`${"total".padEnd(20)}${pad(total("raw"), 10)}${pad(total("gzip"), 10)}${pad(total("brotli"), 10)}`);
}
