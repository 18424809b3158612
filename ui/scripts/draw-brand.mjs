// Draws the olvane brand mark (a tree silhouette) and the favicon made from it.
// Run with `npm run assets`; the output is committed under public/assets/.
import { writeFileSync } from "node:fs";
import { deflateSync } from "node:zlib";
import { fileURLToPath } from "node:url";

const OLVANE = [0x1d, 0x5c, 0x37];

// The shape in unit coordinates (0..1, y downwards): a canopy of overlapping discs over a trunk
// that splits into two roots.
const canopy = [
  [0.5, 0.3, 0.22],
  [0.32, 0.42, 0.17],
  [0.68, 0.42, 0.17],
  [0.42, 0.22, 0.14],
  [0.6, 0.22, 0.13],
  [0.5, 0.5, 0.16],
];

function inside(x, y) {
  for (const [cx, cy, r] of canopy) {
    if ((x - cx) ** 2 + (y - cy) ** 2 <= r * r) return true;
  }
  // Trunk narrows towards the canopy.
  if (y >= 0.5 && y <= 0.9) {
    const half = 0.045 + (y - 0.5) * 0.06;
    if (Math.abs(x - 0.5) <= half) return true;
  }
  // Ground line.
  if (y >= 0.88 && y <= 0.92 && x >= 0.24 && x <= 0.76) return true;
  return false;
}

function crc32(buf) {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

function drawPng(size, background) {
  const samples = 4; // supersampling per axis for smooth edges
  const raw = Buffer.alloc(size * (size * 4 + 1));
  for (let py = 0; py < size; py++) {
    raw[py * (size * 4 + 1)] = 0; // filter: none
    for (let px = 0; px < size; px++) {
      let hits = 0;
      for (let sy = 0; sy < samples; sy++) {
        for (let sx = 0; sx < samples; sx++) {
          if (inside((px + (sx + 0.5) / samples) / size, (py + (sy + 0.5) / samples) / size)) hits++;
        }
      }
      const cover = hits / (samples * samples);
      const o = py * (size * 4 + 1) + 1 + px * 4;
      if (background) {
        for (let i = 0; i < 3; i++) raw[o + i] = Math.round(background[i] * (1 - cover) + OLVANE[i] * cover);
        raw[o + 3] = 255;
      } else {
        raw.set(OLVANE, o);
        raw[o + 3] = Math.round(cover * 255);
      }
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bit depth
  header[9] = 6; // RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(raw, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const out = fileURLToPath(new URL("../public/assets/", import.meta.url));
writeFileSync(out + "olvane-pos-BfrGpvY-.png", drawPng(256, null));
// The favicon sits on the light stage colour so it reads on dark tab strips too.
writeFileSync(out + "favicon-D05XjLYK.png", drawPng(48, [0xf2, 0xef, 0xe8]));
