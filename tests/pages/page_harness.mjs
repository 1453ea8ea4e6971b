// Shared by the browser tests: the page server of the devtool on a free port, and Debian's
// Chromium started the way this machine allows (no sandbox as root, no background connections).
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';

const { chromium } = createRequire(import.meta.url)('playwright-core');

// Starts `vostrel-devtool serve-pages --port 0 [extra…]`; resolves once it names its port.
export async function startPageServer(devtool, extra = []) {
  const server = spawn(devtool, ['serve-pages', '--port', '0', ...extra], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let text = '';
    server.stdout.on('data', (d) => {
      text += d;
      const m = /serving http:\/\/vostr\.localhost:(\d+)\//.exec(text);
      if (m) resolve(Number(m[1]));
    });
    server.on('exit', (code) => reject(new Error(`serve-pages ended with ${code}`)));
  });
  return { server, port };
}

export function launchChromium() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
  });
}
