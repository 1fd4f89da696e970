// Where new graph nodes go: the middle of what the canvas shows, so a node
// added from the palette appears in view. The open canvas tells its view
// here; without one (no canvas yet) nodes go to the top left of the flow.

export interface Point {
  x: number;
  y: number;
}

let centreOfView: (() => Point) | null = null;

// Called by the canvas when it opens (with its view's centre in flow
// coordinates) and when it closes (null).
export function setViewCentre(f: (() => Point) | null): void {
  centreOfView = f;
}

const CELL = { x: 220, y: 130 };

// A spot for a new node at the view's centre, or, when a node sits there,
// in the nearest free cell of a grid around it, so nodes added one after the
// other stay in view without covering each other.
export function placeInView(taken: Point[]): Point {
  const c = centreOfView?.() ?? { x: 80 + CELL.x / 2, y: 80 + CELL.y / 2 };
  const origin = { x: Math.round(c.x - CELL.x / 2), y: Math.round(c.y - CELL.y / 2) };
  const free = (p: Point) => !taken.some((q) => Math.abs(q.x - p.x) < CELL.x - 20 && Math.abs(q.y - p.y) < CELL.y - 20);
  for (let ring = 0; ring <= 6; ring++) {
    const cells: Point[] = [];
    for (let dy = -ring; dy <= ring; dy++) {
      for (let dx = -ring; dx <= ring; dx++) {
        if (Math.max(Math.abs(dx), Math.abs(dy)) === ring) cells.push({ x: origin.x + dx * CELL.x, y: origin.y + dy * CELL.y });
      }
    }
    // Right and below first, the way a flow is read and grows.
    const rank = (p: Point) => (p.x < origin.x ? 2 : 0) + (p.y < origin.y ? 1 : 0) + Math.hypot(p.x - origin.x, (p.y - origin.y) * 1.5) / 1e4;
    cells.sort((a, b) => rank(a) - rank(b));
    const spot = cells.find(free);
    if (spot) return spot;
  }
  return origin;
}
