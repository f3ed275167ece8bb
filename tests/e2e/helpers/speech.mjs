// Speech made in the test with espeak-ng, for the worker's offline recogniser
// (pocketsphinx under Debian's /usr/bin/python3). No audio file is kept.
import { spawnSync } from 'node:child_process';
import { renameSync, rmSync } from 'node:fs';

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

function seconds(file) {
  const done = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', file], { encoding: 'utf8' });
  if (done.status !== 0) throw new Error(`ffprobe failed: ${done.stderr}`);
  return Number(done.stdout.trim());
}

// Writes a recording of spoken sentences and pauses of digital silence into
// `file` (16 kHz mono; the format its extension names). `parts` holds texts
// and numbers of seconds of silence, in order. Returns where each text is
// said: [{ text, start, end }] in seconds of the recording.
export function speakParts(file, parts) {
  const pieces = [];
  const spoken = [];
  let at = 0;
  try {
    parts.forEach((part, i) => {
      const piece = `${file}.part${i}.wav`;
      pieces.push(piece);
      if (typeof part === 'number') {
        run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'anullsrc=r=16000:cl=mono', '-t', String(part), '-c:a', 'pcm_s16le', piece]);
      } else {
        const raw = `${piece}.espeak.wav`;
        pieces.push(raw);
        run('espeak-ng', ['-v', 'en-us+f3', '-s', '130', '-w', raw, part]);
        run('ffmpeg', ['-v', 'error', '-y', '-i', raw, '-ac', '1', '-ar', '16000', '-c:a', 'pcm_s16le', piece]);
      }
      const length = seconds(piece);
      if (typeof part !== 'number') spoken.push({ text: part, start: at, end: at + length });
      at += length;
    });
    const inputs = parts.flatMap((_, i) => ['-i', `${file}.part${i}.wav`]);
    const streams = parts.map((_, i) => `[${i}:a]`).join('');
    run('ffmpeg', ['-v', 'error', '-y', ...inputs, '-filter_complex', `${streams}concat=n=${parts.length}:v=0:a=1`, file]);
  } finally {
    for (const piece of pieces) rmSync(piece, { force: true });
  }
  return spoken;
}

// Rewrites a 16 kHz mono WAV in place: the sound between `softer[0]` and
// `softer[1]` seconds scaled by `softer[2]`, then steady white noise mixed in
// at `noiseDbfs` (its RMS, in decibels of full scale) from a fixed seed.
export function reshape(file, { noiseDbfs, softer, seed = 1 }) {
  const shaped = `${file}.shaped.wav`;
  const amplitude = 10 ** (noiseDbfs / 20) * Math.sqrt(3); // white noise is uniform in [-a, a]
  const soften = softer ? `volume=${softer[2]}:enable='between(t,${softer[0]},${softer[1]})'` : 'anull';
  try {
    run('ffmpeg', ['-v', 'error', '-y', '-i', file, '-filter_complex',
      `[0:a]${soften}[speech];anoisesrc=r=16000:a=${amplitude}:c=white:seed=${seed}[noise];` +
      '[speech][noise]amix=inputs=2:duration=first:normalize=0',
      '-ac', '1', '-ar', '16000', '-c:a', 'pcm_s16le', shaped]);
    renameSync(shaped, file);
  } finally {
    rmSync(shaped, { force: true });
  }
}
