// Small media and document fixtures for the browser tests, generated into a
// temporary folder (nothing binary is committed).
import { execFileSync } from 'node:child_process';
import { mkdir, mkdtemp, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

export const XSS_NAME = '<img src=x onerror=window.__x=1>.txt';

export const NOTES = [
  'Zanzibar pricing notes for the spring launch.',
  'The committee met on Tuesday and agreed the zanzibar pricing tiers were too steep for students.',
  'Follow-up: prepare a discount table before the next meeting.',
  'Unrelated paragraph about the office plants and watering schedule.',
].join('\n\n');

function ffmpeg(args) {
  execFileSync('ffmpeg', ['-v', 'error', '-y', ...args]);
}

// Builds the fixture folder. `browser` renders the PDF (Chromium's print to PDF).
export async function makeFixtures(browser) {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'tavrinel-browser-fixtures-'));
  const files = path.join(dir, 'files');
  const folder = path.join(dir, 'Project');
  await mkdir(files);
  await mkdir(path.join(folder, 'sub'), { recursive: true });

  await writeFile(path.join(files, 'notes.txt'), NOTES);
  await writeFile(path.join(files, XSS_NAME), 'A file whose name looks like markup. Harmless marmalade text.');
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=10', '-f', 'lavfi', '-i', 'sine=frequency=440',
    '-t', '14', '-c:v', 'libvpx', '-b:v', '200k', '-c:a', 'libopus', '-shortest', path.join(files, 'talk.webm')]);
  ffmpeg(['-f', 'lavfi', '-i', 'color=c=0x2e7d32:size=160x120', '-frames:v', '1', path.join(files, 'chart.png')]);

  const page = await browser.newPage();
  await page.setContent(`<html><body style="font:20px sans-serif">
    <section>Introduction and overview of the annual report.</section>
    <section style="break-before:page">Quarterly revenue grew 3.5% in 2024 thanks to better pricing.</section>
    </body></html>`);
  await writeFile(path.join(files, 'report.pdf'), await page.pdf({ format: 'A5' }));
  await page.close();

  // Refused before upload, each for its own reason.
  await writeFile(path.join(files, 'README'), 'no extension');
  await writeFile(path.join(files, 'empty.md'), '');
  await writeFile(path.join(files, 'clip.avi'), 'not supported');

  await writeFile(path.join(folder, 'plan.md'), 'Folder plan: the lighthouse milestone.');
  await writeFile(path.join(folder, 'sub', 'todo.txt'), 'Folder todo: order lighthouse paint.');
  await writeFile(path.join(folder, '.DS_Store'), 'hidden');

  return {
    dir,
    folder,
    file: (name) => path.join(files, name),
    accepted: ['notes.txt', XSS_NAME, 'talk.webm', 'chart.png', 'report.pdf'],
    refused: { README: 'no file extension', 'empty.md': 'empty file', 'clip.avi': '.avi is not supported' },
  };
}
