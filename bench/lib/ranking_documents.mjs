// The documents of a ranking question set, written into a folder under their
// titles as a user would import them. Also a command, for the benchmarks in
// Python: node bench/lib/ranking_documents.mjs <set.json> <folder> prints the
// titles this machine lacks, one a line.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { gunzipSync } from 'node:zlib';

// The document's bytes; null when this machine lacks it.
export function documentBytes(doc) {
  try {
    if (doc.file) return readFileSync(doc.file);
    if (doc.gzip) return gunzipSync(readFileSync(doc.gzip));
    // Plain text at a fixed width, without hyphenation or justification.
    return execFileSync('man', ['--nh', '--nj', '-P', 'cat', doc.man], {
      env: { ...process.env, MANWIDTH: '80', LANG: 'C.UTF-8' }, stdio: ['ignore', 'pipe', 'ignore'],
    });
  } catch {
    return null;
  }
}

// Writes every document it can; returns the titles of those it cannot.
export async function writeDocuments(set, folder) {
  const missing = [];
  for (const doc of set.documents) {
    const bytes = documentBytes(doc);
    if (bytes === null || bytes.length === 0) missing.push(doc.title);
    else await writeFile(path.join(folder, doc.title), bytes);
  }
  return missing;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [setPath, folder] = process.argv.slice(2);
  const missing = await writeDocuments(JSON.parse(readFileSync(setPath, 'utf8')), folder);
  for (const title of missing) console.log(title);
}
