// The hour-of-week heatmap: seven rows of 24 hours, each cell the median of its runs, shaded from
// the worst median of the range to the best.

const DAYS = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];
const LABEL_WIDTH = 40;
const HEAD_HEIGHT = 18;
// A cell narrower than this has no room for its figure; the caption gives it on hover.
const LEAST_TEXT_WIDTH = 34;

// The cell under a point of the canvas, in CSS pixels; -1 outside the grid.
export function cellAt(canvas, x, y) {
  const cellWidth = (canvas.clientWidth - LABEL_WIDTH) / 24;
  const cellHeight = (canvas.clientHeight - HEAD_HEIGHT) / 7;
  const column = Math.floor((x - LABEL_WIDTH) / cellWidth);
  const row = Math.floor((y - HEAD_HEIGHT) / cellHeight);
  return column < 0 || column > 23 || row < 0 || row > 6 ? -1 : row * 24 + column;
}

// A colour between the worst and the best end of the scale.
function shade(colors, fraction) {
  const mix = (a, b) => Math.round(a + (b - a) * fraction);
  const [worst, best] = [colors.worst, colors.best];
  return `rgb(${mix(worst[0], best[0])}, ${mix(worst[1], best[1])}, ${mix(worst[2], best[2])})`;
}

// Draws `cells` (168 of { median, runs }), `higherIsBetter` saying which way the scale goes, each
// figure written with `label`.
export function drawHeatmap(canvas, cells, higherIsBetter, label, colors) {
  const ratio = window.devicePixelRatio || 1;
  const [width, height] = [canvas.clientWidth, canvas.clientHeight];
  canvas.width = Math.round(width * ratio);
  canvas.height = Math.round(height * ratio);
  const context = canvas.getContext('2d');
  context.setTransform(ratio, 0, 0, ratio, 0, 0);
  const cellWidth = (width - LABEL_WIDTH) / 24;
  const cellHeight = (height - HEAD_HEIGHT) / 7;
  const medians = cells.map((cell) => cell.median).filter((value) => value !== null);
  const [low, high] = [Math.min(...medians), Math.max(...medians)];
  context.font = '11px system-ui, sans-serif';
  context.textBaseline = 'middle';
  context.textAlign = 'center';
  context.fillStyle = colors.text;
  for (let hour = 0; hour < 24; hour += 3) {
    context.fillText(String(hour).padStart(2, '0'), LABEL_WIDTH + (hour + 0.5) * cellWidth, HEAD_HEIGHT / 2);
  }
  cells.forEach((cell, index) => {
    const [row, column] = [Math.floor(index / 24), index % 24];
    const [x, y] = [LABEL_WIDTH + column * cellWidth, HEAD_HEIGHT + row * cellHeight];
    if (column === 0) {
      context.fillStyle = colors.text;
      context.textAlign = 'left';
      context.fillText(DAYS[row], 0, y + cellHeight / 2);
      context.textAlign = 'center';
    }
    if (cell.median === null) {
      context.fillStyle = colors.empty;
      context.fillRect(x + 1, y + 1, cellWidth - 2, cellHeight - 2);
      return;
    }
    const place = high > low ? (cell.median - low) / (high - low) : 1;
    context.fillStyle = shade(colors, higherIsBetter ? place : 1 - place);
    context.fillRect(x + 1, y + 1, cellWidth - 2, cellHeight - 2);
    if (cellWidth < LEAST_TEXT_WIDTH) return;
    context.fillStyle = colors.cellText;
    context.fillText(label(cell.median), x + cellWidth / 2, y + cellHeight / 2);
  });
}

export const dayName = (index) => ['Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday', 'Sunday'][index];
