// Build step: compresses every file of the built page with brotli and writes the C++ table
// that the window shell serves from. The page build must give exactly four files: the
// document, the style sheet, the main script and the explorer script loaded on demand.
// usage: node embed_assets.mjs DIST_DIR OUT.cpp
import { readdirSync, readFileSync, statSync, writeFileSync, renameSync } from 'node:fs';
import { join, relative, sep } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const [dist, out] = process.argv.slice(2);
if (!dist || !out) {
  console.error('usage: node embed_assets.mjs DIST_DIR OUT.cpp');
  process.exit(2);
}

function walk(dir) {
  const files = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) files.push(...walk(p));
    else files.push(p);
  }
  return files;
}

let files;
try {
  files = walk(dist);
} catch (e) {
  console.error(`embed_assets: cannot read the built page in ${dist}: ${e.message}`);
  process.exit(1);
}
const paths = files.map((f) => '/' + relative(dist, f).split(sep).join('/')).sort();
const count = (ext) => paths.filter((p) => p.endsWith(ext)).length;
if (paths.length !== 4 || count('.html') !== 1 || count('.css') !== 1 || count('.js') !== 2 || !paths.includes('/index.html')) {
  console.error(`embed_assets: ${dist} must hold exactly index.html, one .css and two .js files; found:\n  ${paths.join('\n  ') || '(nothing)'}`);
  process.exit(1);
}

let src = '// Generated from the built page by app/shell/embed_assets.mjs; do not edit.\n';
src += '#include "app/shell/assets.h"\n\nnamespace kv::shell {\nnamespace {\n';
const rows = [];
paths.forEach((p, i) => {
  const raw = readFileSync(join(dist, ...p.slice(1).split('/')));
  const packed = brotliCompressSync(raw, { params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: raw.length } });
  const bytes = Array.from(packed);
  let body = '';
  for (let k = 0; k < bytes.length; k += 24) body += '\n' + bytes.slice(k, k + 24).join(',') + ',';
  src += `const unsigned char a${i}[] = {${body}0};\n`;
  rows.push(`  {${JSON.stringify(p)}, a${i}, ${packed.length}, ${raw.length}},`);
});
src += `const AssetEntry table[] = {\n${rows.join('\n')}\n};\n}  // namespace\n\n`;
src += 'std::span<const AssetEntry> page_assets() { return table; }\n\n}  // namespace kv::shell\n';
const tmp = `${out}.${process.pid}.tmp`;
writeFileSync(tmp, src);
renameSync(tmp, out);
