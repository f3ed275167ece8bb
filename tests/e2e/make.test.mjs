// The Makefile's targets as a newcomer runs them, checked by dry runs (make -n):
// what `make run` starts, and which programs each target builds.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

import { repoRoot } from './helpers/engine.mjs';

// The commands `make -n` prints for `args`, with only `env` beyond PATH and HOME.
function dryRun(args, env = {}) {
  const output = execFileSync('make', ['--no-print-directory', '-n', ...args], {
    cwd: repoRoot, encoding: 'utf8', env: { PATH: process.env.PATH, HOME: process.env.HOME, ...env },
  });
  return output.split('\n').filter(Boolean);
}

const engineLine = (lines) => lines.find((line) => line.startsWith('./build/tavrinel '));

test('make run takes the data directory and both ports from make variables', () => {
  const python = /^--python "([^"]*)" --worker worker\/media_worker\.py$/;
  const cases = [
    [[], {}, '--data-dir ".data" --ui-port 4242 --mcp-port 4243'],
    [['DATA_DIR=/srv/second library', 'UI_PORT=5242', 'MCP_PORT=5243'], {},
      '--data-dir "/srv/second library" --ui-port 5242 --mcp-port 5243'],
    // The engine's own variable is honoured; the make variable wins over it.
    [[], { TAVRINEL_DATA_DIR: '/srv/from-env' }, '--data-dir "/srv/from-env" --ui-port 4242 --mcp-port 4243'],
    [['DATA_DIR=/srv/given'], { TAVRINEL_DATA_DIR: '/srv/from-env' }, '--data-dir "/srv/given" --ui-port 4242 --mcp-port 4243'],
  ];
  for (const [args, env, expected] of cases) {
    const line = engineLine(dryRun(['run', ...args], env));
    assert.ok(line?.startsWith(`./build/tavrinel ${expected} `), `${args} ${JSON.stringify(env)}: ${line}`);
    assert.match(line.slice(`./build/tavrinel ${expected} `.length), python);
  }
});

test('make build builds the engine alone; the e2e target adds what its tests drive', () => {
  const targets = (lines) => lines.filter((l) => l.startsWith('cmake --build ')).map((l) => l.split('--target ')[1]);
  assert.deepEqual(targets(dryRun(['build'])), ['tavrinel']);
  assert.deepEqual(targets(dryRun(['run'])), ['tavrinel']);
  assert.deepEqual(targets(dryRun(['e2e'])), ['tavrinel', 'tavrinel-fault-probe search_bench search_reference']);
});
