// What the demo and the benchmark show: the live progress bar, the bytes the
// content server sent per step, the files expected after an update, and the
// summary table.
import fs from 'node:fs';

export function formatBytes(n) {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  let v = n;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i += 1;
  }
  return `${v.toFixed(i ? 1 : 0)} ${units[i]}`;
}

// The files an update leaves: the second build's, except that user data
// ("config/user/" files) already on disk is kept as it was, also when the
// second build drops or changes it.
export function expectedAfterUpdate(v1Hashes, v2Hashes, isUserData = (p) => p.startsWith('config/user/')) {
  const expected = new Map(v2Hashes);
  for (const [p, h] of v1Hashes) if (isUserData(p)) expected.set(p, h);
  return expected;
}

// The chunks of the published builds by block hash, and the bytes of the
// block requests the content server has answered since a snapshot.
export class BlockLedger {
  constructor(store, builds) {
    this.store = store;
    this.chunks = new Map();
    for (const build of builds) {
      for (const file of build.manifest_files) {
        const manifest = JSON.parse(fs.readFileSync(file, 'utf8'));
        for (const f of Object.values(manifest.files)) {
          for (const c of f.chunks) this.chunks.set(c.hash.toUpperCase(), { size: c.size, compressed: c.compressed_size });
        }
      }
    }
  }

  async snapshot() {
    return (await this.store.requests()).length;
  }

  // {blocks, fetched (compressed bytes), fetchedRaw (their uncompressed
  // bytes), fetchedRawOnce (the same, each block counted once: a block
  // fetched again after a pause brings no new bytes)}.
  async since(snapshot) {
    const sent = { blocks: 0, fetched: 0, fetchedRaw: 0, fetchedRawOnce: 0 };
    const seen = new Set();
    for (const r of (await this.store.requests()).slice(snapshot)) {
      const m = /^\/apps\/[^/]+\/blocks\/([0-9A-Fa-f]+)$/.exec(r.path);
      const hash = m?.[1].toUpperCase();
      const chunk = m && r.method === 'GET' ? this.chunks.get(hash) : undefined;
      if (!chunk) continue;
      sent.blocks += 1;
      sent.fetched += chunk.compressed;
      sent.fetchedRaw += chunk.size;
      if (!seen.has(hash)) sent.fetchedRawOnce += chunk.size;
      seen.add(hash);
    }
    return sent;
  }
}

// The stages whose `progress` and `total` count KiB; the others count steps
// (files, moves), where a rate or a time left would mean nothing.
export const kibStages = new Set(['patching', 'pausing', 'repairing', 'verifying']);

// One line redrawn in place on a terminal (a line per few seconds
// otherwise): stage and percent, from the branch's record in each published
// state; then MB/s and the time left in the stages that count KiB, the steps
// done in the others.
export class ProgressBar {
  constructor(applicationId, branchId, out = process.stdout) {
    Object.assign(this, { applicationId, branchId, out, samples: [], lastPrinted: 0, shown: false });
  }

  update(state) {
    const s = state.applications?.[this.applicationId]?.[this.branchId]?.state;
    if (!s || s.type !== 'transition') return;
    const now = Date.now();
    if (this.stage !== s.stage.type) {
      this.stage = s.stage.type;
      this.samples = [];
    }
    const fraction = s.total > 0 ? Math.min(1, s.progress / s.total) : 0;
    let detail;
    if (kibStages.has(s.stage.type)) {
      // Five seconds of samples for the rate.
      this.samples.push({ t: now, kib: s.progress });
      while (this.samples.length > 2 && now - this.samples[0].t > 5000) this.samples.shift();
      const first = this.samples[0];
      const rate = now > first.t ? ((s.progress - first.kib) * 1024) / ((now - first.t) / 1000) : 0;
      const left = rate > 0 ? ((s.total - s.progress) * 1024) / rate : NaN;
      detail = `${(rate / 1e6).toFixed(1).padStart(7)} MB/s  ETA ${Number.isFinite(left) ? `${left.toFixed(0)} s` : '--'}`;
    } else {
      detail = `${s.progress} of ${s.total} steps`;
    }
    const width = 30;
    const filled = Math.round(fraction * width);
    const line = `  ${s.stage.type.padEnd(16)} [${'#'.repeat(filled)}${'.'.repeat(width - filled)}] ` +
      `${(fraction * 100).toFixed(1).padStart(5)}%  ${detail}${s.paused ? '  (paused)' : ''}`;
    if (this.out.isTTY) {
      this.out.write(`\r${line}\x1b[K`);
      this.shown = true;
    } else if (now - this.lastPrinted >= 2000) {
      this.out.write(`${line}\n`);
      this.lastPrinted = now;
    }
  }

  // Ends the bar's line with a note.
  finish(note) {
    if (this.shown) this.out.write('\n');
    this.shown = false;
    this.stage = undefined;
    this.out.write(`  -> ${note}\n`);
  }
}

// The summary: one row per step with its time, the bytes the content server
// sent, and the bytes of the resulting build taken from disk instead; "-"
// where there is nothing to count. A line under it says what the columns
// mean.
export function formatTable(rows) {
  const header = ['step', 'time', 'blocks', 'fetched', 'fetched raw', 'reused from disk'];
  const count = (n, format = String) => (n ? format(n) : '-');
  const body = rows.map((r) => [
    r.name,
    `${r.seconds.toFixed(2)} s`,
    count(r.blocks),
    count(r.fetched, formatBytes),
    count(r.fetchedRaw, formatBytes),
    count(r.reused, formatBytes),
  ]);
  const widths = header.map((h, i) => Math.max(h.length, ...body.map((b) => b[i].length)));
  const line = (cells) => cells.map((c, i) => (i === 0 ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join('  ');
  return [line(header), widths.map((w) => '-'.repeat(w)).join('  '), ...body.map(line),
    'fetched: what the content server sent (compressed); fetched raw: the same blocks unpacked; ' +
    'reused from disk: bytes of the resulting build that no fetched block brought; -: none',
  ].join('\n');
}
