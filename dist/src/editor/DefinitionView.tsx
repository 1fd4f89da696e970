// A flow definition shown read-only (the revision a recorded run ran): task
// levels or the graph canvas as the editor draws them, a web flow's nodes as
// a list. The marked nodes (the one that failed) stand out; a click selects
// a node, and the selected one is outlined.

import { ErrorText, Loading } from "../ui";
import type { Definition } from "./definition";
import GraphCanvas from "./GraphCanvas";
import { useCatalogue } from "./nodespec";
import type { Catalogue } from "./nodespec";
import type { Selection } from "./selection";
import { TaskLevels } from "./TaskLevels";
import "./editor.css";

export interface DefinitionViewProps {
  def: Definition;
  marked: Set<string>;
  // The selected node's id, or "".
  selected: string;
  onSelect: (nodeId: string) => void;
}

const nothing = () => {};

function NodeList({ def, catalogue, marked, selected, onSelect }: DefinitionViewProps & { catalogue: Catalogue }) {
  if (def.nodes.length === 0) return <p className="muted">The flow has no nodes.</p>;
  return (
    <ul className="level-nodes" aria-label="Nodes">
      {def.nodes.map((n) => (
        <li key={n.id}>
          <button
            type="button"
            className={`node-card${n.id === selected ? " selected" : ""}${marked.has(n.id) ? " has-issue" : ""}`}
            aria-pressed={n.id === selected}
            data-node-id={n.id}
            onClick={() => onSelect(n.id)}
          >
            <span className="node-name">{n.name}</span>
            <span className="node-type">{catalogue[n.type]?.name ?? n.type}</span>
          </button>
        </li>
      ))}
    </ul>
  );
}

export default function DefinitionView(props: DefinitionViewProps) {
  const { catalogue, error } = useCatalogue();
  if (!catalogue) return error ? <ErrorText text={error} /> : <Loading />;
  const { def, marked, selected, onSelect } = props;
  const picked = new Set(selected ? [selected] : []);
  const selection: Selection = selected ? { kind: "node", id: selected } : { kind: "flow" };
  const select = (s: Selection) => onSelect(s.kind === "node" ? s.id : "");
  const view = { def, catalogue, selection, marked, picked, onSelect: select };
  if (def.mode === "task") {
    return <TaskLevels {...view} readOnly onMove={nothing} onAddNode={nothing} onAddLevel={nothing} onMoveLevel={nothing} />;
  }
  if (def.mode === "graph") return <GraphCanvas {...view} readOnly onChange={nothing} />;
  return <NodeList {...props} catalogue={catalogue} />;
}
