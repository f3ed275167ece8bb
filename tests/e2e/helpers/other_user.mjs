// Acting as another local account: the engine tells connections of its own
// user (or root) apart from everyone else's. Needs the tests to run as root.
import { execFileSync } from 'node:child_process';

export const OTHER_USER = 'nobody';

// Why the tests cannot act as OTHER_USER here (running `program` with
// `args`), or null when they can.
export function cannotSwitchUser(program = 'curl', args = ['--version']) {
  if (typeof process.getuid !== 'function' || process.getuid() !== 0) {
    return `the tests do not run as root, so they cannot act as the OS user "${OTHER_USER}" (runuser)`;
  }
  try {
    execFileSync('runuser', ['-u', OTHER_USER, '--', program, ...args], { stdio: 'ignore' });
  } catch (e) {
    return `runuser -u ${OTHER_USER} -- ${program} does not run here: ${e.message}`;
  }
  return null;
}
