// The server's own time for an answer, in milliseconds, from its server-timing header.
export function serverMs(header) {
  if (!header || /[^\t\x20-\x7e]/.test(header)) return 0;
  const pairs = [];
  for (const entry of header.split(',')) {
    const pieces = entry.split(';');
    const name = pieces[0].replace(/^[ \t]+|[ \t]+$/g, '').replace(/[A-Z]/g, (c) => c.toLowerCase());
    const dur = pieces.slice(1).map((p) => p.replace(/^[ \t]+|[ \t]+$/g, '')).find((p) => p.startsWith('dur='));
    if (dur === undefined) continue;
    const text = dur.slice(4);
    if (!/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$|^[+-]?(inf|infinity|nan)$/i.test(text)) continue;
    pairs.push([name, Number(text.replace(/inf(inity)?/i, 'Infinity').replace(/nan/i, 'NaN'))]);
  }
  if (pairs.length === 0) return 0;
  const total = pairs.find(([name]) => name === 'cfreqdur' || name === 'cfrequestduration');
  let x = -0;
  if (total) x = total[1];
  else for (const [name, value] of pairs) if (name.startsWith('cfspeed')) x += value;
  return x > 0.01 && Number.isFinite(x) ? x : 0;
}
