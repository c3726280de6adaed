// Screenshots of the X display (ImageMagick's import), as RGB pixels to measure.
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { dirname } from 'node:path';

// The whole screen: { width, height, rgb } with rgb a Buffer of width*height*3 bytes.
export function screenshot() {
  const ppm = execFileSync('import', ['-window', 'root', '-depth', '8', 'ppm:-'], { maxBuffer: 64 << 20 });
  // P6 header: magic, width, height, max value, each followed by one whitespace byte.
  const fields = [];
  let i = 0;
  while (fields.length < 4) {
    while (/\s/.test(String.fromCharCode(ppm[i]))) i++;
    let start = i;
    while (!/\s/.test(String.fromCharCode(ppm[i]))) i++;
    fields.push(ppm.subarray(start, i).toString());
  }
  const [magic, width, height] = [fields[0], Number(fields[1]), Number(fields[2])];
  if (magic !== 'P6') throw new Error(`unexpected screenshot format ${magic}`);
  return { width, height, rgb: ppm.subarray(i + 1, i + 1 + width * height * 3) };
}

export function saveScreenshot(path) {
  mkdirSync(dirname(path), { recursive: true });
  execFileSync('import', ['-window', 'root', path]);
}

// The smallest box holding every pixel that is not pure black (the empty X root).
export function drawnBox({ width, height, rgb }) {
  let x0 = width, y0 = height, x1 = -1, y1 = -1;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const p = (y * width + x) * 3;
      if (rgb[p] | rgb[p + 1] | rgb[p + 2]) {
        if (x < x0) x0 = x;
        if (x > x1) x1 = x;
        if (y < y0) y0 = y;
        if (y > y1) y1 = y;
      }
    }
  }
  return x1 < 0 ? null : { x: x0, y: y0, width: x1 - x0 + 1, height: y1 - y0 + 1 };
}

// Counts the pixels of `box` for which test(r, g, b) holds, and their mean brightness.
export function measure({ width, rgb }, box, test = () => true) {
  let count = 0, sum = 0, n = 0;
  for (let y = box.y; y < box.y + box.height; y++) {
    for (let x = box.x; x < box.x + box.width; x++) {
      const p = (y * width + x) * 3;
      const [r, g, b] = [rgb[p], rgb[p + 1], rgb[p + 2]];
      sum += (r + g + b) / 3;
      n++;
      if (test(r, g, b)) count++;
    }
  }
  return { count, mean: n ? sum / n : 0 };
}
