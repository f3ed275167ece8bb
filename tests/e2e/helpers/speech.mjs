// Speech made in the test with espeak-ng, for the worker's offline recogniser
// (pocketsphinx under Debian's /usr/bin/python3). No audio file is kept.
import { spawnSync } from 'node:child_process';
import { rmSync } from 'node:fs';

export const PYTHON = '/usr/bin/python3';

// Three sentences of everyday words, as espeak-ng's voice below says them.
export const SENTENCES = [
  'The weather today is sunny with a light wind from the west.',
  'We will open the new office in London next year.',
  'Please bring the marketing plan to the morning meeting.',
];

const has = (tool) => spawnSync('sh', ['-c', 'command -v "$1"', 'sh', tool]).status === 0;

// Whether the worker under PYTHON has its recogniser, and whether speech can
// also be made here (espeak-ng, ffmpeg) to test it.
export const hasRecogniser = spawnSync(PYTHON, ['-c', 'import pocketsphinx']).status === 0;
export const canRecognise = hasRecogniser && has('espeak-ng') && has('ffmpeg') && has('ffprobe');

function run(tool, args) {
  const done = spawnSync(tool, args, { encoding: 'utf8' });
  if (done.status !== 0) throw new Error(`${tool} failed: ${done.stderr}`);
}

// Writes `text` spoken into `file`, in the format its extension names (ffmpeg's
// default codec for it), followed by `silenceSeconds` of silence.
export function speak(file, text, { silenceSeconds = 0 } = {}) {
  const raw = `${file}.espeak.wav`;
  try {
    run('espeak-ng', ['-v', 'en-us+f3', '-s', '130', '-w', raw, text]);
    const pad = silenceSeconds > 0 ? ['-af', `apad=pad_dur=${silenceSeconds}`] : [];
    run('ffmpeg', ['-v', 'error', '-y', '-i', raw, ...pad, file]);
  } finally {
    rmSync(raw, { force: true });
  }
}

// The words of `spoken` of four letters or more that also occur in `heard`:
// the ones the recogniser got right.
export function wordsHeard(spoken, heard) {
  const words = (text) => text.toLowerCase().match(/[a-z']+/g) ?? [];
  const got = new Set(words(heard));
  return [...new Set(words(spoken))].filter((word) => word.length >= 4 && got.has(word));
}
