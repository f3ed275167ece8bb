// The process entry as a user meets it: exit statuses, the help, version and
// usage-error texts, the start-up line and its colours.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

import { engineBinary, runEngine, startEngine, occupyPort } from './helpers/engine.mjs';

function untouchedDir() {
  return path.join(os.tmpdir(), `tavrinel-untouched-${process.pid}-${Math.random().toString(36).slice(2)}`);
}

test('help, version and usage errors end before any file is touched', async () => {
  const cases = [
    { args: ['--version'], code: 0, stdout: 'tavrinel 0.2.1\n', stderr: '' },
    { args: ['-V'], code: 0, stdout: 'tavrinel 0.2.1\n', stderr: '' },
    {
      args: ['--ui-port', '65536'], code: 2, stdout: '',
      stderr: "error: invalid value '65536' for '--ui-port <UI_PORT>': 65536 is not in 0..=65535\n\n" +
        "Usage: tavrinel [OPTIONS]\n\nFor more information, try '--help'.\n",
    },
    {
      args: ['--stdio', '--stdio'], code: 2, stdout: '',
      stderr: "error: the argument '--stdio' cannot be used multiple times\n\n" +
        "Usage: tavrinel [OPTIONS]\n\nFor more information, try '--help'.\n",
    },
  ];
  for (const c of cases) {
    const dataDir = untouchedDir();
    const run = await runEngine({ raw: true, args: ['--data-dir', dataDir, ...c.args] });
    assert.equal(run.code, c.code, c.args.join(' '));
    assert.equal(run.stdout, c.stdout, c.args.join(' '));
    assert.equal(run.stderr, c.stderr, c.args.join(' '));
    assert.ok(!existsSync(dataDir), c.args.join(' '));
  }

  const help = await runEngine({ raw: true, args: ['--help'], env: { TAVRINEL_WORKER: '/opt/w.py' } });
  assert.equal(help.code, 0);
  assert.ok(help.stdout.startsWith('Local multimodal evidence search\n\nUsage: tavrinel [OPTIONS]\n\nOptions:\n'));
  assert.match(help.stdout, /--worker <WORKER> +\[env: TAVRINEL_WORKER=\/opt\/w\.py\] \[default: worker\/media_worker\.py\]\n/);

  const emptyWorker = await runEngine({ raw: true, args: ['--data-dir', untouchedDir()], env: { TAVRINEL_WORKER: '' } });
  assert.equal(emptyWorker.code, 2);
  assert.match(emptyWorker.stderr, /^error: a value is required for '--worker <WORKER>' but none was supplied\n/);
});

test('a port held by another program ends the engine with status 1 and the system message', async () => {
  const held = await occupyPort();
  const dataDir = untouchedDir();
  try {
    const run = await runEngine({ dataDir, uiPort: held.port });
    assert.equal(run.code, 1);
    assert.equal(run.stderr, 'Error: Address already in use (os error 98)\n');
    assert.ok(!existsSync(dataDir));
  } finally {
    await held.close();
    await rm(dataDir, { recursive: true, force: true });
  }
});

test('the start-up line is coloured unless NO_COLOR holds a value', async () => {
  for (const [noColor, coloured] of [['', true], ['1', false]]) {
    const engine = await startEngine({ env: { NO_COLOR: noColor } });
    try {
      const line = engine.stdout().split('\n').find((l) => l.includes('Tavrinel UI'));
      assert.equal(line.includes('\x1b['), coloured, JSON.stringify(line));
      const plain = line.replace(/\x1b\[[0-9;]*m/g, '');
      assert.match(plain, new RegExp(
        String.raw`^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO tavrinel: Tavrinel UI http://127\.0\.0\.1:${engine.uiPort}` +
        String.raw` \u2014 private MCP http://127\.0\.0\.1:${engine.mcpPort}/mcp$`));
    } finally {
      await engine.stop();
    }
  }
});

// A limit on the account's tasks binds only accounts other than root, so the
// engine runs as an account of its own that nothing else on the machine uses.
const asRoot = process.getuid?.() === 0 && existsSync('/usr/bin/setpriv') && existsSync('/usr/bin/prlimit');

test('a thread the system refuses at start-up ends the engine with status 101 at once',
  { skip: !asRoot && 'needs root, setpriv and prlimit' }, () => {
    const account = String(60000 + (process.pid % 5000));
    const run = (tasks) => spawnSync('/usr/bin/setpriv',
      ['--reuid', account, '--regid', account, '--clear-groups', '/usr/bin/prlimit', `--nproc=${tasks}`,
        engineBinary(), '--version'],
      { encoding: 'utf8', timeout: 10000, killSignal: 'SIGKILL' });
    // A refusal once threads are running in the blocking pool, in the store's
    // pool and in the event loop's (on 8 processors), and of the very first.
    for (const tasks of [3, 11, 17, 1]) {
      const refused = run(tasks);
      assert.equal(refused.status, 101, `${tasks} tasks: ${refused.signal ?? ''} ${refused.stderr}`);
      assert.match(refused.stderr,
        /^Failed building the Runtime: cannot start thread \d+ of \d+ for [a-z ]+: Resource temporarily unavailable\n$/,
        `${tasks} tasks`);
    }
    // With room for every thread the same account starts.
    const roomy = run(256);
    assert.equal(roomy.status, 0, roomy.stderr);
    assert.equal(roomy.stdout, 'tavrinel 0.2.1\n');
  });
