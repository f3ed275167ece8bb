// The stand-in model worker (worker/media_worker.py) spoken to over its line
// protocol, on media made here with the installed tools. No media file is kept.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtemp, rm, writeFile, readdir, mkdir, readFile, rename } from 'node:fs/promises';
import { existsSync, readFileSync, realpathSync, statSync } from 'node:fs';
import { createInterface } from 'node:readline';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { SENTENCES, canRecognise, hasRecogniser, reshape, speak, speakParts, wordsHeard } from './helpers/speech.mjs';
import { until } from './helpers/until.mjs';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const WORKER = path.join(repoRoot, 'worker/media_worker.py');
const PYTHON = '/usr/bin/python3';
const FONT = '/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf';

const has = (tool) => spawnSync('sh', ['-c', 'command -v "$1"', 'sh', tool]).status === 0;
const hasFfmpeg = has('ffmpeg') && has('ffprobe');
const hasOcr = has('tesseract');
const hasPoppler = has('pdftotext') && has('pdfinfo') && has('pdftoppm');

let scratch;
before(async () => {
  scratch = await mkdtemp(path.join(os.tmpdir(), 'tavrinel-worker-'));
});
after(async () => {
  await rm(scratch, { recursive: true, force: true });
});

// A running worker with a request/reply helper: one line out, one line back.
function startWorker(env = process.env, pythonFlags = []) {
  const child = spawn(PYTHON, [...pythonFlags, '-u', WORKER], { stdio: ['pipe', 'pipe', 'inherit'], env });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  const received = [];
  lines.on('line', (line) => (waiting.length ? waiting.shift()(line) : received.push(line)));
  const nextLine = () => new Promise((resolve) => (received.length ? resolve(received.shift()) : waiting.push(resolve)));
  return {
    async request(value) {
      child.stdin.write(JSON.stringify(value) + '\n');
      return JSON.parse(await nextLine());
    },
    async stop() {
      child.stdin.end();
      await new Promise((resolve) => child.once('exit', resolve));
    },
  };
}

let worker;
before(() => {
  worker = startWorker();
});
after(async () => {
  await worker.stop();
});

async function sourceFolder(name) {
  const dir = path.join(scratch, name);
  await mkdir(dir, { recursive: true });
  return dir;
}

async function extract(file, title, w = worker) {
  const dir = path.dirname(file);
  const evidence = path.join(dir, 'evidence');
  const reply = await w.request({ method: 'extract', path: file, directory: evidence, title });
  return { reply, evidence };
}

function assertUnitVector(vector) {
  assert.equal(vector.length, 768);
  const norm = Math.sqrt(vector.reduce((sum, v) => sum + v * v, 0));
  assert.ok(Math.abs(norm - 1) < 1e-3, `norm ${norm}`);
}

function assertWellFormed(result, evidence) {
  assert.ok(Array.isArray(result.segments));
  for (const key of ['text_truncated', 'pages_total', 'pages_processed', 'duration', 'processed_until', 'transcription', 'ocr'])
    assert.ok(key in result.coverage, `coverage lacks ${key}`);
  for (const item of result.segments) {
    assert.ok(['text', 'transcript', 'image', 'frame', 'audio', 'ocr'].includes(item.kind), item.kind);
    assert.equal(typeof item.text, 'string');
    assertUnitVector(item.vector);
    if (item.artifact !== undefined) {
      const real = realpathSync(item.artifact);
      assert.ok(real.startsWith(realpathSync(evidence) + path.sep), `${real} outside ${evidence}`);
      assert.ok(statSync(real).size > 0);
    }
  }
}

const cosine = (a, b) => a.reduce((sum, v, i) => sum + v * b[i], 0);

function run(tool, args) {
  const done = spawnSync(tool, args, { encoding: 'utf8' });
  assert.equal(done.status, 0, `${tool} failed: ${done.stderr}`);
}

// A picture of large dark words on white, as PNG or JPEG by the file's extension.
function textPicture(file, words) {
  run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=white:s=900x260', '-frames:v', '1',
    '-vf', `drawtext=fontfile=${FONT}:text=${words}:fontsize=72:fontcolor=black:x=40:y=90`, file]);
}

// A minimal PDF: text pages through a standard font, and pages that hold only a
// JPEG. With `locked`, it says it is encrypted with a user password that no
// empty password opens (as a reader without the password sees such a file).
function buildPdf(pages, { locked = false } = {}) {
  const objects = [];
  const add = (body) => objects.push(body) && objects.length;
  const catalog = add(null);
  const pageTree = add(null);
  const font = add(Buffer.from('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>'));
  const kids = [];
  for (const page of pages) {
    let content;
    let resources;
    if (page.text !== undefined) {
      content = Buffer.from(`BT /F1 24 Tf 72 700 Td (${page.text}) Tj ET`);
      resources = `<< /Font << /F1 ${font} 0 R >> >>`;
    } else {
      const image = add(Buffer.concat([
        Buffer.from(`<< /Type /XObject /Subtype /Image /Width ${page.width} /Height ${page.height} /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode /Length ${page.jpeg.length} >>\nstream\n`),
        page.jpeg, Buffer.from('\nendstream')]));
      content = Buffer.from('q 540 0 0 156 36 500 cm /Im0 Do Q');
      resources = `<< /XObject << /Im0 ${image} 0 R >> >>`;
    }
    const stream = add(Buffer.concat([Buffer.from(`<< /Length ${content.length} >>\nstream\n`), content, Buffer.from('\nendstream')]));
    kids.push(add(Buffer.from(`<< /Type /Page /Parent ${pageTree} 0 R /MediaBox [0 0 612 792] /Contents ${stream} 0 R /Resources ${resources} >>`)));
  }
  const encrypt = locked && add(Buffer.from(`<< /Filter /Standard /V 1 /R 2 /O <${'11'.repeat(32)}> /U <${'22'.repeat(32)}> /P -4 >>`));
  objects[catalog - 1] = Buffer.from(`<< /Type /Catalog /Pages ${pageTree} 0 R >>`);
  objects[pageTree - 1] = Buffer.from(`<< /Type /Pages /Kids [${kids.map((k) => `${k} 0 R`).join(' ')}] /Count ${kids.length} >>`);
  const parts = [Buffer.from('%PDF-1.4\n')];
  const offsets = [];
  let length = parts[0].length;
  objects.forEach((body, i) => {
    const chunk = Buffer.concat([Buffer.from(`${i + 1} 0 obj\n`), body, Buffer.from('\nendobj\n')]);
    offsets.push(length);
    parts.push(chunk);
    length += chunk.length;
  });
  const xref = [`xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`,
    ...offsets.map((o) => `${String(o).padStart(10, '0')} 00000 n \n`),
    `trailer\n<< /Size ${objects.length + 1} /Root ${catalog} 0 R`,
    encrypt ? ` /Encrypt ${encrypt} 0 R /ID [<${'33'.repeat(16)}> <${'33'.repeat(16)}>]` : '',
    ` >>\nstartxref\n${length}\n%%EOF\n`].join('');
  parts.push(Buffer.from(xref));
  return Buffer.concat(parts);
}

test('query embeddings are deterministic unit vectors that put related texts close', async () => {
  const a = (await worker.request({ method: 'query', query: 'quarterly revenue growth' })).result.vector;
  const again = (await worker.request({ method: 'query', query: 'quarterly revenue growth' })).result.vector;
  const related = (await worker.request({ method: 'query', query: 'revenue grew this quarter' })).result.vector;
  const unrelated = (await worker.request({ method: 'query', query: 'penguins nest on cold beaches' })).result.vector;
  for (const text of ['', '  ', '!!!', 'a']) assertUnitVector((await worker.request({ method: 'query', query: text })).result.vector);
  assertUnitVector(a);
  assert.deepEqual(a, again);
  assert.ok(cosine(a, related) > cosine(a, unrelated) + 0.1, `${cosine(a, related)} vs ${cosine(a, unrelated)}`);
});

test('bad requests get one failed reply each and the worker keeps serving', async () => {
  for (const [request, error] of [
    [{ method: 'transcribe' }, /Unknown method/],
    [{ method: 'query' }, /query/],
    [{ method: 'extract', path: path.join(scratch, 'missing.txt'), directory: scratch, title: 'x.txt' }, /cannot be found/],
  ]) {
    const reply = await worker.request(request);
    assert.equal(reply.ok, false);
    assert.match(reply.error, error);
  }
  assert.equal((await worker.request({ method: 'query', query: 'still here' })).ok, true);
});

test('a file named by a path that is not UTF-8 gets a reply of valid UTF-8 JSON, its bytes shown as U+FFFD', { skip: !hasFfmpeg }, async () => {
  const dir = await sourceFolder('not-utf8');
  const made = path.join(dir, 'made.wav');
  run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=3', made]);
  // The name "caf\xe9.wav" in Latin-1 bytes; Python hands such a name on with
  // the byte escaped as the lone surrogate \udce9, which JSON.stringify keeps.
  await rename(made, Buffer.concat([Buffer.from(`${dir}/caf`), Buffer.from([0xe9]), Buffer.from('.wav')]));
  const named = `${dir}/caf\udce9.wav`;
  const requests = [
    { method: 'extract', path: named, directory: path.join(dir, 'evidence'), title: 'caf\udce9.wav' },
    { method: 'extract', path: named, directory: path.join(dir, 'evidence-\udce9'), title: 'cafe.wav' },
  ];
  const done = spawnSync(PYTHON, ['-u', WORKER], { input: requests.map((r) => JSON.stringify(r) + '\n').join('') });
  assert.equal(done.status, 0, String(done.stderr));
  const text = new TextDecoder('utf-8', { fatal: true }).decode(done.stdout);
  assert.doesNotMatch(text, /\\ud[89a-f][0-9a-f]{2}/i, 'no lone surrogate escapes');
  const [heard, refused] = text.trimEnd().split('\n').map((line) => JSON.parse(line));
  assert.equal(heard.ok, true, heard.error);
  assert.match(heard.result.segments[0].text, /^Audio of caf\ufffd\.wav from 00:00 to 00:03\./);
  assert.ok(heard.result.segments.every((s) => s.text.isWellFormed()));
  assert.ok(existsSync(heard.result.segments[0].artifact), 'the artifact is named by its path');
  // Artifacts could not be named in a folder whose path is not UTF-8.
  assert.deepEqual(refused, { ok: false, error: 'The directory of the extract request must be UTF-8 text.' });
});

test('plain text, HTML and Word documents are cut into passages on paragraph boundaries', async () => {
  const dir = await sourceFolder('text');
  const paragraph = (n, word) => Array.from({ length: n }, (_, i) => `${word}${i % 7}`).join(' ');
  const md = path.join(dir, 'source.md');
  await writeFile(md, [paragraph(120, 'alpha'), paragraph(120, 'beta'), paragraph(120, 'gamma'), paragraph(900, 'delta')].join('\n\n'));
  const { reply, evidence } = await extract(md, 'notes.md');
  assert.equal(reply.ok, true, reply.error);
  assertWellFormed(reply.result, evidence);
  const texts = reply.result.segments.map((s) => s.text);
  assert.ok(texts.length >= 5, `${texts.length} passages`);
  assert.ok(texts[0].startsWith('alpha0') && texts[0].includes('beta0') && !texts[0].includes('gamma0'));
  assert.ok(texts.every((t) => t.split(/\s+/).length <= 400));
  assert.ok(reply.result.segments.every((s) => s.kind === 'text' && s.page === undefined && s.artifact === undefined));
  assert.equal(reply.result.coverage.text_truncated, false);

  const html = path.join(dir, 'source.html');
  await writeFile(html, '<html><head><style>p{color:red}</style><script>var secret = 1;</script></head><body><h1>Launch plan</h1><p>Ship the &amp; beta on Monday.</p></body></html>');
  const page = await extract(html, 'plan.html');
  const joined = page.reply.result.segments.map((s) => s.text).join(' ');
  assert.match(joined, /Launch plan/);
  assert.match(joined, /Ship the & beta on Monday\./);
  assert.doesNotMatch(joined, /secret|color|</);

  const docx = path.join(dir, 'source.docx');
  const made = spawnSync(PYTHON, ['-c', `
import sys, zipfile
ns = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main'
body = ''.join(f'<w:p><w:r><w:t>{t}</w:t></w:r></w:p>' for t in ['Board minutes', 'Budget approved for the new lab'])
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('word/document.xml', f'<w:document xmlns:w="{ns}"><w:body>{body}</w:body></w:document>')
`, docx]);
  assert.equal(made.status, 0);
  const word = await extract(docx, 'minutes.docx');
  assert.equal(word.reply.ok, true, word.reply.error);
  assert.match(word.reply.result.segments[0].text, /Board minutes\n\nBudget approved for the new lab/);

  const broken = path.join(dir, 'broken.docx');
  await writeFile(broken, 'not a zip archive');
  const bad = await extract(broken, 'broken.docx');
  assert.equal(bad.reply.ok, false);
  assert.match(bad.reply.error, /not a valid \.docx/);
});

test('a heading or a lone word is no passage of its own: it joins the passage next to it', async () => {
  const dir = await sourceFolder('short-passages');
  const body = (n, word) => Array.from({ length: n }, (_, i) => `${word}${i % 9}`).join(' ');
  const cases = [
    // [case, paragraphs]
    ['a page header before a long paragraph', ['FLOCK(1)   User Commands   FLOCK(1)', body(300, 'lock')]],
    ['a lone word between long paragraphs', [body(250, 'alpha'), 'If', body(300, 'beta')]],
    ['a short last paragraph', [body(300, 'gamma'), 'See also flock(2).']],
    // 43 characters, 33 of them visible.
    ['a man page footer padded with tabs', [body(300, 'list'), 'GNU coreutils 9.1\t\tSeptember 2022\t\t\t\t LS(1)']],
    ['a short text', ['Only this.']],
  ];
  for (const [i, [name, paragraphs]] of cases.entries()) {
    const file = path.join(dir, `source-${i}.txt`);
    await writeFile(file, paragraphs.join('\n\n'));
    const { reply } = await extract(file, 'notes.txt');
    assert.equal(reply.ok, true, reply.error);
    const texts = reply.result.segments.map((s) => s.text);
    assert.equal(texts.join('\n\n'), paragraphs.join('\n\n'), `${name}: every word once, in order`);
    const visible = (t) => t.replace(/\s/g, '').length;
    if (texts.length > 1) assert.ok(texts.every((t) => visible(t) >= 40), `${name}: ${JSON.stringify(texts.map((t) => t.slice(0, 40)))}`);
  }
});

test('PDF pages become page-anchored passages, scanned pages OCR items, at most 30 pages', { skip: !(hasPoppler && hasFfmpeg && hasOcr) }, async () => {
  const dir = await sourceFolder('pdf');
  const jpegFile = path.join(dir, 'scan.jpg');
  textPicture(jpegFile, 'INVOICE TOTAL 4200');
  const jpeg = await readFile(jpegFile);
  const pdf = path.join(dir, 'source.pdf');
  await writeFile(pdf, buildPdf([{ text: 'Quarterly revenue report' }, { jpeg, width: 900, height: 260 }]));
  const { reply, evidence } = await extract(pdf, 'Report.PDF');
  assert.equal(reply.ok, true, reply.error);
  assertWellFormed(reply.result, evidence);
  const [first, second] = reply.result.segments;
  assert.equal(first.kind, 'text');
  assert.equal(first.page, 1);
  assert.match(first.text, /Quarterly revenue report/);
  assert.equal(second.kind, 'ocr');
  assert.equal(second.page, 2);
  assert.match(second.text, /INVOICE/);
  assert.ok(second.artifact.endsWith('.jpg'));
  assert.equal(reply.result.coverage.pages_total, 2);
  assert.equal(reply.result.coverage.pages_processed, 2);
  assert.equal(reply.result.coverage.ocr, 'ran on 1 page without a text layer, found text on 1');

  // Three scanned pages, the second blank: OCR runs on all three and finds text on two.
  const blankFile = path.join(dir, 'blank.jpg');
  run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=white:s=900x260', '-frames:v', '1', blankFile]);
  const blank = await readFile(blankFile);
  const scanned = path.join(await sourceFolder('pdf-scanned'), 'source.pdf');
  await writeFile(scanned, buildPdf([jpeg, blank, jpeg].map((picture) => ({ jpeg: picture, width: 900, height: 260 }))));
  const scan = await extract(scanned, 'scan.pdf');
  assert.equal(scan.reply.ok, true, scan.reply.error);
  assert.deepEqual(scan.reply.result.segments.map((s) => [s.kind, s.page]), [['ocr', 1], ['ocr', 3]]);
  assert.equal(scan.reply.result.coverage.ocr, 'ran on 3 pages without a text layer, found text on 2');

  const long = path.join(await sourceFolder('pdf-long'), 'source.pdf');
  await writeFile(long, buildPdf(Array.from({ length: 33 }, (_, i) => ({ text: `Chapter number ${i + 1}` }))));
  const many = await extract(long, 'book.pdf');
  assert.equal(many.reply.ok, true, many.reply.error);
  const pages = many.reply.result.segments.map((s) => s.page);
  assert.deepEqual(pages, Array.from({ length: 30 }, (_, i) => i + 1));
  assert.equal(many.reply.result.coverage.pages_total, 33);
  assert.equal(many.reply.result.coverage.pages_processed, 30);

  const junk = path.join(await sourceFolder('pdf-junk'), 'source.pdf');
  await writeFile(junk, 'this is not a PDF');
  const bad = await extract(junk, 'junk.pdf');
  assert.equal(bad.reply.ok, false);
  assert.match(bad.reply.error, /^Cannot read this PDF/);
});

test('broken files fail with what is wrong in plain words, the tool\'s own line after them', { skip: !(hasPoppler && hasFfmpeg) }, async () => {
  const jpeg = path.join(scratch, 'photo.jpg');
  textPicture(jpeg, 'HOLIDAY');
  const pdf = buildPdf([{ text: 'Quarterly revenue report' }]);
  const silentWav = Buffer.alloc(44);
  silentWav.write('RIFF', 0);
  silentWav.writeUInt32LE(36, 4);
  silentWav.write('WAVEfmt ', 8);
  silentWav.writeUInt32LE(16, 16);
  silentWav.writeUInt16LE(1, 20); // PCM
  silentWav.writeUInt16LE(1, 22); // mono
  silentWav.writeUInt32LE(16000, 24);
  silentWav.writeUInt32LE(32000, 28);
  silentWav.writeUInt16LE(2, 32);
  silentWav.writeUInt16LE(16, 34);
  silentWav.write('data', 36);
  silentWav.writeUInt32LE(0, 40);
  const cases = [
    // [case, stored file name, content, the whole message]
    // pdfinfo's first line, "May not be a PDF file (continuing anyway)", is not its failure.
    ['a JPEG named .pdf', 'source.pdf', await readFile(jpeg),
      'Cannot read this PDF: it is not a PDF file (pdfinfo said "Syntax Error: Couldn\'t find trailer dictionary").'],
    ['a text file named .pdf', 'source.pdf', Buffer.from('These are meeting notes, not a document.\n'),
      'Cannot read this PDF: it is not a PDF file (pdfinfo said "Syntax Error: Couldn\'t find trailer dictionary").'],
    ['a password-protected PDF', 'source.pdf', buildPdf([{ text: 'Secret plans' }], { locked: true }),
      'Cannot read this PDF: it is protected by a password (pdfinfo said "Command Line Error: Incorrect password").'],
    ['a truncated PDF', 'source.pdf', pdf.subarray(0, Math.floor(pdf.length / 2)),
      'Cannot read this PDF: it is damaged or incomplete (pdfinfo said "Syntax Error: Couldn\'t find trailer dictionary").'],
    ['a text file named .mp4', 'source.mp4', Buffer.from('These are meeting notes, not a video.\n'),
      'Cannot read this video: it is damaged or not a video file (ffprobe said "moov atom not found").'],
    // ffprobe and ffmpeg end with their error code's text after the file name;
    // the line before it says what was wrong.
    ['a text file named .mp3', 'source.mp3', Buffer.from('These are meeting notes, not a recording.\n'),
      /^Cannot read this audio file: it is damaged or not an audio file \(ffprobe said "Failed to read frame size: Could not seek to \d+"\)\.$/],
    ['a text file named .webm', 'source.webm', Buffer.from('These are meeting notes, not a video.\n'),
      'Cannot read this video: it is damaged or not a video file (ffprobe said "EBML header parsing failed").'],
    ['a text file named .png', 'source.png', Buffer.from('These are meeting notes, not a picture.\n'),
      /^Cannot read this image: it is damaged or not an image file \(ffmpeg said "Invalid PNG signature 0x[0-9a-f]+"\)\.$/],
    ['a WAV cut inside its header', 'source.wav', silentWav.subarray(0, 30),
      /^Cannot read this audio file: it is damaged or not an audio file \(ffprobe said "[^"]+"\)\.$/],
    ['a WAV with a header and no samples', 'source.wav', silentWav,
      'Cannot read the audio of this file: it holds no sound (the recording is empty).'],
  ];
  for (const [i, [name, file, content, expected]] of cases.entries()) {
    const stored = path.join(await sourceFolder(`broken-${i}`), file);
    await writeFile(stored, content);
    const { reply } = await extract(stored, `${name}${path.extname(file)}`);
    assert.equal(reply.ok, false, name);
    if (expected instanceof RegExp) assert.match(reply.error, expected, name);
    else assert.equal(reply.error, expected, name);
    assert.ok(!reply.error.includes(stored), `${name}: the stored path is not shown`);
  }
});

test('an image becomes one image item with a JPEG artifact and its recognised text', { skip: !(hasFfmpeg && hasOcr) }, async () => {
  const dir = await sourceFolder('image');
  const png = path.join(dir, 'source.png');
  textPicture(png, 'HELLO TAVRINEL');
  const title = '$(touch pwned); rm -rf ~ `x`.png';
  const { reply, evidence } = await extract(png, title);
  assert.equal(reply.ok, true, reply.error);
  assertWellFormed(reply.result, evidence);
  assert.equal(reply.result.segments.length, 1);
  const [image] = reply.result.segments;
  assert.equal(image.kind, 'image');
  assert.match(image.text, /HELLO/);
  assert.ok(image.artifact.endsWith('.jpg'));
  assert.equal(existsSync(path.join(repoRoot, 'pwned')), false);

  const garbage = path.join(await sourceFolder('image-bad'), 'source.png');
  await writeFile(garbage, 'definitely not an image');
  const bad = await extract(garbage, 'bad.png');
  assert.equal(bad.reply.ok, false);
  assert.match(bad.reply.error, /^Cannot read this image/);
});

// A blank page as a scanner sees it: light grey paper with dark specks of
// random size, as JPEG. tesseract reads some of the specks as letters.
async function speckled(file, { width, height, specks, seed }) {
  let state = seed >>> 0;
  const random = () => (state = (Math.imul(state, 1664525) + 1013904223) >>> 0) / 2 ** 32;
  const pixels = Buffer.alloc(width * height, 245);
  for (let i = 0; i < specks; i++) {
    const [cx, cy] = [random() * width, random() * height];
    const [rx, ry] = [1.5 + random() * 3.5, 1.5 + random() * 3.5];
    const grey = 20 + Math.floor(random() * 100);
    for (let y = Math.floor(cy - ry); y <= cy + ry; y++)
      for (let x = Math.floor(cx - rx); x <= cx + rx; x++)
        if (x >= 0 && y >= 0 && x < width && y < height && ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1) pixels[y * width + x] = grey;
  }
  const pgm = `${file}.pgm`;
  await writeFile(pgm, Buffer.concat([Buffer.from(`P5\n${width} ${height}\n255\n`), pixels]));
  run('ffmpeg', ['-v', 'error', '-y', '-i', pgm, '-q:v', '3', file]);
  await rm(pgm);
}

test('specks that tesseract reads as letters give no ocr item, on images, scanned pages and video frames', { skip: !(hasPoppler && hasFfmpeg && hasOcr) }, async () => {
  const dir = await sourceFolder('specks');
  const dust = path.join(dir, 'dust.jpg');
  await speckled(dust, { width: 900, height: 260, specks: 100, seed: 4 });
  const image = await extract(dust, 'dust.jpg');
  assert.equal(image.reply.ok, true, image.reply.error);
  assert.deepEqual(image.reply.result.segments.map((s) => [s.kind, s.text]), [['image', 'Image dust.jpg']]);
  assert.equal(image.reply.result.coverage.ocr, 'no text found');

  // Scanned pages: dust, an invoice, dust. Only the invoice is read as text.
  const invoice = path.join(dir, 'invoice.jpg');
  textPicture(invoice, 'INVOICE TOTAL 4200');
  const otherDust = path.join(dir, 'dust-2.jpg');
  await speckled(otherDust, { width: 900, height: 260, specks: 100, seed: 1 });
  const pages = await Promise.all([dust, invoice, otherDust].map((file) => readFile(file)));
  const pdf = path.join(await sourceFolder('specks-pdf'), 'source.pdf');
  await writeFile(pdf, buildPdf(pages.map((jpeg) => ({ jpeg, width: 900, height: 260 }))));
  const scan = await extract(pdf, 'scan.pdf');
  assert.equal(scan.reply.ok, true, scan.reply.error);
  assert.deepEqual(scan.reply.result.segments.map((s) => [s.kind, s.page, s.text]), [['ocr', 2, 'INVOICE TOTAL 4200']]);
  assert.equal(scan.reply.result.coverage.ocr, 'ran on 3 pages without a text layer, found text on 1');

  // A video that shows dust for 4 seconds, then a slide.
  const still = path.join(dir, 'still.jpg');
  await speckled(still, { width: 1280, height: 720, specks: 150, seed: 3 });
  const words = path.join(dir, 'slide.png');
  slide(words, 'PRICING TIERS');
  const mp4 = path.join(await sourceFolder('specks-video'), 'source.mp4');
  run('ffmpeg', ['-v', 'error', '-y', '-loop', '1', '-t', '4', '-i', still, '-loop', '1', '-t', '4', '-i', words,
    '-filter_complex', '[0]scale=1280:720,setsar=1[a];[1]scale=1280:720,setsar=1[b];[a][b]concat=n=2:v=1:a=0,fps=10,format=yuv420p', mp4]);
  const video = await extract(mp4, 'talk.mp4');
  assert.equal(video.reply.ok, true, video.reply.error);
  const ocr = video.reply.result.segments.filter((s) => s.kind === 'ocr');
  assert.deepEqual(ocr.map((o) => [o.start, o.end, o.text]), [[4, 8, 'PRICING TIERS']]);
  assert.equal(video.reply.result.coverage.ocr, 'ran on 2 of 4 frames (the others repeated the frame before), found text on 1');
});

// A page of striped noise: rows of thin dark strokes of random height and
// spacing, as JPEG. tesseract reads some of them as short words such as "iil".
async function striped(file, { width, height, seed }) {
  let state = seed >>> 0;
  const random = () => (state = (Math.imul(state, 1664525) + 1013904223) >>> 0) / 2 ** 32;
  const between = (low, high) => low + Math.floor(random() * (high - low));
  const pixels = Buffer.alloc(width * height, 240);
  const paint = (x0, x1, y0, y1, grey) => {
    for (let y = y0; y < y1; y++) for (let x = x0; x < x1; x++) pixels[y * width + x] = grey;
  };
  for (let y = 40; y < height - 60;) {
    const rowHeight = between(10, 26);
    for (let x = between(40, 120); x < width - 60;) {
      if (random() < 0.15) {
        x += between(15, 40);
        continue;
      }
      const [w, grey, tall] = [between(1, 4), between(0, 100), random() < 0.3];
      paint(x, x + w, y - (tall ? between(6, 12) : 0), y + rowHeight, grey);
      if (!tall && random() < 0.3) paint(x, x + w, y - 8, y - 5, grey);  // a dot
      if (random() < 0.2) paint(x - 3, x + w + 3, y + 2, y + 3, grey);  // a bar
      x += w + between(3, 11);
    }
    y += rowHeight + between(20, 40);
  }
  const pgm = `${file}.pgm`;
  await writeFile(pgm, Buffer.concat([Buffer.from(`P5\n${width} ${height}\n255\n`), pixels]));
  run('ffmpeg', ['-v', 'error', '-y', '-i', pgm, '-q:v', '3', file]);
  await rm(pgm);
}

test('striped noise that tesseract reads as short words or straight strokes gives no ocr item, on scanned pages and images', { skip: !(hasPoppler && hasFfmpeg && hasOcr) }, async () => {
  const dir = await sourceFolder('stripes');
  // Pages on which tesseract is sure of "with", "ini ul", "tlin", "it al oat itt" and "iil at", and an invoice among them.
  const noise = [];
  for (const seed of [4, 11, 18, 25, 27]) {
    noise.push(path.join(dir, `stripes-${seed}.jpg`));
    await striped(noise.at(-1), { width: 900, height: 260, seed });
  }
  const invoice = path.join(dir, 'invoice.jpg');
  textPicture(invoice, 'INVOICE TOTAL 4200');
  const pages = await Promise.all([...noise.slice(0, 2), invoice, ...noise.slice(2)].map((file) => readFile(file)));
  const pdf = path.join(await sourceFolder('stripes-pdf'), 'source.pdf');
  await writeFile(pdf, buildPdf(pages.map((jpeg) => ({ jpeg, width: 900, height: 260 }))));
  const scan = await extract(pdf, 'scan.pdf');
  assert.equal(scan.reply.ok, true, scan.reply.error);
  assert.deepEqual(scan.reply.result.segments.map((s) => [s.kind, s.page, s.text]), [['ocr', 3, 'INVOICE TOTAL 4200']]);
  assert.equal(scan.reply.result.coverage.ocr, 'ran on 6 pages without a text layer, found text on 1');

  const pictures = [
    // [what tesseract is sure of on the picture, its size and seed]
    ['ii Hlinlt', { width: 900, height: 260, seed: 6 }],
    ['lat', { width: 900, height: 260, seed: 21 }],
    ['ulti tilt ili itil lil tit til itt vill iti, a line each', { width: 1275, height: 1650, seed: 8 }],
    ['iil iit itl lili Hill, a line each', { width: 1275, height: 1650, seed: 10 }],
  ];
  for (const [i, [was, size]] of pictures.entries()) {
    const picture = path.join(await sourceFolder(`stripes-picture-${i}`), 'source.jpg');
    await striped(picture, size);
    const { reply } = await extract(picture, 'stripes.jpg');
    assert.equal(reply.ok, true, reply.error);
    assert.deepEqual(reply.result.segments.map((s) => [s.kind, s.text]), [['image', 'Image stripes.jpg']], was);
    assert.equal(reply.result.coverage.ocr, 'no text found', was);
  }
});

test('a clear word or two alone on a picture are read, however short or thin their letters', { skip: !(hasFfmpeg && hasOcr) }, async () => {
  // Each is read whole and sure; stripes are read as such words among many doubted ones.
  for (const [i, words] of ['Title', 'Traffic', 'Little Italy', 'Yes', 'USB', 'ABC 123'].entries()) {
    const picture = path.join(await sourceFolder(`clear-words-${i}`), 'source.png');
    textPicture(picture, words);
    const { reply } = await extract(picture, 'sign.png');
    assert.equal(reply.ok, true, reply.error);
    assert.deepEqual(reply.result.segments.map((s) => [s.kind, s.text]), [['image', words]], words);
    assert.equal(reply.result.coverage.ocr, 'text found', words);
  }
});

test('audio becomes 30-second WAV clips over the first 240 seconds, without a transcript', { skip: !hasFfmpeg }, async () => {
  const dir = await sourceFolder('audio');
  const wav = path.join(dir, 'source.wav');
  run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=70', wav]);
  const { reply, evidence } = await extract(wav, 'tone.wav');
  assert.equal(reply.ok, true, reply.error);
  assertWellFormed(reply.result, evidence);
  const clips = reply.result.segments;
  assert.deepEqual(clips.map((c) => c.kind), ['audio', 'audio', 'audio']);
  assert.deepEqual(clips.map((c) => c.start), [0, 30, 60]);
  assert.deepEqual(clips.map((c) => Math.round(c.end)), [30, 60, 70]);
  assert.ok(clips.every((c) => c.artifact.endsWith('.wav')));
  assert.ok(clips.every((c) => /No transcript/.test(c.text)));
  const { coverage } = reply.result;
  assert.ok(Math.abs(coverage.duration - 70) < 0.5);
  assert.ok(Math.abs(coverage.processed_until - 70) < 0.5);
  assert.match(coverage.transcription, hasRecogniser ? /pocketsphinx.*recognised in 0 of 3 clips/ : /unavailable/);

  const long = path.join(await sourceFolder('audio-long'), 'source.flac');
  run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'anullsrc=r=8000:cl=mono', '-t', '300', long]);
  const capped = await extract(long, 'long.flac');
  assert.equal(capped.reply.ok, true, capped.reply.error);
  assert.equal(capped.reply.result.segments.length, 8);
  assert.ok(capped.reply.result.segments.every((c) => /No transcript/.test(c.text)), 'silence gets no invented text');
  assert.equal(capped.reply.result.coverage.processed_until, 240);
  assert.ok(capped.reply.result.coverage.duration > 299);
});

// Seconds of sound that ffmpeg decodes from a file, and the duration its header claims.
function soundSeconds(file) {
  const done = spawnSync('ffmpeg', ['-v', 'quiet', '-i', file, '-vn', '-ac', '1', '-ar', '16000', '-f', 's16le', '-'],
    { maxBuffer: 256 * 1024 * 1024 });
  return done.stdout.length / 32000;
}
function claimedSeconds(file) {
  const done = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', file], { encoding: 'utf8' });
  return Number(done.stdout.trim());
}
const clock = (seconds) => `${String(Math.floor(seconds / 60)).padStart(2, '0')}:${String(Math.floor(seconds % 60)).padStart(2, '0')}`;

test('a file that ends before its header says is indexed as long as its sound, and the coverage notes it', { skip: !hasFfmpeg }, async () => {
  const dir = await sourceFolder('cut-short');
  const tone = ['-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=16000:duration=43'];
  const cases = [
    // [case, file, ffmpeg arguments that make it whole]
    ['an MP3 cut at half its bytes', 'source.mp3', tone],
    ['a FLAC file cut at half its bytes', 'source.flac', tone],
    ['an MP4 with its index first, cut at half its bytes', 'source.mp4',
      ['-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=10:duration=20', ...tone, '-shortest', '-pix_fmt', 'yuv420p', '-movflags', '+faststart']],
  ];
  for (const [i, [name, file, args]] of cases.entries()) {
    const whole = path.join(dir, `whole-${i}-${file}`);
    run('ffmpeg', ['-v', 'error', '-y', ...args, whole]);
    const bytes = await readFile(whole);
    const stored = path.join(await sourceFolder(`cut-short-${i}`), file);
    await writeFile(stored, bytes.subarray(0, Math.floor(bytes.length / 2)));
    const [claimed, sound] = [claimedSeconds(stored), soundSeconds(stored)];
    assert.ok(sound < claimed - 5, `${name}: the fixture holds ${sound} s and claims ${claimed} s`);

    const { reply, evidence } = await extract(stored, name);
    assert.equal(reply.ok, true, `${name}: ${reply.error}`);
    assertWellFormed(reply.result, evidence);
    const { coverage, segments } = reply.result;
    const clips = segments.filter((s) => s.kind === 'audio');
    assert.ok(Math.abs(clips.at(-1).end - sound) < 0.05, `${name}: the last clip ends at ${clips.at(-1).end}, the sound at ${sound}`);
    assert.match(clips.at(-1).text, new RegExp(`to ${clock(sound)}\\.`), name);
    assert.ok(Math.abs(coverage.processed_until - sound) < 2.05, `${name}: processed until ${coverage.processed_until}`);
    assert.equal(coverage.duration, coverage.processed_until, name);
    assert.deepEqual(coverage.notes, [`The file ends at ${clock(coverage.duration)} although it claims ${clock(claimed)}.`], name);
  }
});

test('video becomes a frame every 2 seconds with its time, plus its audio clips', { skip: !hasFfmpeg }, async () => {
  const dir = await sourceFolder('video');
  const mp4 = path.join(dir, 'source.mp4');
  run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=10:duration=5',
    '-f', 'lavfi', '-i', 'sine=frequency=300:duration=5', '-shortest', '-pix_fmt', 'yuv420p', mp4]);
  const { reply, evidence } = await extract(mp4, 'clip.mp4');
  assert.equal(reply.ok, true, reply.error);
  assertWellFormed(reply.result, evidence);
  const frames = reply.result.segments.filter((s) => s.kind === 'frame');
  const audio = reply.result.segments.filter((s) => s.kind === 'audio');
  assert.deepEqual(frames.map((f) => f.start), [0, 2, 4]);
  assert.ok(frames.every((f) => f.artifact.endsWith('.jpg')));
  assert.equal(audio.length, 1);
  assert.equal(audio[0].start, 0);
  assert.ok(Math.abs(reply.result.coverage.duration - 5) < 0.5);
  // A moving picture is read on every frame.
  if (hasOcr) assert.match(reply.result.coverage.ocr, /^ran on 3 of 3 frames, found text on \d$/);
  const leftovers = (await readdir(evidence)).filter((name) => name.startsWith('frames-'));
  assert.deepEqual(leftovers, []);
});

test('each frame holds the picture shown at its time, within one frame', { skip: !(hasFfmpeg && hasOcr) }, async () => {
  // Pictures at 10 a second, each showing its own number; with sound, so that
  // the pictures can start after the file does.
  const dir = await sourceFolder('frame-times');
  const counter = path.join(dir, 'counter.mp4');
  run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=white:s=640x360:rate=10:duration=9',
    '-vf', `drawtext=fontfile=${FONT}:text='%{eif\\:n\\:d\\:3}':fontsize=96:fontcolor=black:x=60:y=120`, '-pix_fmt', 'yuv420p', counter]);
  const cases = [
    // [case, seconds from the file's start to its first picture]
    ['pictures from the start', 0],
    ['pictures from 0.05 s, after the sound', 0.05],
  ];
  for (const [i, [name, offset]] of cases.entries()) {
    const stored = path.join(await sourceFolder(`frame-times-${i}`), 'source.mp4');
    run('ffmpeg', ['-v', 'error', '-y', '-itsoffset', String(offset), '-i', counter, '-f', 'lavfi', '-i', 'anullsrc=r=16000:cl=mono',
      '-map', '0:v', '-map', '1:a', '-t', '9', '-c:v', 'copy', stored]);
    const { reply } = await extract(stored, 'counter.mp4');
    assert.equal(reply.ok, true, `${name}: ${reply.error}`);
    const frames = reply.result.segments.filter((s) => s.kind === 'frame');
    assert.deepEqual(frames.map((f) => f.start), [0, 2, 4, 6, 8], name);
    for (const frame of frames) {
      const read = spawnSync('tesseract', [frame.artifact, 'stdout', '--psm', '7', '-c', 'tessedit_char_whitelist=0123456789'],
        { encoding: 'utf8' }).stdout.trim();
      assert.match(read, /^\d{3}$/, `${name}: the number on the frame at ${frame.start} s`);
      const shownAt = offset + Number(read) / 10;
      assert.ok(Math.abs(frame.start - shownAt) <= 0.1 + 1e-9, `${name}: the frame at ${frame.start} s holds the picture of ${shownAt} s`);
    }
  }
});

// A slide: large dark words on white, 1280x720, as PNG.
function slide(file, words) {
  run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=white:s=1280x720', '-frames:v', '1',
    '-vf', `drawtext=fontfile=${FONT}:text=${words}:fontsize=80:fontcolor=black:x=80:y=300`, file]);
}

test('text on video frames becomes ocr items, read once per slide, with the times the slide shows', { skip: !(hasFfmpeg && hasOcr) }, async () => {
  const dir = await sourceFolder('slides');
  const [first, second] = [path.join(dir, 'one.png'), path.join(dir, 'two.png')];
  slide(first, 'QUARTERLY ROADMAP');
  slide(second, 'PRICING TIERS');
  const mp4 = path.join(dir, 'source.mp4');
  // The first slide shows for 8 seconds, the second for 6.
  run('ffmpeg', ['-v', 'error', '-y', '-loop', '1', '-t', '8', '-i', first, '-loop', '1', '-t', '6', '-i', second,
    '-filter_complex', '[0][1]concat=n=2:v=1:a=0,fps=10,format=yuv420p', mp4]);
  // tesseract behind a stand-in that counts its runs.
  const bin = await sourceFolder('counting-tesseract');
  const runs = path.join(bin, 'runs.log');
  const real = spawnSync('sh', ['-c', 'command -v tesseract'], { encoding: 'utf8' }).stdout.trim();
  await writeFile(path.join(bin, 'tesseract'), `#!/bin/sh\necho "$1" >> "${runs}"\nexec "${real}" "$@"\n`, { mode: 0o755 });
  const counted = startWorker({ ...process.env, PATH: `${bin}:${process.env.PATH}` });
  try {
    const { reply, evidence } = await extract(mp4, 'talk.mp4', counted);
    assert.equal(reply.ok, true, reply.error);
    assertWellFormed(reply.result, evidence);
    const frames = reply.result.segments.filter((s) => s.kind === 'frame');
    const ocr = reply.result.segments.filter((s) => s.kind === 'ocr');
    assert.deepEqual(frames.map((f) => f.start), [0, 2, 4, 6, 8, 10, 12], 'the frame items stay');
    assert.deepEqual(ocr.map((o) => [o.start, o.end]), [[0, 8], [8, 14]]);
    assert.match(ocr[0].text, /QUARTERLY ROADMAP/);
    assert.match(ocr[1].text, /PRICING TIERS/);
    // Each artifact is the image of the slide's first frame.
    assert.deepEqual(ocr.map((o) => path.basename(o.artifact)), ['frame-0000.jpg', 'frame-0004.jpg']);
    assert.deepEqual(ocr.map((o) => o.artifact), [frames[0].artifact, frames[4].artifact]);
    const read = (await readFile(runs, 'utf8')).trim().split('\n');
    assert.equal(read.length, 2, `tesseract ran on ${read}`);
    assert.equal(reply.result.coverage.ocr, 'ran on 2 of 7 frames (the others repeated the frame before), found text on 2');
    assert.deepEqual((await readdir(evidence)).filter((name) => !name.startsWith('frame-')), [], 'no scratch files left');
  } finally {
    await counted.stop();
  }
});

test('a slide read again on every frame because something moves beside it stays one ocr item', { skip: !(hasFfmpeg && hasOcr) }, async () => {
  const dir = await sourceFolder('slides-moving-box');
  const [first, second] = [path.join(dir, 'one.png'), path.join(dir, 'two.png')];
  slide(first, 'QUARTERLY ROADMAP');
  slide(second, 'PRICING TIERS');
  const mp4 = path.join(dir, 'source.mp4');
  // The slides of the test above, with a moving test pattern of 320x180 in a corner.
  run('ffmpeg', ['-v', 'error', '-y', '-loop', '1', '-t', '8', '-i', first, '-loop', '1', '-t', '6', '-i', second,
    '-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=10:duration=14',
    '-filter_complex', '[0][1]concat=n=2:v=1:a=0,fps=10[slides];[slides][2]overlay=x=W-w-20:y=H-h-20:shortest=1,format=yuv420p', mp4]);
  const { reply, evidence } = await extract(mp4, 'talk.mp4');
  assert.equal(reply.ok, true, reply.error);
  assertWellFormed(reply.result, evidence);
  const ocr = reply.result.segments.filter((s) => s.kind === 'ocr');
  assert.deepEqual(ocr.map((o) => [o.start, o.end, o.text]), [[0, 8, 'QUARTERLY ROADMAP'], [8, 14, 'PRICING TIERS']]);
  assert.deepEqual(ocr.map((o) => path.basename(o.artifact)), ['frame-0000.jpg', 'frame-0004.jpg']);
  assert.equal(reply.result.coverage.ocr, 'ran on 7 of 7 frames, found text on 7');
});

test('frames read as nearly the same words are one slide, and slides that differ in a word or a line are not', async () => {
  const bullets = 'Roadmap for the year\nShip the beta in March\nHire two engineers\nOpen the London office';
  const long = 'The quarterly budget meeting starts at nine in the morning in room four';
  const cases = [
    // [item's text, the next frame's text, read as the same slide]
    ['PRICING TIERS', 'PRICING TIERS', true],
    ['Pricing tiers:', 'PRICING\nTIERS', true],
    [long, long.replace('budget', 'budgct'), true],
    [long, `${long} |`, true],
    [long, `${long} 4`, true],
    ['PRICING TIERS', 'PRICING PLANS', false],
    ['BUDGET 2024', 'BUDGET 2025', false],
    ['QUARTERLY ROADMAP', 'HIRING PLAN', false],
    [bullets, `${bullets}\nMove to the new offices`, false],
  ];
  const script = `
import json, sys
sys.path.insert(0, sys.argv[1])
from stand_in.video import same_words
print(json.dumps([same_words(a, b) for a, b, _ in json.loads(sys.argv[2])]))
`;
  const done = spawnSync(PYTHON, ['-c', script, path.join(repoRoot, 'worker'), JSON.stringify(cases)], { encoding: 'utf8' });
  assert.equal(done.status, 0, done.stderr);
  const same = JSON.parse(done.stdout);
  cases.forEach(([a, b, expected], i) => assert.equal(same[i], expected, `${JSON.stringify(a)} / ${JSON.stringify(b)}`));
});

test('without the media tools, the coverage says what was skipped instead of failing', async () => {
  const bare = startWorker({ ...process.env, PATH: '/nonexistent' });
  try {
    const dir = await sourceFolder('no-tools');
    const png = path.join(dir, 'source.png');
    await writeFile(png, Buffer.from('89504e470d0a1a0a', 'hex'));
    const { reply } = await extract(png, 'photo.png', bare);
    assert.equal(reply.ok, true, reply.error);
    assert.equal(reply.result.segments.length, 1);
    assert.equal(reply.result.segments[0].artifact, undefined);
    assert.match(reply.result.segments[0].text, /photo\.png/);
    assert.match(reply.result.coverage.ocr, /unavailable/);
  } finally {
    await bare.stop();
  }
});

// Words of the recogniser that are not words: sentence marks, silence,
// fillers and alternate-pronunciation suffixes.
const MARKER = /<\/?s>|<sil>|\[[A-Z]+\]|\+\+|\(\d+\)/;

// A recording of `parts` (texts and seconds of silence, see speakParts) made in
// the folder `name` and extracted as "talk.wav": its items by kind, and when each text is said.
async function extractSpeech(name, parts) {
  const wav = path.join(await sourceFolder(name), 'source.wav');
  const said = speakParts(wav, parts);
  const { reply, evidence } = await extract(wav, 'talk.wav');
  assert.equal(reply.ok, true, reply.error);
  assertWellFormed(reply.result, evidence);
  const { segments, coverage } = reply.result;
  const [clips, transcripts] = ['audio', 'transcript'].map((kind) => segments.filter((s) => s.kind === kind));
  return { said, segments, coverage, clips, transcripts };
}

test('speech becomes transcript segments timed by its words, one per stretch of speech', { skip: !canRecognise }, async () => {
  // Two stretches of speech, 3 s in and after a 2.5 s pause, then 25 s of silence
  // that fills the rest of the first clip and begins the second.
  const { said, coverage, clips, transcripts } = await extractSpeech('speech', [3, SENTENCES[0], 2.5, SENTENCES[2], 25]);
  assert.deepEqual(clips.map((c) => c.start), [0, 30]);
  assert.ok(clips.every((c) => c.artifact.endsWith('.wav')));
  // The clip describes itself; its words are indexed once, in the transcripts.
  assert.equal(clips[0].text, 'Audio of talk.wav from 00:00 to 00:30.');
  assert.match(clips[1].text, /^Audio of talk\.wav from 00:30 to 00:3\d\. No transcript: no speech was recognised/);

  assert.ok(transcripts.length >= 2, JSON.stringify(transcripts.map((t) => [t.start, t.end, t.text])));
  for (const [i, t] of transcripts.entries()) {
    assert.equal(t.artifact, undefined, 'a transcript has no artifact of its own');
    assert.ok(t.start < t.end && t.start >= 0 && t.end <= 30, `${t.start}..${t.end} outside the first clip`);
    if (i > 0) assert.ok(t.start >= transcripts[i - 1].end, 'segments in order, without overlap');
    assert.doesNotMatch(t.text, MARKER);
    assert.ok(t.text.trim().length > 0);
  }
  // Each sentence is covered by a segment that starts within a second of it.
  for (const { start, end } of said) {
    const covering = transcripts.filter((t) => t.start < end && t.end > start);
    assert.ok(covering.length >= 1, `nothing covers ${start}..${end}`);
    assert.ok(Math.abs(covering[0].start - start) < 1, `segment at ${covering[0].start}, speech at ${start}`);
  }
  assert.ok(wordsHeard(SENTENCES.join(' '), transcripts.map((t) => t.text).join(' ')).length >= 3);
  // The embedding is that of the recognised words, so a segment is found by meaning too.
  const asQuery = (await worker.request({ method: 'query', query: transcripts[0].text })).result.vector;
  assert.ok(cosine(asQuery, transcripts[0].vector) > 0.999);
  assert.match(coverage.transcription, new RegExp('^pocketsphinx with its US English model \\(en-us\\): speech recognised ' +
    `in 1 of 2 clips, ${transcripts.length} transcript segments; accuracy is limited`));
  assert.deepEqual(coverage.notes, []);
  assert.ok(Math.abs(coverage.processed_until - coverage.duration) < 0.01 && coverage.duration > 30);
});

test('a sentence said across a 30-second cut is decoded whole, in one transcript item, and both clips stay', { skip: !canRecognise }, async () => {
  // The second sentence starts 1.5 s before the cut at 30 s and ends after it.
  const { said, segments, coverage, clips, transcripts } =
    await extractSpeech('speech-across-cut', [2, SENTENCES[0], 22.5, SENTENCES[1], 2, SENTENCES[2], 1]);
  assert.ok(said[1].start < 29 && said[1].end > 31, JSON.stringify(said));
  assert.deepEqual(clips.map((c) => [c.start, Math.round(c.end)]), [[0, 30], [30, Math.round(said[2].end + 1)]]);
  assert.equal(clips[1].text, `Audio of talk.wav from 00:30 to ${clock(clips[1].end)}.`);
  const across = transcripts.filter((t) => t.start < 30 && t.end > 30);
  assert.equal(across.length, 1, JSON.stringify(transcripts.map((t) => [t.start, t.end, t.text])));
  assert.ok(Math.abs(across[0].start - said[1].start) < 1 && Math.abs(across[0].end - said[1].end) < 1,
    `${across[0].start}..${across[0].end} for speech at ${said[1].start}..${said[1].end}`);
  assert.match(coverage.transcription, /recognised in 2 of 2 clips, \d+ transcript segments;/);
  // Items come in order of time, each clip before the speech that starts in it.
  assert.deepEqual(segments.map((s) => s.start), [...segments.map((s) => s.start)].sort((a, b) => a - b));
});

test('speech softer than the rest of its sentence, in steady noise, is decoded with its sentence', { skip: !canRecognise }, async () => {
  const wav = path.join(await sourceFolder('speech-soft-in-noise'), 'source.wav');
  const [sentence] = speakParts(wav, [1, 'Please bring the marketing plan and the quarterly budget to the morning meeting on Monday.', 2]);
  // The middle of the sentence 22 dB softer, in white noise at -45 dBFS.
  const [softFrom, softTo] = [sentence.start + 1.6, sentence.start + 3.4];
  reshape(wav, { noiseDbfs: -45, softer: [softFrom, softTo, 0.08], seed: 9 });
  const { reply } = await extract(wav, 'meeting.wav');
  assert.equal(reply.ok, true, reply.error);
  const transcripts = reply.result.segments.filter((s) => s.kind === 'transcript');
  assert.ok(transcripts.some((t) => t.start < softTo - 0.3 && t.end > softFrom + 0.3),
    `nothing heard in ${softFrom}..${softTo}: ${JSON.stringify(transcripts.map((t) => [t.start, t.end, t.text]))}`);
});

test('a noisy recording is heard the same whatever the worker decoded before it', { skip: !canRecognise }, async () => {
  const dir = await sourceFolder('speech-noise-order');
  const [first, second] = [path.join(dir, 'first.wav'), path.join(dir, 'second.wav')];
  speakParts(first, [0.5, SENTENCES[0], 0.5]);
  reshape(first, { noiseDbfs: -43, seed: 1 });
  speakParts(second, [1, SENTENCES[2], 0.3]);
  reshape(second, { noiseDbfs: -31, seed: 5 });
  const heard = async (file) => (await extract(file, path.basename(file))).reply.result.segments
    .filter((s) => s.kind === 'transcript').map((s) => [s.start, s.end, s.text]);
  const before = await heard(first);
  assert.ok(before.length >= 1);
  await heard(second);
  assert.deepEqual(await heard(first), before);
});

test('the speech of a recording is found over all of it and decoded in pieces cut only in pauses', { skip: !canRecognise }, async () => {
  const dir = await sourceFolder('speech-pieces');
  const files = {};
  const spoken = {};
  const make = (name, parts, shape) => {
    files[name] = path.join(dir, `${name}.wav`);
    spoken[name] = speakParts(files[name], parts);
    if (shape) reshape(files[name], shape);
  };
  make('sentences', [1, SENTENCES[0], 1.5, SENTENCES[1], 3, SENTENCES[2], 1]);
  // A talk of 45 s without a pause of a second.
  make('talk', [0.5, Array.from({ length: 12 }, (_, i) => SENTENCES[i % 3]).join(' '), 0.5]);
  // Noise 8 dB under the speech: the sentences are decoded together.
  make('noisy', [1, SENTENCES[0], 1.5, SENTENCES[1], 1.5, SENTENCES[2], 1], { noiseDbfs: -29, seed: 2 });
  make('silence', [12]);
  make('noise', [12], { noiseDbfs: -40, seed: 3 });
  const script = `
import json, sys, wave
sys.path.insert(0, sys.argv[1])
from stand_in.speech_finder import SAMPLE_RATE, decoding_plan, samples_of, window_levels
out = {}
for name, file in json.loads(sys.argv[2]).items():
    with wave.open(file) as clip:
        pcm = clip.readframes(clip.getnframes())
    levels = window_levels(samples_of(pcm))
    pieces = [(a / SAMPLE_RATE, b / SAMPLE_RATE) for a, b in decoding_plan(pcm).pieces]
    loud = sorted(levels)[int(len(levels) * 0.9)]
    # How loud the sound is around each cut between two pieces, against the loud tenth.
    cuts = [max(levels[max(0, round(b * 100) - 5):round(b * 100) + 5]) / loud for (_, b), (c, _) in zip(pieces, pieces[1:]) if b == c]
    out[name] = {"pieces": pieces, "cuts": cuts}
print(json.dumps(out))
`;
  const done = spawnSync(PYTHON, ['-c', script, path.join(repoRoot, 'worker'), JSON.stringify(files)], { encoding: 'utf8' });
  assert.equal(done.status, 0, done.stderr);
  const found = JSON.parse(done.stdout);
  const inside = ({ start, end }, [from, to]) => from <= start + 0.1 && to >= end - 0.4;  // espeak-ng ends on a short silence

  // One sentence a piece, each from just before it into the pause after it.
  const { pieces } = found.sentences;
  assert.equal(pieces.length, 3, JSON.stringify(pieces));
  spoken.sentences.forEach((sentence, i) => {
    assert.ok(inside(sentence, pieces[i]), `${JSON.stringify(sentence)} in ${pieces[i]}`);
    assert.ok(pieces[i][0] >= sentence.start - 0.3, `${pieces[i]} starts long before ${sentence.start}`);
  });
  assert.ok(pieces.every(([from, to], i) => from < to && (i === 0 || from >= pieces[i - 1][1])), 'in order, apart');

  // A long talk is cut into pieces of 30 s at most, in its pauses.
  const talk = found.talk;
  assert.ok(talk.pieces.length >= 2 && talk.pieces.every(([from, to]) => to - from <= 30), JSON.stringify(talk.pieces));
  assert.ok(talk.cuts.length >= 1 && talk.cuts.every((level) => level < 0.1), `cuts at ${talk.cuts} of the loud level`);
  assert.ok(inside(spoken.talk[0], [talk.pieces[0][0], talk.pieces.at(-1)[1]]));

  // In heavy noise, the three sentences in one piece.
  assert.equal(found.noisy.pieces.length, 1, JSON.stringify(found.noisy.pieces));
  assert.ok(spoken.noisy.every((sentence) => inside(sentence, found.noisy.pieces[0])));

  assert.deepEqual([found.silence.pieces, found.noise.pieces], [[], []]);
});

test('the bound on the decoder\'s search changes nothing it hears in spoken sentences, clean or in moderate noise', { skip: !canRecognise }, async () => {
  const dir = await sourceFolder('speech-search-bound');
  const files = [path.join(dir, 'clean.wav'), path.join(dir, 'noisy.wav')];
  for (const file of files) speakParts(file, [1, SENTENCES[0], 1.5, SENTENCES[1], 1.5, SENTENCES[2], 1]);
  reshape(files[1], { noiseDbfs: -43, seed: 4 });
  // The decoder with its own default bound is the reference.
  const script = `
import json, sys, wave
sys.path.insert(0, sys.argv[1])
from stand_in import speech_recognizer
def heard(recognizer, file):
    with wave.open(file) as clip:
        return recognizer.hear(clip.readframes(clip.getnframes()))[0]
bounded = speech_recognizer.SpeechRecognizer.load()
speech_recognizer.MOST_ACTIVE_MODELS = 30000
reference = speech_recognizer.SpeechRecognizer.load()
print(json.dumps([[heard(bounded, file), heard(reference, file)] for file in sys.argv[2:]]))
`;
  const done = spawnSync(PYTHON, ['-c', script, path.join(repoRoot, 'worker'), ...files], { encoding: 'utf8' });
  assert.equal(done.status, 0, done.stderr);
  for (const [i, [bounded, reference]] of JSON.parse(done.stdout).entries()) {
    assert.ok(reference.length >= 5, `${files[i]}: ${JSON.stringify(reference)}`);
    assert.deepEqual(bounded, reference, files[i]);
  }
});

test('silence and a steady tone give no transcript', { skip: !canRecognise }, async () => {
  for (const [name, source] of [['silence', 'anullsrc=r=16000:cl=mono'], ['tone', 'sine=frequency=440']]) {
    const wav = path.join(await sourceFolder(`quiet-${name}`), 'source.wav');
    run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', source, '-t', '12', wav]);
    const { reply } = await extract(wav, `${name}.wav`);
    assert.equal(reply.ok, true, reply.error);
    assert.deepEqual(reply.result.segments.map((s) => s.kind), ['audio'], name);
    assert.match(reply.result.segments[0].text, /No transcript: no speech was recognised in this clip\.$/);
    assert.match(reply.result.coverage.transcription, /recognised in 0 of 1 clip, 0 transcript segments;/);
  }
});

test('recognised words are grouped at pauses and at 15 seconds, and markers are dropped', async () => {
  // The grouping itself, on timed words as the recogniser gives them.
  const cases = [
    // [words as [text, start, end], expected groups]
    [[['a', 0, 0.4], ['b', 0.5, 0.9], ['c', 1.39, 1.6]], [['a', 'b', 'c']]],
    [[['a', 0, 0.4], ['b', 0.9, 1.2]], [['a'], ['b']]],
    [Array.from({ length: 40 }, (_, i) => [`w${i}`, i * 0.5, i * 0.5 + 0.45]), [
      Array.from({ length: 30 }, (_, i) => `w${i}`), Array.from({ length: 10 }, (_, i) => `w${i + 30}`)]],
    [[], []],
  ];
  const markers = ['<s>', '</s>', '<sil>', '[NOISE]', '[SPEECH]', '++BREATH++', 'meeting(2)', 'the(12)', 'hello'];
  const script = `
import json, sys
sys.path.insert(0, sys.argv[1])
from stand_in.audio import transcript_groups
from stand_in.speech_recognizer import Word, spoken_word
cases, markers = json.loads(sys.argv[2]), json.loads(sys.argv[3])
groups = [[[w.text for w in g] for g in transcript_groups([Word(*w) for w in words])] for words, _ in cases]
print(json.dumps({"groups": groups, "words": [spoken_word(m) for m in markers]}))
`;
  const done = spawnSync(PYTHON, ['-c', script, path.join(repoRoot, 'worker'), JSON.stringify(cases), JSON.stringify(markers)],
    { encoding: 'utf8' });
  assert.equal(done.status, 0, done.stderr);
  const out = JSON.parse(done.stdout);
  assert.deepEqual(out.groups, cases.map(([, expected]) => expected));
  assert.deepEqual(out.words, [null, null, null, null, null, null, 'meeting', 'the', 'hello']);
});

test('without the recogniser, speech is indexed with a description and the coverage says why', { skip: !canRecognise }, async () => {
  // A pocketsphinx module that fails to import stands first on the path, as
  // on a machine without the bindings (the stemmer, also a Debian package,
  // stays importable).
  const hiding = await sourceFolder('no-bindings-path');
  await mkdir(path.join(hiding, 'pocketsphinx'), { recursive: true });
  await writeFile(path.join(hiding, 'pocketsphinx', '__init__.py'), 'raise ImportError("hidden by the test")\n');
  const bare = startWorker({ ...process.env, PYTHONPATH: hiding });
  try {
    const wav = path.join(await sourceFolder('speech-no-bindings'), 'source.wav');
    speak(wav, SENTENCES[0]);
    const { reply } = await extract(wav, 'talk.wav', bare);
    assert.equal(reply.ok, true, reply.error);
    assert.equal(reply.result.segments.length, 1);
    assert.match(reply.result.segments[0].text,
      /^Audio of talk\.wav from 00:00 to 00:0\d\. No transcript: speech transcription is not available/);
    assert.match(reply.result.coverage.transcription, /^unavailable: pocketsphinx is not installed for this Python/);
  } finally {
    await bare.stop();
  }
});

test('containers are read by the streams they hold: sound only, pictures only, neither', { skip: !(hasFfmpeg && canRecognise) }, async () => {
  const soundOnly = path.join(await sourceFolder('sound-only'), 'source.mp4');
  speak(soundOnly, SENTENCES.join(' '));
  const audio = await extract(soundOnly, 'voice memo.mp4');
  assert.equal(audio.reply.ok, true, audio.reply.error);
  assertWellFormed(audio.reply.result, audio.evidence);
  const [clip, ...spoken] = audio.reply.result.segments;
  assert.deepEqual([clip.kind, clip.start], ['audio', 0]);
  assert.ok(spoken.length >= 1 && spoken.every((s) => s.kind === 'transcript'));
  assert.ok(wordsHeard(SENTENCES.join(' '), spoken.map((s) => s.text).join(' ')).length >= 3);
  assert.match(audio.reply.result.coverage.transcription, /recognised in 1 of 1 clip, \d+ transcript segments?;/);
  assert.ok(Math.abs(audio.reply.result.coverage.duration - clip.end) < 0.1);

  const picturesOnly = path.join(await sourceFolder('pictures-only'), 'source.webm');
  run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=10:duration=5', picturesOnly]);
  const video = await extract(picturesOnly, 'silent.webm');
  assert.equal(video.reply.ok, true, video.reply.error);
  assertWellFormed(video.reply.result, video.evidence);
  assert.deepEqual(video.reply.result.segments.map((s) => [s.kind, s.start]), [['frame', 0], ['frame', 2], ['frame', 4]]);
  assert.equal(video.reply.result.coverage.transcription, 'not needed: the file has no sound');
  assert.ok(!(await readdir(video.evidence)).some((name) => name.endsWith('.wav')));

  const dir = await sourceFolder('neither');
  await writeFile(path.join(dir, 'words.srt'), '1\n00:00:00,000 --> 00:00:02,000\nOnly a subtitle\n');
  const neither = path.join(dir, 'source.mkv');
  run('ffmpeg', ['-v', 'error', '-y', '-i', path.join(dir, 'words.srt'), neither]);
  const bad = await extract(neither, 'subtitles.mkv');
  assert.equal(bad.reply.ok, false);
  assert.equal(bad.reply.error, 'Cannot read this video: it holds neither pictures nor sound.');

  const notAudio = path.join(dir, 'source.ogg');
  run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=5:duration=1', '-c:v', 'libtheora', notAudio]);
  const noSound = await extract(notAudio, 'pictures.ogg');
  assert.equal(noSound.reply.ok, false);
  assert.equal(noSound.reply.error, 'Cannot read this audio file: it holds no audio stream.');
});

test('a media tool dies with a worker that is killed outright', async () => {
  // A stand-in ffprobe that says who it is and then hangs, so the worker is
  // inside a tool when it is killed.
  const bin = await sourceFolder('hanging-tools');
  const pidFile = path.join(bin, 'ffprobe.pid');
  const probe = path.join(bin, 'ffprobe');
  await writeFile(probe, `#!/bin/sh\necho $$ > "${pidFile}.part" && mv "${pidFile}.part" "${pidFile}"\nexec sleep 300\n`, { mode: 0o755 });
  const dir = await sourceFolder('hanging-video');
  const file = path.join(dir, 'clip.mp4');
  await writeFile(file, 'not really a video');
  const env = { ...process.env, PATH: `${bin}:${process.env.PATH}` };
  const child = spawn(PYTHON, ['-u', WORKER], { stdio: ['pipe', 'pipe', 'inherit'], env });
  let toolPid;
  try {
    child.stdin.write(JSON.stringify({ method: 'extract', path: file, directory: path.join(dir, 'evidence'), title: 'clip' }) + '\n');
    toolPid = Number(await until(async () => (existsSync(pidFile) ? (await readFile(pidFile, 'utf8')).trim() : null),
      'the media tool to start', 30000));
    assert.ok(isAlive(toolPid), 'the stand-in tool runs');
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGKILL');
    await exited;
    await until(() => !isAlive(toolPid), 'the media tool to end', 30000);
  } finally {
    child.kill('SIGKILL');
    if (toolPid && isAlive(toolPid)) process.kill(toolPid, 'SIGKILL');
  }
});

// Alive and not a zombie waiting to be reaped by an init that may never do it.
function isAlive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/^\d+ \(.*\) Z/.test(stat);
  } catch {
    return false;
  }
}

