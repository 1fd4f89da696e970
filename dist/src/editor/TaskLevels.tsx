// A task flow's levels as stacked rows, in order, each with its nodes in
// position order. Nodes are dragged between levels and positions (or moved
// with the buttons of their card); a level and a node are selected to edit.
// Read-only, it only shows the levels and selects.

import { byOrder, levelNodes } from "./definition";
import type { TaskLevel } from "./definition";
import { PALETTE_MIME } from "./Palette";
import type { FlowViewProps } from "./selection";

const NODE_MIME = "application/x-quelta-node-id";

interface Props extends FlowViewProps {
  onMove: (nodeId: string, levelId: string, index: number) => void;
  onAddNode: (type: string, levelId: string, index: number) => void;
  onAddLevel: () => void;
  onMoveLevel: (levelId: string, by: -1 | 1) => void;
  readOnly?: boolean;
}

function levelFlags(l: TaskLevel): string {
  return [l.disabled && "disabled", l.parallel && "parallel", l.stopOnMatch && "stops on match", l.condition && "conditional"]
    .filter(Boolean)
    .join(" · ");
}

export function TaskLevels({ def, catalogue, selection, marked, picked, onSelect, onMove, onAddNode, onAddLevel, onMoveLevel, readOnly = false }: Props) {
  const levels = [...(def.task_levels ?? [])].sort(byOrder);
  const drop = (levelId: string, index: number) => (e: React.DragEvent) => {
    if (readOnly) return;
    e.preventDefault();
    e.stopPropagation();
    const node = e.dataTransfer.getData(NODE_MIME);
    const type = e.dataTransfer.getData(PALETTE_MIME);
    if (node) onMove(node, levelId, index);
    else if (type) onAddNode(type, levelId, index);
  };
  const allow = (e: React.DragEvent) => !readOnly && e.preventDefault();
  return (
    <div className="levels" aria-label="Task levels">
      {levels.map((l, li) => {
        const nodes = levelNodes(def, l.id);
        const selected = selection.kind === "level" && selection.id === l.id;
        return (
          <section
            key={l.id}
            className={`level${selected ? " selected" : ""}${marked.has(l.id) ? " has-issue" : ""}${l.disabled ? " disabled" : ""}`}
            aria-label={`Level ${l.name}`}
            onDragOver={allow}
            onDrop={drop(l.id, nodes.length)}
          >
            <header>
              <button type="button" className="level-title" aria-pressed={selected} onClick={() => onSelect({ kind: "level", id: l.id })}>
                <span className="level-order">{l.order}</span> {l.name || l.id}
              </button>
              <span className="muted">{levelFlags(l)}</span>
              {!readOnly && (
                <span className="level-moves">
                  <button type="button" className="small" disabled={li === 0} aria-label={`Move level ${l.name} up`} onClick={() => onMoveLevel(l.id, -1)}>
                    ↑
                  </button>
                  <button
                    type="button"
                    className="small"
                    disabled={li === levels.length - 1}
                    aria-label={`Move level ${l.name} down`}
                    onClick={() => onMoveLevel(l.id, 1)}
                  >
                    ↓
                  </button>
                </span>
              )}
            </header>
            <ol className="level-nodes">
              {nodes.map((n, i) => {
                const on = picked.has(n.id);
                return (
                  <li key={n.id} onDragOver={allow} onDrop={drop(l.id, i)}>
                    <button
                      type="button"
                      draggable={!readOnly}
                      onDragStart={(e) => e.dataTransfer.setData(NODE_MIME, n.id)}
                      className={`node-card${on ? " selected" : ""}${marked.has(n.id) ? " has-issue" : ""}`}
                      aria-pressed={on}
                      data-node-id={n.id}
                      onClick={() => onSelect({ kind: "node", id: n.id })}
                    >
                      <span className="node-name">{n.name}</span>
                      <span className="node-type">{catalogue[n.type]?.name ?? n.type}</span>
                      <span className="node-input muted">
                        {n.input_flow ? "input: flow" : n.input_node_id ? `input: ${def.nodes.find((x) => x.id === n.input_node_id)?.name ?? n.input_node_id}` : ""}
                      </span>
                    </button>
                  </li>
                );
              })}
              {nodes.length === 0 && <li className="muted drop-hint">{readOnly ? "No nodes." : "Drop a node type here, or choose one in the palette."}</li>}
            </ol>
          </section>
        );
      })}
      {!readOnly && (
        <button type="button" onClick={onAddLevel}>
          Add level
        </button>
      )}
    </div>
  );
}
