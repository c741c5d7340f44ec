// The arithmetic of dragging a row of the bar editor: rows are measured once when the drag
// starts, and everything afterwards is computed from those measures and the pointer's offset.
import { SEPARATOR } from "../usage";

export type Drag = {
  from: number;
  startY: number;
  dy: number;
  tops: number[];
  heights: number[];
  settling: boolean;
};

/** The index the dragged row would land at: how many other rows' centres its centre passed. */
export function dropIndex(drag: Pick<Drag, "from" | "dy" | "tops" | "heights">): number {
  const centre = drag.tops[drag.from] + drag.heights[drag.from] / 2 + drag.dy;
  let count = 0;
  drag.tops.forEach((top, index) => {
    if (index !== drag.from && top + drag.heights[index] / 2 < centre) count += 1;
  });
  return count;
}

/** The space between two rows, as measured. */
export function rowGap(tops: readonly number[], heights: readonly number[]): number {
  return tops.length >= 2 ? tops[1] - tops[0] - heights[0] : 0;
}

/** The vertical shift of a row that is not dragged, to make room at the landing index. */
export function rowShift(index: number, from: number, landing: number, tops: readonly number[], heights: readonly number[]): number {
  const step = heights[from] + rowGap(tops, heights);
  if (landing > from && index > from && index <= landing) return -step;
  if (landing < from && index >= landing && index < from) return step;
  return 0;
}

/** Where the released row slides to, relative to where it started. */
export function settleOffset(from: number, landing: number, tops: readonly number[], heights: readonly number[]): number {
  const offset = tops[landing] - tops[from];
  return landing > from ? offset + heights[landing] - heights[from] : offset;
}

/** The list with the item at `from` taken out and put back at `to`. */
export function moveItem<T>(items: readonly T[], from: number, to: number): T[] {
  const next = [...items];
  const [item] = next.splice(from, 1);
  next.splice(to, 0, item);
  return next;
}

/** The key number of each row (null for separators), counted among skills from 1. */
export function keyNumbers(layout: readonly string[]): (number | null)[] {
  let count = 0;
  return layout.map((entry) => (entry === SEPARATOR ? null : ++count));
}
