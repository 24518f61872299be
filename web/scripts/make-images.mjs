// Renders the application's icon (src/images/icon.png) and logo (src/images/logo.webp) from one vector
// drawing, using the system's Chromium through playwright-core. Run by hand after changing the
// drawing (`npm run images`); the generated files are committed.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const imagesDir = join(here, '..', 'src', 'images');
const executablePath = process.env.CHROMIUM || '/usr/bin/chromium';

// The mark: a rounded tile with a chevron "V" whose arms meet in a node, with two smaller
// nodes at the arm tips: a host joined to its mesh.
const mark = `
<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 512 512">
  <defs>
    <linearGradient id="bg" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="#2dd4bf"/>
      <stop offset="0.55" stop-color="#0f766e"/>
      <stop offset="1" stop-color="#134e4a"/>
    </linearGradient>
    <linearGradient id="shine" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#ffffff" stop-opacity="0.22"/>
      <stop offset="0.5" stop-color="#ffffff" stop-opacity="0"/>
    </linearGradient>
  </defs>
  <rect x="16" y="16" width="480" height="480" rx="112" fill="url(#bg)"/>
  <rect x="16" y="16" width="480" height="480" rx="112" fill="url(#shine)"/>
  <path d="M140 150 L256 372 L372 150" fill="none" stroke="#f0fdfa" stroke-width="52"
        stroke-linecap="round" stroke-linejoin="round"/>
  <circle cx="256" cy="372" r="40" fill="#f0fdfa"/>
  <circle cx="256" cy="372" r="18" fill="#0f766e"/>
  <circle cx="140" cy="150" r="30" fill="#ccfbf1"/>
  <circle cx="372" cy="150" r="30" fill="#ccfbf1"/>
</svg>`;

async function render(page, size, type, quality) {
  return page.evaluate(
    async ({ svg, size, type, quality }) => {
      const img = new Image();
      img.src = 'data:image/svg+xml;base64,' + btoa(svg);
      await img.decode();
      const canvas = document.createElement('canvas');
      canvas.width = size;
      canvas.height = size;
      const ctx = canvas.getContext('2d');
      ctx.drawImage(img, 0, 0, size, size);
      return canvas.toDataURL(type, quality);
    },
    { svg: mark, size, type, quality },
  );
}

function save(name, dataUrl) {
  const data = Buffer.from(dataUrl.slice(dataUrl.indexOf(',') + 1), 'base64');
  writeFileSync(join(imagesDir, name), data);
  console.log(`${name}: ${data.length} bytes`);
}

const profile = mkdtempSync(join(tmpdir(), 'vt-images-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath,
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
try {
  const page = await context.newPage();
  await page.setContent('<!doctype html><html><body></body></html>');
  // Sized for where they are shown (a tab's icon; the logo at 56 px on a 2x screen), so neither
  // weighs on the first load.
  save('icon.png', await render(page, 64, 'image/png'));
  save('logo.webp', await render(page, 128, 'image/webp', 0.9));
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
